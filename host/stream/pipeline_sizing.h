// The rates a video pipeline starts with, as pure functions: frame rate and
// bitrates (the encoder's and the start bitrate). The picture's size comes
// from host/session/stream_size.h.
//
//   fps            fps_target capped at the host's ceiling (0 counts as 1)
//   limit × 100    min(bitrate target, transport cap) × 100, saturating u32
//   path cap       path rate × payload ratio, none while unmeasured
//   encoder rate   min(path cap, limit × 100 ÷ (100 + FEC headroom))
//   start bitrate  min(path cap, limit) within 500 .. max(500, ceiling)
#pragma once

#include <cstdint>

namespace qs::host::stream {

inline constexpr std::uint32_t kMinStartKbps = 500;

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

}  // namespace qs::host::stream
