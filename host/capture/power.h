// The display power assertion of a streaming session: wakes the host's
// display when the media task starts (a declared remote user activity) and
// keeps it from idle sleep (a "PreventUserIdleDisplaySleep" assertion) until
// the `PowerAssertions` value is released.
#pragma once

#include "platform/power.h"

namespace qs::host::capture::power {

class PowerAssertions {
 public:
  PowerAssertions() = default;
  PowerAssertions(platform::PowerManager* pm, platform::AssertionId wake, platform::AssertionId awake)
      : pm_(pm), wake_(wake), awake_(awake) {}
  PowerAssertions(PowerAssertions&& o) noexcept : pm_(o.pm_), wake_(o.wake_), awake_(o.awake_) {
    o.wake_ = o.awake_ = 0;
  }
  PowerAssertions& operator=(PowerAssertions&& o) noexcept;
  PowerAssertions(const PowerAssertions&) = delete;
  ~PowerAssertions() { release(); }

  platform::AssertionId wake() const { return wake_; }
  platform::AssertionId awake() const { return awake_; }

 private:
  void release();
  platform::PowerManager* pm_ = nullptr;
  platform::AssertionId wake_ = 0;
  platform::AssertionId awake_ = 0;
};

inline constexpr const char* kAssertionName = "Quillstone remote session";
inline constexpr const char* kPreventDisplaySleep = "PreventUserIdleDisplaySleep";

// Never fails; the outcome is logged. On success the pointer visibility is
// reset (the display just woke for the session).
PowerAssertions activate(platform::PowerManager& pm);
// With the host's power layer.
PowerAssertions activate();

}  // namespace qs::host::capture::power
