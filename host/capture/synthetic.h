// The synthetic picture source: a generated moving picture instead of a
// display, for tests without a screen (QUILLSTONE_SYNTHETIC). Soft colour
// gradients, a moving light square and, in the top-left corner, a bar code of
// the wall clock's milliseconds (low 24 bits) that a receiver can read back
// to measure delay. QUILLSTONE_SYNTHETIC_NOISE adds per-picture noise to the
// bottom sixth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "host/capture/context.h"
#include "host/capture/frame.h"

namespace qs::host::capture {

// The synthetic size for a height limit (before the software box).
PixelSize synthetic_size(std::uint32_t max_height);
// The synthetic frame rate: at most 240, 1 for 0.
std::uint32_t synthetic_fps(std::uint32_t fps);

struct SyntheticPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float t = 0;                  // seconds since the source started
  std::uint64_t number = 0;     // picture number, from 0
  bool noise = false;
  std::uint64_t wall_ms = 0;    // wall clock, ms since 1970
};

// Draws one picture as BGRA into `out` (rows `bytes_per_row` apart, at least
// width × 4). The background is computed once per row and once per column.
void render_synthetic(const SyntheticPicture& p, std::uint8_t* out, std::size_t bytes_per_row);

// The time-code geometry for a width: bar width and number of bars.
struct TimeCodeBars {
  std::uint32_t bar_width = 0;
  std::uint32_t bar_height = 0;
  std::uint32_t count = 0;
};
TimeCodeBars time_code_bars(std::uint32_t width, std::uint32_t height);

// Reads the time code back from a BGRA picture (possibly after lossy coding):
// the 24-bit millisecond value, or none when the start bars are not white,
// black. Bits the picture has no bar for read as 0.
std::optional<std::uint32_t> read_time_code(const std::uint8_t* bgra, std::size_t bytes_per_row,
                                            std::uint32_t width, std::uint32_t height);

// Starts the synthetic source for a request (size, software box, rate).
Result<std::unique_ptr<ScreenSource>> start_synthetic_capture(const CaptureContext& ctx,
                                                              const CaptureRequest& request);

}  // namespace qs::host::capture
