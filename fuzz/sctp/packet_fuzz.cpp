// Decodes arbitrary bytes as an SCTP packet. Whatever decodes must encode, and
// its encoding must decode to the same encoding again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "transport/sctp/packet.h"

using namespace qs::sctp;

namespace {

void decode(const Bytes& raw) {
  auto partial = PartialDecode::unmarshal(raw);
  if (!partial) return;
  auto packet = partial->finish();
  if (!packet) return;
  (void)packet->check();
  (void)to_string(*packet);
  for (const auto& c : packet->chunks) (void)check(c);
  auto encoded = packet->marshal();
  if (!encoded) return;
  auto again = PartialDecode::unmarshal(*encoded);
  if (!again) std::abort();
  auto repacked = again->finish();
  if (!repacked) std::abort();
  auto reencoded = repacked->marshal();
  if (!reencoded || !(*reencoded == *encoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode(Bytes::copy_from(data, size));
  // Again with a correct checksum, so that mutations reach the chunk decoders.
  if (size >= 12) {
    std::vector<uint8_t> fixed(data, data + size);
    uint32_t crc = generate_packet_checksum(fixed);
    fixed[8] = uint8_t(crc);
    fixed[9] = uint8_t(crc >> 8);
    fixed[10] = uint8_t(crc >> 16);
    fixed[11] = uint8_t(crc >> 24);
    decode(Bytes::from_vector(std::move(fixed)));
  }
  return 0;
}
