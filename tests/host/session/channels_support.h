// Shared by the channel-handler tests: waiting on the virtual clock for a
// condition that tasks (and blocking-pool jobs) bring about.
#pragma once

#include <chrono>

#include "tests/transport/datachannel/async_pair.h"

namespace qs::session::testing {

// Moves virtual time in 1 ms steps until `done` holds (at most `limit`);
// between steps a blocking-pool job that is about to finish may post its
// result.
template <class F>
bool until(datachannel::testing::AsyncPair& p, F done, Duration limit = std::chrono::seconds(5)) {
  const Instant end = p.clock.now() + limit;
  while (!done()) {
    if (p.clock.now() >= end) return false;
    p.advance(std::chrono::milliseconds(1));
    p.ctx.run_one_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace qs::session::testing
