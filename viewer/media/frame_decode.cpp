/*
 * Turns an access unit into a length-prefixed sample and submits it to the H.264 or H.265 entry
 * point, chosen by the frame's codec. The frame id goes both to the timing record and to the
 * decoder, so that the two can be matched later.
 */
#include "viewer/media/frame_decode.h"

#include <optional>
#include <span>

#include "viewer/media/decode_output.h"
#include "viewer/media/h264.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer {
namespace {

// An absent parameter set goes to the decoder as an empty buffer.
std::span<const std::uint8_t> set_of(const std::optional<SharedBytes>& set) {
  if (!set) return {};
  return set->span();
}

}  // namespace

std::optional<int> decode_frame(const Frame& frame, std::uint32_t frame_id) {
  // Taken before the conversion, so the measured time includes building the sample.
  decode_output::begin(frame_id);
  if (frame.codec == Codec::H264) {
    const auto s = h264::to_avcc(frame.nals);
    if (s.sample.empty()) return std::nullopt;
    const auto sps = set_of(s.sps), pps = set_of(s.pps);
    return qs_video_decode(s.sample.data(), s.sample.size(), sps.data(), sps.size(), pps.data(), pps.size(),
                           frame.key, frame_id);
  }
  const auto s = h264::to_hvcc(frame.nals);
  if (s.sample.empty()) return std::nullopt;
  // The order is VPS, SPS, PPS, and the lengths below must keep it. These spans own nothing; s
  // holds the sets while the call runs.
  const std::span<const std::uint8_t> sets[3] = {set_of(s.vps), set_of(s.sps), set_of(s.pps)};
  const std::uint8_t* const pointers[3] = {sets[0].data(), sets[1].data(), sets[2].data()};
  const std::size_t lens[3] = {sets[0].size(), sets[1].size(), sets[2].size()};
  return qs_video_decode_hevc(s.sample.data(), s.sample.size(), pointers, lens, frame.key, frame_id);
}

}  // namespace qs::viewer
