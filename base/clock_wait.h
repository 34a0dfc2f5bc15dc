// Blocking waits measured on an injectable clock, for code on dedicated OS
// threads: a sleep, and a wait for a descriptor to become ready. On the real
// clock they end in real time; on a virtual clock they end when the test
// advances the clock past the deadline (or, for a descriptor, when it is
// ready first).
#pragma once

#include "base/clock.h"
#include "base/result.h"

namespace qs {

// Returns once `deadline` has passed on `clock` (blocking the thread; the
// awaitable form is `sleep_until` of base/async.h).
void block_until(Clock& clock, Instant deadline);

// Waits until `fd` is ready for `events` (poll(2) bits: POLLIN, POLLOUT) or
// `deadline` passes on `clock`. True when ready (hang-up and errors count as
// ready: the next read or write reports them), false on the deadline, an
// error when the wait itself fails.
Result<bool> wait_ready(int fd, short events, Clock& clock, Instant deadline);

}  // namespace qs
