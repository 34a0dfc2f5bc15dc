// The display configuration layer on X11: RandR outputs are the displays
// (the output id is the display id), their modes the RandR modes, origins
// and mode switches go through the CRTCs. X offers no virtual displays
// (creation answers status 1) and no session lock dictionary (never
// locked); its changes are not confined to a process, so what the host
// changes it also changes back itself. Without an X display every list is
// empty and every configuration fails.
#pragma once

#include <memory>

#include "platform/display_config.h"

namespace qs::platform::linux_impl {

// On the display named by DISPLAY (or `display` when given).
std::unique_ptr<DisplayConfig> make_randr_display_config(const char* display = nullptr);

}  // namespace qs::platform::linux_impl
