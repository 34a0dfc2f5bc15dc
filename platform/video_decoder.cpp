/*
 * Checks only how many parameter sets there are and that none is empty; their order and contents
 * are not looked at, so swapped sets pass.
 */
#include "platform/video_decoder.h"

namespace qs::platform::vt {

Result<void> check_parameter_set_count(Codec codec, const std::vector<std::vector<std::uint8_t>>& parameter_sets) {
  const bool hevc = codec == Codec::hevc;
  if (parameter_sets.size() != (hevc ? 3u : 2u)) {
    return fail(hevc ? "an H.265 format needs a VPS, an SPS and a PPS" : "an H.264 format needs an SPS and a PPS");
  }
  for (const auto& set : parameter_sets) {
    if (set.empty()) return fail("a parameter set is empty");
  }
  return {};
}

}  // namespace qs::platform::vt
