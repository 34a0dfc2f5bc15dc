// An Annex B stream cut into NAL units, grouped into access units and each
// unit converted to a decoder sample. Input: one byte (bit 0: H.265), then
// the stream. No crash; groups are non-empty and hold no empty unit; every
// sample is a clean run of 4-byte lengths and NAL units.
#include <cstdint>
#include <cstdlib>

#include "viewer/media/h264.h"

using namespace qs::viewer;

namespace {

void check_sample(const std::vector<uint8_t>& s) {
  size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < 5) std::abort();
    const size_t n = size_t(s[at]) << 24 | size_t(s[at + 1]) << 16 | size_t(s[at + 2]) << 8 | s[at + 3];
    if (n == 0 || n > s.size() - at - 4) std::abort();
    at += 4 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool hevc = data[0] & 1;
  const auto nals = h264::nal_units({data + 1, size - 1});
  for (const auto& group : h264::group_access_units(nals, hevc)) {
    if (group.empty()) std::abort();
    for (const auto& n : group)
      if (n.empty()) std::abort();
    check_sample(hevc ? h264::to_hvcc(group).sample : h264::to_avcc(group).sample);
  }
  // Ungrouped too, empty units included.
  check_sample(hevc ? h264::to_hvcc(nals).sample : h264::to_avcc(nals).sample);
  return 0;
}
