// The `display-helper` child: reads request lines from its standard input,
// shows one virtual display and answers "ready ID", "error bad request LINE"
// or "error TEXT"; at end of input it restores the physical layout and ends.
// Its log lines go to standard error, which the host copies into its log.
#pragma once

#include "base/result.h"
#include "host/display/display_ops.h"
#include "platform/display_config.h"

namespace qs::host::display {

// Serves requests from `in` with replies on `out` until `in` ends, a line is
// not UTF-8, or a reply cannot be written.
Result<void> serve(int in, int out, platform::DisplayConfig& config, const Waits& waits = {});

}  // namespace qs::host::display
