// The display link (CVDisplayLink) as the window's presentation uses it:
// once started it calls its tick at every refresh of the display, on a
// thread of its own, until stopped. Starting a running link changes
// nothing; a link that cannot be made reports it and never ticks.
//
// platform/timer_display_link.h ticks on a clock's timers where there is no
// window; the fake (platform/fake/) ticks when the test says, or never.
#pragma once

#include <functional>

namespace qs::platform {

class DisplayLink {
 public:
  virtual ~DisplayLink() = default;
  // False when no link could be made (nothing will tick).
  virtual bool start(std::function<void()> tick) = 0;
  // No tick starts after this returns.
  virtual void stop() = 0;
};

}  // namespace qs::platform
