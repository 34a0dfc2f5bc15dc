// `Frame`: one video access unit as the reassembly releases it, and `Codec`,
// the video codec it is coded in.
#pragma once

#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "viewer/media/shared_bytes.h"

namespace qs::viewer {

enum class Codec { H264, H265 };

// "H264" or "H265".
const char* debug_name(Codec codec);

struct Frame {
  // NAL units in decoding order, without start codes or length prefixes.
  std::vector<SharedBytes> nals;
  // The instant of the release that produced this frame.
  Instant released_at{};
  // RTP timestamp and codec of the unit's first packet.
  std::uint32_t timestamp = 0;
  Codec codec = Codec::H264;
  // An IDR picture (H.264) or an IRAP picture, NAL types 16-21 (H.265).
  bool key = false;
};

}  // namespace qs::viewer
