// Pushes packets to the assembler. Input: one byte of gap wait (ms), then
// records of [seq:16][timestamp:8][flags:8][length:8][payload], flags being
// marker (bit 0), H.265 (bit 1) and the milliseconds to advance the clock
// (bits 2-7). No crash; the pending packets stay within the window above
// `next`; every released frame has NAL units and a key frame opened the run.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "viewer/media/assembler.h"

using namespace qs::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Assembler a;
  a.gap_wait = std::chrono::milliseconds(data[0]);
  qs::Instant now{};
  bool key_seen = false;
  auto check = [&](const std::vector<Frame>& frames) {
    for (const auto& f : frames) {
      if (f.nals.empty()) std::abort();
      if (!key_seen && !f.key) std::abort();
      key_seen = true;
    }
    if (a.pending.size() > Assembler::kWindow + 1) std::abort();
    if (!a.pending.empty() && (!a.next || a.pending.begin()->first < *a.next)) std::abort();
  };
  size_t pos = 1;
  while (pos + 5 <= size) {
    const uint16_t seq = uint16_t(data[pos] << 8 | data[pos + 1]);
    const uint32_t timestamp = data[pos + 2];
    const uint8_t flags = data[pos + 3];
    const size_t n = std::min<size_t>(data[pos + 4], size - pos - 5);
    pos += 5;
    now += std::chrono::milliseconds(flags >> 2);
    check(a.push(seq, timestamp, flags & 1, SharedBytes::copy_of({data + pos, n}),
                 flags & 2 ? Codec::H265 : Codec::H264, now));
    pos += n;
  }
  check(a.release(now + std::chrono::seconds(1)));
  return 0;
}
