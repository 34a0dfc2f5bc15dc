// The windowed run of quillstone-client: one session window on the GTK
// window shell, its core the session window's app record (viewer/macos/app.h)
// with the window's `Shell`. The session page loads from the built-in page
// address over the picture and speaks to the shell; the picture goes decoder
// → presentation paced to the window's frames → the window's drawing; what
// is typed, clicked, moved and scrolled in the window goes to the host; the
// host's sound plays on PulseAudio; a session that cannot start shows the
// connection-failed sheet (unless the page shows it), whose "Try Again"
// connects again; SIGINT, SIGTERM and closing the window end the run.
// Without a grant the run is the home window: one per user (a second one
// asks the first to come forward and ends with success, no window), no
// session of its own; its page signs in and lists the account's computers.
// A home window that cannot take its claim fails with "could not reserve
// the home window".
#pragma once

#include <memory>

#include "base/result.h"

namespace qs {
class Runtime;
}

namespace qs::viewer {

struct Grant;
struct LaunchOptions;

namespace main {


Result<void> run_window(std::unique_ptr<Runtime> runtime, std::shared_ptr<const Grant> grant,
                        const LaunchOptions& options);

}  // namespace main
}  // namespace qs::viewer
