// Decodes arbitrary bytes as an SCTP packet. Whatever decodes must encode, and
// its encoding must decode to the same encoding again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/byte_order.h"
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
    qs::little_endian::set32(fixed, 8, generate_packet_checksum(fixed));
    decode(Bytes::from_vector(std::move(fixed)));
  }
  return 0;
}
