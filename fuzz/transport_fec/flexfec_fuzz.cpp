// Feeds media packets and FlexFEC repairs to the receiver: the input is a
// run of records [kind:1][length:2][bytes] (kind bit 0: repair). No crash;
// a rebuilt packet is a whole RTP header or more of the protected stream.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/byte_order.h"
#include "transport/fec/flexfec.h"

using namespace qs::fec::flexfec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kSsrc = 0x11223344;
  FlexFecReceiver rx(kSsrc);
  auto check = [](const std::vector<std::vector<uint8_t>>& rebuilt) {
    for (const auto& p : rebuilt)
      if (p.size() < 12 || qs::big_endian::get32(p, 8) != kSsrc) std::abort();
  };
  size_t pos = 0;
  while (pos + 3 <= size) {
    const bool repair = data[pos] & 1;
    const size_t n = std::min<size_t>(qs::big_endian::get16(std::span<const uint8_t>(data, size), pos + 1), size - pos - 3);
    std::span<const uint8_t> bytes(data + pos + 3, n);
    if (repair) {
      auto r = rx.push_repair(bytes);
      if (r) check(*r);
    } else {
      check(rx.push_media(bytes));
    }
    pos += 3 + n;
  }
  (void)RepairHeader::parse(std::span<const uint8_t>(data, size));
  return 0;
}
