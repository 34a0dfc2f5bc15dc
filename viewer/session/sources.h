// The sources a session task waits on, each pumped into the one queue the
// task reads: a data channel's events (then its end), and a periodic tick
// that is coalesced, so a task that falls behind finds one tick waiting,
// not a burst. The pumps run as tasks of their own and stop when their
// handle is dropped or the task's queue is gone.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "transport/datachannel/connection.h"

namespace qs::viewer::session {

// Every event of `channel`, wrapped by `wrap(optional<ChannelEvent>)`; the end
// of its events is passed as none, once.
template <class E, class Wrap>
Task<void> pump_channel(std::shared_ptr<datachannel::DataChannel> channel, UnboundedSender<E> to, Wrap wrap) {
  for (;;) {
    auto next = channel->next_event();
    std::optional<datachannel::ChannelEvent> e = co_await std::move(next);
    const bool ended = !e.has_value();
    if (!to.send(wrap(std::move(e))) || ended) co_return;
  }
}

// One tick waiting at most: the pump sends a tick only after the reader has
// taken the previous one (`take` clears the flag).
class TickGate {
 public:
  bool offer() { return !pending_.exchange(true); }
  void take() { pending_.store(false); }

 private:
  std::atomic<bool> pending_{false};
};

// `tick` every `period` on `clock`, the first one a period from now.
template <class E>
Task<void> pump_ticks(Clock& clock, Duration period, std::shared_ptr<TickGate> gate, UnboundedSender<E> to, E tick) {
  Instant due = clock.now();
  for (;;) {
    due += period;
    const Instant now = clock.now();
    if (due <= now) due = now + period;  // behind: skip what was missed
    co_await async_sleep_until(clock, due);
    if (to.is_closed()) co_return;
    if (gate->offer() && !to.send(tick)) co_return;
  }
}

}  // namespace qs::viewer::session
