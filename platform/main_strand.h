// The menu-bar app's main strand: the one thread on which all of the app's
// state lives (the main run loop of macOS). Work from other threads, timers
// and delayed steps are posted onto it. Linux (platform/linux/): a GLib main
// context; the fake (platform/fake/) runs posted work when the test says so,
// on a virtual clock.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace qs::platform {

class MainStrand {
 public:
  using TimerId = std::uint64_t;
  virtual ~MainStrand() = default;

  // The strand's clock (monotonic and calendar time).
  virtual Clock& clock() = 0;
  // Runs `work` on the strand soon, after work posted before it. Any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the strand once `delay` has passed. Any thread.
  virtual TimerId post_after(Duration delay, std::function<void()> work) = 0;
  // Drops a delayed step that has not run yet; nothing when it has.
  virtual void cancel(TimerId id) = 0;
};

}  // namespace qs::platform
