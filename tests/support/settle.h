// Driving an io_context a test polls itself: run ready work until nothing
// arrives for a few rounds and the blocking pool has no job left (its jobs
// post back from other threads, late on a loaded machine), and move a
// virtual clock, letting woken tasks run at each timer.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "base/async.h"
#include "base/clock.h"

namespace qs::test {

// A pool job that blocks for long (a child process, a socket) stops holding
// the settling back after `pool_limit`.
inline void settle(boost::asio::io_context& ctx, std::chrono::milliseconds quiet_round,
                   std::chrono::milliseconds pool_limit = std::chrono::seconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + pool_limit;
  for (int quiet = 0; quiet < 3;) {
    ctx.restart();
    if (ctx.poll() == 0 && ctx.run_one_for(quiet_round) == 0 &&
        (blocking_pool().busy() == 0 || std::chrono::steady_clock::now() >= give_up))
      ++quiet;
    else
      quiet = 0;
  }
}

inline void advance(VirtualClock& clock, boost::asio::io_context& ctx, Duration d,
                    std::chrono::milliseconds quiet_round) {
  clock.advance(d, [&ctx] {
    ctx.restart();
    ctx.poll();
  });
  settle(ctx, quiet_round);
}

}  // namespace qs::test
