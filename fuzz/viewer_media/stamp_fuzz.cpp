// Reads the time stamp from fuzzed pictures. The input is a 7-byte header
// (width, height and row stride as 16-bit big-endian numbers, then the
// layout: even = luma, odd = packed) and the picture's bytes, exactly as
// many as follow. No read outside the bytes; the answer is a 24-bit stamp or
// "no stamp", and a stamp only where 26 cells fit.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "viewer/media/stamp.h"

using namespace qs::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const std::span<const uint8_t> in(data, size);
  const std::uint32_t width = qs::big_endian::get16(in, 0);
  const std::uint32_t height = qs::big_endian::get16(in, 2);
  const std::size_t stride = qs::big_endian::get16(in, 4);
  const StampLayout layout = (data[6] & 1) ? StampLayout::packed : StampLayout::luma;
  // A copy of exactly the picture's bytes, so that any read past them is caught.
  const std::vector<uint8_t> picture(data + 7, data + size);
  const std::int64_t stamp = read_stamp(picture, stride, width, height, layout);
  if (stamp < kNoStamp || stamp > 0xFFFFFF) std::abort();
  if (stamp >= 0 && width < 104) std::abort();
  return 0;
}
