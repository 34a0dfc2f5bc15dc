// The size of a stream's picture, as pure functions: the height bounds a
// viewer may ask for and the size the stream gets from the captured display.
// The media task sizes each capture with them and records the `Sizing` in
// the shared `RunningCapture`; the control handler uses the same functions
// to tell whether a size change needs a new capture.
//
//   all displays     pixel budget: about h × h × 16/9 pixels, within 4K
//   one display      scaled to the height limit
//   software         then fitted into 3840 × 2160 (long × short side)
#pragma once

#include <cstdint>

#include "platform/display.h"

namespace qs::host::session {

inline constexpr std::uint32_t kMinHeightLimit = 360;

// H: the lower of the host's and the viewer's height ceilings, at least 360.
std::uint32_t height_ceiling(std::uint32_t host_ceiling, std::uint32_t viewer_max_height);
// `height_target` within 360 .. H.
std::uint32_t height_limit(std::uint32_t height_target, std::uint32_t ceiling);
// The capture's `max_height`: the target, lowered to a set cap, then to H;
// 360 when the lower of target and cap is below 360.
std::uint32_t capture_height_limit(std::uint32_t height_target, std::uint32_t height_cap, std::uint32_t ceiling);

// The picture the encoder limits are asked about: the display's size,
// scaled down to the height limit, both sides rounded down to even.
platform::PixelSize expected_picture(platform::PixelSize display, std::uint32_t height_limit);

// How the stream is sized from the display (`RunningCapture::sizing`).
enum class Sizing : std::uint8_t { to_height = 0, pixel_budget = 1, unknown = 2 };

platform::PixelSize pixel_budget_size(platform::PixelSize source, std::uint32_t height_limit);
platform::PixelSize scaled_to_height(platform::PixelSize source, std::uint32_t height_limit);
// The height left once the long side fits 3840 and the short side 2160.
std::uint32_t software_fitted_height(platform::PixelSize size);

// The full height of a pipeline: the stream height without `height_cap`.
std::uint32_t full_height(platform::PixelSize source, std::uint32_t height_limit, Sizing sizing, bool hardware);

}  // namespace qs::host::session
