// Feeds an association arbitrary packets, time steps and stream operations.
// Randomness is fixed (zeros), so our initial TSN is 1 and the state cookie is
// 32 zero bytes; the scripted peer's tag is 0xABCD and its initial TSN 100.
//
// Input: a mode byte (even: an established server association, odd: a client
// waiting for its INIT ACK), then records of one operation byte and its
// arguments:
//   op % 6 == 0: a packet; two length bytes, then that many bytes of chunks.
//                op & 0x80 sends it with tag 0, else with the association's tag.
//   op % 6 == 1: time passes: one byte × 50 ms.
//   op % 6 == 2: a write: stream byte, two size bytes; op & 0x80 unordered.
//   op % 6 == 3: close a stream (stream byte).
//   op % 6 == 4: reliability of a stream: stream byte, type byte, value byte.
//   op % 6 == 5: read every stream.
// After each operation everything the association sends must decode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "transport/sctp/association.h"
#include "transport/sctp/random.h"

using namespace qs::sctp;
using qs::Instant;

namespace {

constexpr uint32_t kLocalTag = 0x1234;
constexpr uint32_t kPeerTag = 0xABCD;

void zeros(uint8_t* p, size_t n) { std::memset(p, 0, n); }

struct Reader {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
  std::vector<uint8_t> take(size_t k) {
    k = std::min(k, n);
    std::vector<uint8_t> v(p, p + k);
    p += k;
    n -= k;
    return v;
  }
};

SocketAddr addr(uint16_t port) { return SocketAddr(qs::transport::IpAddr::v4_loopback(), port); }

void feed(Association& a, Instant now, uint32_t tag, std::vector<uint8_t> chunks) {
  std::vector<uint8_t> raw;
  put16(raw, 5000);
  put16(raw, 5000);
  put32(raw, tag);
  put32(raw, 0);
  raw.insert(raw.end(), chunks.begin(), chunks.end());
  qs::little_endian::set32(raw, 8, generate_packet_checksum(raw));
  auto pd = PartialDecode::unmarshal(Bytes::from_vector(std::move(raw)));
  if (!pd) return;
  a.handle_event(DatagramEvent{now, qs::transport::TransportContext{addr(2), addr(1),
                                                                    qs::transport::TransportProtocol::UDP, std::nullopt},
                               std::move(*pd)});
}

void feed_chunk(Association& a, Instant now, uint32_t tag, const Chunk& c) {
  std::vector<uint8_t> b;
  if (!marshal_to(c, b)) std::abort();
  put_zeros(b, padding_of(b.size()));
  feed(a, now, tag, std::move(b));
}

void drain(Association& a, Instant now) {
  while (auto t = a.poll_transmit(now)) {
    for (const auto& d : t->datagrams) {
      auto pd = PartialDecode::unmarshal(d);
      if (!pd) std::abort();
      if (pd->first_chunk_type != chunk_code::kHeartbeatAck && !pd->finish()) std::abort();
    }
  }
  while (a.poll()) {
  }
  (void)a.poll_endpoint_event();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_random_override_for_testing(zeros);
  Reader in{data, size};
  Instant now = Instant{} + std::chrono::hours(1);
  bool client = in.u8() & 1;
  TransportConfig config;
  config.max_receive_buffer_size = 16384;
  config.max_message_size = 8192;
  auto transport = std::make_shared<const TransportConfig>(config);
  std::unique_ptr<Association> a;
  if (client) {
    a = std::make_unique<Association>(nullptr, transport, 1132, kLocalTag, addr(1), addr(2), now);
  } else {
    a = std::make_unique<Association>(ServerConfig::make(config), transport, 1132, kLocalTag, addr(1), addr(2), now);
    ChunkInit init;
    init.initiate_tag = kPeerTag;
    init.advertised_receiver_window_credit = 65536;
    init.num_inbound_streams = init.num_outbound_streams = 16;
    init.initial_tsn = 100;
    init.set_supported_extensions();
    feed_chunk(*a, now, 0, init);
    drain(*a, now);
    feed_chunk(*a, now, kLocalTag, ChunkCookieEcho{Bytes::zeros(32)});
    if (a->state() != AssociationState::Established) std::abort();
  }
  drain(*a, now);

  while (!in.empty()) {
    uint8_t op = in.u8();
    switch (op % 6) {
      case 0: {
        size_t len = in.u16() % 2048;
        feed(*a, now, (op & 0x80) ? 0 : kLocalTag, in.take(len));
        break;
      }
      case 1:
        now += std::chrono::milliseconds(50 * int(in.u8()));
        a->handle_timeout(now);
        break;
      case 2: {
        uint16_t id = in.u8() % 4;
        size_t len = in.u16() % 10000;
        auto s = a->stream(id);
        if (!s) s = a->open_stream(id, PayloadProtocolIdentifier::Binary);
        if (s) {
          if (op & 0x80) (void)s->set_reliability_params(true, ReliabilityType::Reliable, 0);
          (void)s->write_chunk_with_ppi(Bytes::zeros(len), PayloadProtocolIdentifier::Binary);
        }
        break;
      }
      case 3: {
        auto s = a->stream(in.u8() % 4);
        if (s) (void)s->close();
        break;
      }
      case 4: {
        uint16_t id = in.u8() % 4;
        auto type = ReliabilityType(in.u8() % 3);
        uint32_t value = in.u8();
        auto s = a->stream(id);
        if (s) (void)s->set_reliability_params(false, type, value);
        break;
      }
      case 5:
        for (uint16_t id = 0; id < 16; ++id) {
          auto s = a->stream(id);
          if (!s) continue;
          while (true) {
            auto m = s->read_sctp();
            if (!m || !m->has_value()) break;
            (void)(*m)->to_payload(1 << 20);
          }
        }
        break;
    }
    drain(*a, now);
  }
  return 0;
}
