// The window's screen as the session announces it: the shell's screen facts
// (qs_display_info) as a `ViewerDisplay` when width, height and scale are
// all above 0, with width, height and the highest refresh rate rounded
// (halves away from zero) and held to 0..4,294,967,295; none otherwise.
#pragma once

#include <optional>

#include "platform/window_shell.h"
#include "protocol/capabilities.h"

namespace qs::viewer::macos {

std::optional<protocol::ViewerDisplay> viewer_display(double width, double height, double scale, double max_fps);

// The screen of the shell's window (main thread).
std::optional<protocol::ViewerDisplay> window_display(platform::WindowShell& shell);

}  // namespace qs::viewer::macos
