// What the presentation reports about pictures, for the process's records:
// a picture received goes into the minute's smoothness record; a picture on
// screen is counted there too, and the first one of the process is logged
// ("first frame on screen") and marked for the panic report.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace qs::viewer::macos {

void received(std::uint32_t frame_id);
void shown(Instant when, std::uint32_t frame_id);

}  // namespace qs::viewer::macos
