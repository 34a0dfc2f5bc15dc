// The window server this process talks to: the fake window server whose
// socket QUILLSTONE_WINDOW_SERVER names (tests and demos), else X11 RandR on
// the display named by DISPLAY, else a layer that has no displays to change.
#pragma once

#include "platform/display_config.h"

namespace qs::display {

// Opened on first use, kept for the life of the process (its process-only
// changes last as long as this connection).
platform::DisplayConfig& process_config();

}  // namespace qs::display
