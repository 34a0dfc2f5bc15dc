// The size of the host's main display, as the pair and link calls report it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/display.h"

namespace qs::host::account {

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplaySize&, const DisplaySize&) = default;
};

// Used whenever no size can be had.
inline constexpr DisplaySize kFallbackDisplaySize{1920, 1080};

// The pixel width and height of the main display, as the source that the
// program's wiring set answers (it chooses the display layer and whether
// synthetic capture is on). Never fails: without a source, 1920 x 1080.
DisplaySize main_display_size();

// Sets the source of `main_display_size` for the whole process.
void set_main_display_source(std::function<DisplaySize()> source);

// The size with the synthetic switch and the display layer given: while
// synthetic capture is on, the size of the first synthetic display,
// 1920 x 1080, without asking; when the display layer cannot answer,
// 1920 x 1080.
DisplaySize main_display_size(bool synthetic, platform::DisplayServer& displays);

}  // namespace qs::host::account
