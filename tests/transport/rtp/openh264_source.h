// Real H.264 access units for the payload tests, from the OpenH264 encoder
// (test-only): Annex-B bytes, the first a keyframe with SPS and PPS.
#pragma once

#include <cstdint>
#include <vector>

namespace qs::rtp::test {

// `frames` access units of a `width` x `height` moving, noisy picture (so
// that the slices are large), at `bitrate` bit/s.
std::vector<std::vector<uint8_t>> encode_h264(int width, int height, int frames, int bitrate);

}  // namespace qs::rtp::test
