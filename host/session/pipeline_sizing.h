// The numbers a video pipeline starts with, as pure functions: frame rate,
// bitrates (the encoder's and the start bitrate), the height limits and the
// size the stream gets from the captured display.
//
//   fps            fps_target capped at the host's ceiling (0 counts as 1)
//   limit × 100    min(bitrate target, transport cap) × 100, saturating u32
//   path cap       path rate × payload ratio, none while unmeasured
//   encoder rate   min(path cap, limit × 100 ÷ (100 + FEC headroom))
//   start bitrate  min(path cap, limit) within 500 .. max(500, ceiling)
//
// Sizing of the captured display (`full_height`):
//   all displays     pixel budget: about h × h × 16/9 pixels, within 4K
//   one display      scaled to the height limit
//   software         then fitted into 3840 × 2160 (long × short side)
#pragma once

#include <cstdint>
#include <optional>

#include "platform/display.h"

namespace qs::session {

inline constexpr std::uint32_t kMinStartKbps = 500;
inline constexpr std::uint32_t kMinHeightLimit = 360;

// Frames per second of a pipeline.
std::uint32_t stream_fps(std::uint32_t fps_target, std::uint32_t fps_ceiling);

// min(bitrate target, transport cap) × 100, saturating at 4294967295.
std::uint32_t limit_x100(std::uint32_t bitrate_target_kbps, std::uint32_t transport_cap_kbps);

// The path's payload rate: 4294967295 while the path is unmeasured, else
// path rate × ratio ÷ 1000 (rounded half away from zero, saturating).
std::uint32_t path_cap_kbps(std::uint32_t path_rate_kbps, std::uint32_t payload_ratio_permille);

struct RateInputs {
  std::uint32_t bitrate_target_kbps = 0;
  std::uint32_t transport_cap_kbps = 4294967295u;
  std::uint32_t path_rate_kbps = 4294967295u;
  std::uint32_t payload_ratio_permille = 1000;
};

// The encoder thread's bitrate: the FlexFEC headroom `fec_share` (percent)
// is taken off the limit, not off the path cap; software encoders get none.
std::uint32_t encoder_bitrate_kbps(const RateInputs& in, std::uint8_t fec_share, bool software);

// The first bitrate of a new encoder: no headroom, at least 500, at most
// the host's ceiling (when that is above 500).
std::uint32_t start_bitrate_kbps(const RateInputs& in, std::uint32_t bitrate_ceiling_kbps);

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

}  // namespace qs::session
