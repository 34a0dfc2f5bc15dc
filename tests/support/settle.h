// Driving an io_context a test polls itself: run ready work until nothing
// arrives for a few rounds (blocking-pool jobs post back from other
// threads), and move a virtual clock, letting woken tasks run at each timer.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "base/clock.h"

namespace qs::test {

inline void settle(boost::asio::io_context& ctx, std::chrono::milliseconds quiet_round) {
  for (int quiet = 0; quiet < 3;) {
    ctx.restart();
    if (ctx.poll() == 0 && ctx.run_one_for(quiet_round) == 0)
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
