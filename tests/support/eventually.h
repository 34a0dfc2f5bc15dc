// Waiting in tests for what another thread or process does: polls a
// condition until it holds. The bound is real time and generous on purpose
// (a loaded two-core machine under the sanitizers): it only ends a test
// that would otherwise hang, it measures nothing.
#pragma once

#include <chrono>
#include <thread>

namespace qs::test {

inline constexpr std::chrono::milliseconds kEventuallyBound = std::chrono::seconds(60);

// True as soon as `done()` holds; false when it still does not after `bound`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds bound = kEventuallyBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qs::test
