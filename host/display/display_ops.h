// What the display subsystem asks of the window server, in its own terms:
// a display's current mode, a mode switch made for this process only, the
// screen lock, and the display that layout matching may change.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/result.h"
#include "host/display/mode.h"
#include "platform/display_config.h"

namespace qs::host::display {

// The clock and the sleep the polling waits use (the real ones when unset);
// tests give a virtual clock and a sleep that advances it.
struct Waits {
  Clock* clock = nullptr;
  std::function<void(Duration)> sleep;

  Clock& time() const { return clock ? *clock : real_clock(); }
  void sleep_for(Duration d) const;
};

// The display's current mode; "Display is no longer available" when it has none.
Result<Mode> current_mode(platform::DisplayConfig& config, std::uint32_t display);
// Switches the display to the listed mode equal to `wanted`, for this process only.
Result<void> set_mode(platform::DisplayConfig& config, std::uint32_t display, const Mode& wanted);
// True while the screen is locked, and when the session cannot be asked.
bool screen_is_locked(platform::DisplayConfig& config);
// The display at `index` of the display list, if layout matching may change it.
Result<std::uint32_t> layout_display(platform::DisplayConfig& config, std::uint32_t index);

// The texts of failed display configurations.
inline constexpr const char* kBeginFailed = "Could not begin display configuration";
inline constexpr const char* kCompleteFailed =
    "macOS could not change the display layout; exit other full-screen apps and try again";
inline constexpr const char* kModesUnavailable = "Display modes are unavailable";

}  // namespace qs::host::display
