// Feeds arbitrary parameter sets and samples to the window path's decoder
// and to the measuring path, on libavcodec. The input is a flags byte (bit 0:
// H.265, bit 1: keyframe) and then pieces, each a 16-bit big-endian length
// and that many bytes: the parameter sets (two for H.264, three for H.265)
// and the sample. Whatever the bytes, the answers stay within their sets
// and the decoder allocates no picture above 8192 x 8192. Each input starts
// from no format and no session.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "viewer/media/stamp.h"
#include "viewer/media/video_decode.h"

using namespace qs::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool hevc = (data[0] & 1) != 0;
  const bool keyframe = (data[0] & 2) != 0;
  const std::span<const uint8_t> in(data, size);
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t at = 1;
  while (pieces.size() < (hevc ? 4u : 3u) && at + 2 <= size) {
    const std::size_t n = qs::big_endian::get16(in, at);
    at += 2;
    const std::size_t take = n < size - at ? n : size - at;
    pieces.emplace_back(data + at, data + at + take);  // exactly its bytes
    at += take;
  }
  pieces.resize(hevc ? 4 : 3);
  const auto& sample = pieces.back();
  int status = 0;
  std::int64_t stamp = 0;
  if (hevc) {
    const std::uint8_t* sets[3] = {pieces[0].data(), pieces[1].data(), pieces[2].data()};
    const std::size_t lens[3] = {pieces[0].size(), pieces[1].size(), pieces[2].size()};
    status = qs_video_decode_hevc(sample.data(), sample.size(), sets, lens, keyframe, 0);
    stamp = qs_measure_decode_hevc(sample.data(), sample.size(), sets, lens);
  } else {
    status = qs_video_decode(sample.data(), sample.size(), pieces[0].data(), pieces[0].size(), pieces[1].data(),
                             pieces[1].size(), keyframe, 0);
    stamp = qs_measure_decode(sample.data(), sample.size(), pieces[0].data(), pieces[0].size(), pieces[1].data(),
                              pieces[1].size());
  }
  if (status != kDecodeSubmitted && status != kDecodeDisplayLayer && status != kDecodeNotDecoded &&
      !(hevc && status == kDecodeHevcNoFormat)) {
    std::abort();
  }
  if (stamp < kDecodeFailed || stamp > 0xFFFFFF) std::abort();
  // The window path decodes on a thread of its own: end its session before
  // the input ends, so that what it still holds is not taken for this
  // input's leak, and a real leak is.
  end_video_sessions();
  return 0;
}
