// Feeds received packets to the FlexFEC receiver stage: the input is a run
// of records [kind:1][length:2][bytes]. Kind bit 0: a repair (the bytes are
// its RTP payload), else a media packet (the bytes are parsed as RTP; ones
// that do not parse are skipped); bits 1-2: how many 400 ms steps the
// arrival clock moves first. No crash; every rebuilt packet is counted and
// reaches the next stage after the packets passed on; the decoder stays in
// its bounds. The whole input also goes through the repair-header reader.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/byte_order.h"
#include "transport/fec/flexfec.h"
#include "transport/fec/flexfec_receiver.h"

using namespace qs::fec::flexfec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto repaired = std::make_shared<std::atomic<std::uint64_t>>(0);
  FlexFecReceiver rx(std::make_unique<qs::rtp::NoopEnd>(), repaired, Decoder(PacketKeyHash::Secret{1, 2}));
  const std::span<const uint8_t> input(data, size);
  qs::Instant now{};
  std::uint64_t passed = 0;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t kind = data[pos];
    const size_t n = std::min<size_t>(qs::big_endian::get16(input, pos + 1), size - pos - 3);
    const auto bytes = input.subspan(pos + 3, n);
    pos += 3 + n;
    now += std::chrono::milliseconds(400) * ((kind >> 1) & 3);
    qs::rtp::Packet p;
    if (kind & 1) {
      p.header.payload_type = kRepairPayloadType;
      p.payload.assign(bytes.begin(), bytes.end());
    } else {
      auto parsed = qs::rtp::Packet::parse(bytes);
      if (!parsed) continue;
      p = std::move(*parsed);
      if (p.header.payload_type != kRepairPayloadType) ++passed;
    }
    if (!rx.handle_read(qs::rtp::Message{now, {}, std::move(p)})) std::abort();
    if (rx.decoder().remembered() > kRememberedPackets || rx.decoder().stored_repairs() > kStoredRepairs)
      std::abort();
  }
  std::uint64_t delivered = 0;
  while (auto m = rx.poll_read()) {
    if (!m->rtp() || m->rtp()->header.payload_type == kRepairPayloadType) std::abort();
    ++delivered;
  }
  if (delivered != passed + repaired->load()) std::abort();
  if (auto h = RepairHeader::parse(input)) {
    if (h->mask.none() || h->payload.data() + h->payload.size() != data + size) std::abort();
  }
  return 0;
}
