// The end of a window's life, as far as it needs only the window shell:
// SIGINT and SIGTERM end the window through the shell's `qs_quit` (which
// closes it on the main thread, so the close runs as for any other end),
// and the close itself is logged as "window closed".
#pragma once

#include <string_view>

#include "platform/window_shell.h"

namespace qs {
class Runtime;
}

namespace qs::viewer::macos {

inline constexpr std::string_view kWindowClosedText = "window closed";

// Spawns the signal watcher on `runtime`: the first SIGINT or SIGTERM (or a
// failed wait) calls `shell.qs_quit()`. When SIGTERM cannot be registered
// only SIGINT ends the window. The shell outlives the runtime's tasks.
void watch_signals(Runtime& runtime, platform::WindowShell& shell);

// The first step of the window's close: logs "window closed".
void window_closed();

}  // namespace qs::viewer::macos
