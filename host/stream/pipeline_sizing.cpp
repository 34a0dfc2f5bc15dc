/*
 * Plain arithmetic over the bitrate target, the transport cap and the path's measured rate, with
 * no state kept between calls. 4294967295 stands for "no limit", so a plain `min` drops whichever
 * limit is absent.
 */
#include "host/stream/pipeline_sizing.h"

#include <algorithm>

#include "base/numbers.h"

namespace qs::host::stream {
namespace {

constexpr std::uint32_t kNone = 4294967295u;

}  // namespace

std::uint32_t stream_fps(std::uint32_t fps_target, std::uint32_t fps_ceiling) {
  if (fps_target == 0) return 1;
  return std::min(fps_target, std::max<std::uint32_t>(fps_ceiling, 1));
}

std::uint32_t limit_x100(std::uint32_t bitrate_target_kbps, std::uint32_t transport_cap_kbps) {
  // Widened before multiplying, as the product leaves 32 bits from 42,949,673 kbps up.
  const std::uint64_t v = std::uint64_t{std::min(bitrate_target_kbps, transport_cap_kbps)} * 100;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kNone));
}

std::uint32_t path_cap_kbps(std::uint32_t path_rate_kbps, std::uint32_t payload_ratio_permille) {
  // Tested before scaling: at a ratio of 900 the marker would otherwise turn into a finite cap.
  if (path_rate_kbps == kNone) return kNone;
  return round_saturating<std::uint32_t>(static_cast<double>(path_rate_kbps) * payload_ratio_permille / 1000.0);
}

std::uint32_t encoder_bitrate_kbps(const RateInputs& in, std::uint8_t fec_share, bool software) {
  // With a limit of 20000 and a share of 10, 2,000,000 / 110 gives 18181 kbps; a path cap of 15000
  // would win unreduced.
  const std::uint32_t d = software ? 100 : 100 + std::uint32_t{fec_share};
  return std::min(path_cap_kbps(in.path_rate_kbps, in.payload_ratio_permille),
                  limit_x100(in.bitrate_target_kbps, in.transport_cap_kbps) / d);
}

std::uint32_t start_bitrate_kbps(const RateInputs& in, std::uint32_t bitrate_ceiling_kbps) {
  const std::uint32_t limit = limit_x100(in.bitrate_target_kbps, in.transport_cap_kbps) / 100;
  const std::uint32_t b = std::min(path_cap_kbps(in.path_rate_kbps, in.payload_ratio_permille), limit);
  // The upper bound is raised to the lower one because `std::clamp` is undefined when they cross.
  return std::clamp(b, kMinStartKbps, std::max(kMinStartKbps, bitrate_ceiling_kbps));
}

}  // namespace qs::host::stream
