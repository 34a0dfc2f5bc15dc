// The window server this process talks to: the fake window server whose
// socket QUILLSTONE_WINDOW_SERVER names (tests and demos), else X11 RandR on
// the display named by DISPLAY, else a layer that has no displays to change.
#pragma once

#include "host/display/session_display.h"
#include "platform/display_config.h"

namespace qs::host::display {

// Opened on first use, kept for the life of the process (its process-only
// changes last as long as this connection).
platform::DisplayConfig& process_config();

// What a session of this process gives its SessionDisplay: the process's
// window server, helpers started from our own executable with our
// environment, real waits.
DisplayServices process_services();

}  // namespace qs::host::display
