// The heartbeat helper of a signalling connection's loop: a `Tick` into the
// loop's event queue every `period` from `first`, until the wait is
// cancelled or the loop is stopping; then `Done`. `Shared` carries the
// loop's `events` sender and its `stopping` flag.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

#include "base/async.h"
#include "base/clock.h"

namespace qs::signaling {

template <class Tick, class Done, class Shared>
Task<void> heartbeat_timer(std::shared_ptr<Shared> sh, Clock& clock, Instant first, Duration period) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (Instant next = first;; next += period) {
    boost::system::error_code ec;
    co_await async_sleep_until(clock, next, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || sh->stopping) break;
    sh->events.send(Tick{});
  }
  sh->events.send(Done{});
}

}  // namespace qs::signaling
