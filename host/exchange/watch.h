// The pasteboard watch of one open `exchange` channel: every 250 ms it
// compares the pasteboard's change count with the last one published; on a
// change (and once at the start) it reads the pasteboard on the blocking
// pool, publishes the copied files and sends one clipboard-changed event.
// A pasteboard that changed during the read is read again at the next tick.
#pragma once

#include <atomic>
#include <memory>

#include "base/async.h"
#include "host/exchange/state.h"

namespace qs::host::exchange {

// Runs until `stop` is set (with the task's cancellation) or a send fails.
Task<void> tick_task(std::shared_ptr<ExchangeChannel> channel, std::int64_t change_count,
                     std::shared_ptr<CopiedFiles> copied, ExchangeServices services,
                     std::shared_ptr<std::atomic<bool>> stop);

}  // namespace qs::host::exchange
