// The size of the host's main display, as the pair and link calls report it.
#pragma once

#include <cstdint>

#include "platform/display.h"

namespace qs::capture {

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplaySize&, const DisplaySize&) = default;
};

// Used whenever no size can be had.
inline constexpr DisplaySize kFallbackDisplaySize{1920, 1080};

// The pixel width and height of the main display. While synthetic capture is
// on (QUILLSTONE_SYNTHETIC set, to any value, the empty one included) the
// size of the first synthetic display, 1920 x 1080. Never fails: when the
// display layer cannot answer, 1920 x 1080.
DisplaySize main_display_size();

// The same with the synthetic switch and the display layer given.
DisplaySize main_display_size(bool synthetic, platform::DisplayServer& displays);

// True when QUILLSTONE_SYNTHETIC is set in the environment.
bool synthetic_capture_on();

}  // namespace qs::capture
