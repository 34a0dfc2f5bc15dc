// Parses arbitrary bytes as an RTP packet. Whatever parses must serialise
// back to exactly the bytes it came from; setting an extension on it must
// give a packet that parses again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/rtp/packet.h"

using namespace qs::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = Packet::parse(in);
  if (!p) return 0;
  auto out = p->serialize();
  if (!out || *out != std::vector<uint8_t>(in.begin(), in.end()) || p->size() != size) std::abort();
  const uint8_t value[2] = {0x12, 0x34};
  if (p->header.set_extension(uint8_t(size % 16 + 1), value)) {
    auto again = p->serialize();
    if (!again) return 0;  // an element already there may not fit the form
    auto back = Packet::parse(*again);
    if (!back || back->payload != p->payload || back->header.sequence_number != p->header.sequence_number)
      std::abort();
  }
  return 0;
}
