/*
 * Hooks a packet-loss decoder into the read path. A media packet is copied as bytes, handed to the
 * next stage and then given to the decoder; a repair packet goes to the decoder alone. Both routes
 * end in a repair pass, whose results `deliver` parses, counts and sends to the next stage.
 */
#include "transport/fec/flexfec_receiver.h"

namespace qs::fec::flexfec {

// A null counter is replaced by a private one, so `deliver` can add to it without a check.
FlexFecReceiver::FlexFecReceiver(std::unique_ptr<rtp::Interceptor> next,
                                 std::shared_ptr<std::atomic<std::uint64_t>> repaired, Decoder decoder)
    : repaired_(repaired ? std::move(repaired) : std::make_shared<std::atomic<std::uint64_t>>(0)),
      decoder_(std::move(decoder)) {
  set_next(std::move(next));
}

error::Result<void> FlexFecReceiver::handle_read(rtp::Message m) {
  rtp::Packet* p = m.rtp();
  if (!p) return Interceptor::handle_read(std::move(m));
  if (p->header.payload_type == kRepairPayloadType) {
    if (!decoder_.store(std::make_shared<const Decoder::Bytes>(std::move(p->payload)), m.now)) return {};
    return deliver(decoder_.repair(), m.now, m.transport);
  }
  // Key, bytes, instant and context are taken from the message before it is moved away below.
  const PacketKey key{p->header.ssrc, p->header.sequence_number};
  Decoder::Bytes bytes = decoder_.spare();
  if (!p->serialize_into(bytes)) return Interceptor::handle_read(std::move(m));
  const Instant now = m.now;
  const transport::TransportContext context = m.transport;
  // The arrived packet goes on before those it helps rebuild; an error here keeps it out of the
  // decoder.
  if (auto passed = Interceptor::handle_read(std::move(m)); !passed) return passed;
  // A duplicate has been passed on by now but adds nothing to repair with.
  if (decoder_.contains(key)) return {};
  decoder_.remember(key, std::move(bytes));
  return deliver(decoder_.repair(), now, context);
}

error::Result<void> FlexFecReceiver::deliver(std::vector<Decoder::Bytes> rebuilt, Instant now,
                                             const transport::TransportContext& context) {
  for (const auto& b : rebuilt) {
    auto packet = rtp::Packet::parse(b);
    // A crafted repair can rebuild anything, even a packet of the repair
    // stream's own type, which is no media to hand on.
    if (!packet || packet->header.payload_type == kRepairPayloadType) continue;
    repaired_->fetch_add(1, std::memory_order_relaxed);
    if (auto passed = Interceptor::handle_read(rtp::Message{now, context, std::move(*packet)});
        !passed)
      return passed;
  }
  return {};
}

std::unique_ptr<FlexFecReceiver> register_receiver(std::unique_ptr<rtp::Interceptor> chain,
                                                   std::shared_ptr<std::atomic<std::uint64_t>> repaired) {
  return std::make_unique<FlexFecReceiver>(std::move(chain), std::move(repaired));
}

}  // namespace qs::fec::flexfec
