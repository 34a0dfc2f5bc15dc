// One association facing a scripted peer: the test writes the peer's packets
// and reads what the association sends, on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "internals.h"
#include "test_util.h"
#include "transport/sctp/association.h"

namespace qs::sctp::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Addresses here differ by port alone. The factories and feed_raw use ports 1 and 2 and have to
// stay in step.
inline SocketAddr loopback(uint16_t port) { return SocketAddr(qs::transport::IpAddr::v4_loopback(), port); }

// Decodes one datagram the association sent (HEARTBEAT ACK excepted, which
// the decoder does not read).
inline std::optional<Packet> decode(const Bytes& datagram) {
  // Decoding has two stages: unmarshal verifies the checksum and looks at the first chunk, then
  // finish decodes the whole chunk list. A failure in either gives nullopt, so the error itself is
  // lost.
  auto p = PartialDecode::unmarshal(datagram);
  if (!p) return std::nullopt;
  auto full = p->finish();
  if (!full) return std::nullopt;
  return *full;
}

// The result points into the vector, so first_chunk<T>(transmit()) would leave a dangling pointer.
// This overload catches temporaries and makes that a compile error; keep the packets in a
// variable.
template <class T>
const T* first_chunk(const std::vector<Packet>&& packets) = delete;  // would dangle

template <class T>
const T* first_chunk(const std::vector<Packet>& packets) {
  for (const auto& p : packets) {
    for (const auto& c : p.chunks) {
      if (const auto* x = std::get_if<T>(&c)) return x;
    }
  }
  return nullptr;
}

// Accepts a temporary, unlike first_chunk: the pointer is compared with null before the vector
// goes away, and the named parameter selects the lvalue overload.
template <class T>
bool has_chunk(const std::vector<Packet>& packets) {
  return first_chunk<T>(packets) != nullptr;
}

// Returns copies, so the result stays valid after the packets are gone.
template <class T>
std::vector<T> all_chunks(const std::vector<Packet>& packets) {
  std::vector<T> out;
  for (const auto& p : packets) {
    for (const auto& c : p.chunks) {
      if (const auto* x = std::get_if<T>(&c)) out.push_back(*x);
    }
  }
  return out;
}

class Harness {
 public:
  // Time stands still unless a test moves it, normally through advance(). It starts an hour past
  // the default Instant, so a default value is not mistaken for the current time.
  Instant now = Instant{} + std::chrono::hours(1);
  std::unique_ptr<Association> a;
  uint32_t local_tag = 0x1000AAAA;  // the association's own tag
  uint32_t peer_tag = 0x2000BBBB;   // the scripted peer's tag
  uint32_t peer_next_tsn = 5000;    // next TSN the peer sends
  uint32_t my_initial_tsn = 0;      // the association's initial TSN
  // Filled by the establish functions: taken from the INIT ACK on the server side, invented by the
  // scripted peer on the client side.
  Bytes cookie;
  // Everything poll_events has returned so far, including events raised during the handshake, so
  // counts over it are totals for the whole run.
  std::vector<Event> events;

  // Passing a ServerConfig makes the association wait for an INIT; client() passes nullptr there
  // and the association sends the INIT itself.
  static std::unique_ptr<Harness> server(TransportConfig config = {}, uint32_t max_payload = 1132) {
    auto h = std::make_unique<Harness>();
    h->a = std::make_unique<Association>(ServerConfig::make(config), std::make_shared<const TransportConfig>(config),
                                         max_payload, h->local_tag, loopback(1), loopback(2), h->now);
    return h;
  }

  static std::unique_ptr<Harness> client(TransportConfig config = {}, uint32_t max_payload = 1132) {
    auto h = std::make_unique<Harness>();
    h->a = std::make_unique<Association>(nullptr, std::make_shared<const TransportConfig>(config), max_payload,
                                         h->local_tag, loopback(1), loopback(2), h->now);
    return h;
  }

  // Delivers one datagram but collects no replies; call a transmit function for those. The bytes
  // must pass the first decoding stage, or the assertion fails here and the association sees
  // nothing. Such an assertion leaves this helper, not the calling test.
  void feed_raw(const Bytes& raw) {
    auto pd = PartialDecode::unmarshal(raw);
    ASSERT_TRUE(pd) << text_of(pd.error());
    a->handle_event(DatagramEvent{now, qs::transport::TransportContext{loopback(2), loopback(1), qs::transport::TransportProtocol::UDP, std::nullopt}, std::move(*pd)});
  }

  // Packets carry the association's own tag unless the caller gives another; an INIT needs tag 0.
  // The chunks are encoded and decoded again, so they take the path of real input.
  void feed(std::vector<Chunk> chunks, std::optional<uint32_t> tag = std::nullopt, uint16_t sport = 5000,
            uint16_t dport = 5000) {
    Packet p{sport, dport, tag.value_or(local_tag), std::move(chunks)};
    auto raw = p.marshal();
    ASSERT_TRUE(raw);
    feed_raw(*raw);
  }

  // Everything the association sends now, as raw datagrams.
  std::vector<Bytes> transmit_raw() {
    std::vector<Bytes> out;
    // Polls until nothing is left, all at the same instant, so data held back by a timer does not
    // appear. One transmit may carry several datagrams.
    while (auto t = a->poll_transmit(now)) {
      for (auto& d : t->datagrams) out.push_back(std::move(d));
    }
    return out;
  }

  // One call of poll_transmit, decoded.
  std::vector<Packet> transmit_once() {
    std::vector<Packet> out;
    if (auto t = a->poll_transmit(now)) {
      for (const auto& d : t->datagrams) {
        auto p = decode(d);
        EXPECT_TRUE(p) << "undecodable datagram";
        if (p) out.push_back(std::move(*p));
      }
    }
    return out;
  }

  // Drains like transmit_raw and decodes each datagram. One that cannot be decoded fails the test
  // and is dropped from the result, so use transmit_raw when a HEARTBEAT ACK is expected.
  std::vector<Packet> transmit() {
    std::vector<Packet> out;
    for (const auto& d : transmit_raw()) {
      auto p = decode(d);
      EXPECT_TRUE(p) << "undecodable datagram";
      if (p) out.push_back(std::move(*p));
    }
    return out;
  }

  std::vector<Event> poll_events() {
    std::vector<Event> out;
    while (auto e = a->poll()) out.push_back(std::move(*e));
    events.insert(events.end(), out.begin(), out.end());
    return out;
  }

  // Jumps the whole interval and then reports one timeout at the final time. Take smaller steps
  // when a test depends on what happens in between.
  void advance(std::chrono::milliseconds d) {
    now += d;
    a->handle_timeout(now);
  }

  // Announces peer_next_tsn as the initial TSN. Nothing in the harness advances that field, so a
  // test that sends data has to count TSNs itself.
  ChunkInit peer_init(bool ack = false) const {
    ChunkInit init;
    init.is_ack = ack;
    init.initiate_tag = peer_tag;
    init.advertised_receiver_window_credit = 1048576;
    init.num_outbound_streams = 1024;
    init.num_inbound_streams = 1024;
    init.initial_tsn = peer_next_tsn;
    init.set_supported_extensions();
    return init;
  }

  // Server side: INIT in, INIT ACK out, COOKIE ECHO in, COOKIE ACK out.
  void establish_server() {
    // The peer does not know the association's tag yet, so the INIT goes out with verification tag
    // 0.
    feed({peer_init()}, 0u);
    auto out = transmit();
    const auto* ack = first_chunk<ChunkInit>(out);
    ASSERT_NE(ack, nullptr);
    // ack points into out, so its fields must be read before out is assigned again below.
    my_initial_tsn = ack->initial_tsn;
    for (const auto& p : ack->params) {
      if (const auto* c = std::get_if<ParamStateCookie>(&p)) cookie = c->cookie;
    }
    feed({ChunkCookieEcho{cookie}});
    ASSERT_EQ(a->state(), AssociationState::Established);
    out = transmit();
    ASSERT_NE(first_chunk<ChunkCookieAck>(out), nullptr);
    poll_events();
  }

  // Client side: INIT out, INIT ACK in, COOKIE ECHO out, COOKIE ACK in.
  void establish_client() {
    auto out = transmit();
    const auto* init = first_chunk<ChunkInit>(out);
    ASSERT_NE(init, nullptr);
    my_initial_tsn = init->initial_tsn;
    ChunkInit ack = peer_init(true);
    cookie = Bytes::copy_from(std::string_view("cookie-cookie-cookie"));
    // The client only has to echo the cookie, so its content can be arbitrary text. It goes in
    // front of the parameters that peer_init already added.
    ack.params.insert(ack.params.begin(), ParamStateCookie{cookie});
    feed({ack});
    out = transmit();
    ASSERT_NE(first_chunk<ChunkCookieEcho>(out), nullptr);
    feed({ChunkCookieAck{}});
    ASSERT_EQ(a->state(), AssociationState::Established);
    poll_events();
  }

  // Builds a chunk without sending it; by default it is a complete ordered message in one
  // fragment. Payload byte i is the low byte of tsn + i, so TSN 5000 starts 136, 137, 138, and
  // chunks with neighbouring TSNs differ.
  ChunkPayloadData data(uint32_t tsn, uint16_t stream, uint16_t ssn, size_t len, bool b = true, bool e = true,
                        bool unordered = false) const {
    ChunkPayloadData d;
    d.tsn = tsn;
    d.stream_identifier = stream;
    d.stream_sequence_number = ssn;
    d.beginning_fragment = b;
    d.ending_fragment = e;
    d.unordered = unordered;
    d.payload_type = PayloadProtocolIdentifier::Binary;
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = uint8_t(tsn + i);
    d.user_data = Bytes::from_vector(std::move(v));
    return d;
  }

  // Gap blocks are offsets from cum, not TSNs: with cum 100, a block {2, 3} reports 102 and 103 as
  // received.
  ChunkSelectiveAck sack(uint32_t cum, std::vector<GapAckBlock> gaps = {}, uint32_t a_rwnd = 1048576) const {
    ChunkSelectiveAck s;
    s.cumulative_tsn_ack = cum;
    s.advertised_receiver_window_credit = a_rwnd;
    s.gap_ack_blocks = std::move(gaps);
    return s;
  }
};

template <class E>
size_t count_events(const std::vector<Event>& events) {
  size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<E>(e);
  return n;
}

// Stream events are a variant nested inside Event, so two levels are unpacked here; count_events
// sees just the outer one.
template <class E>
size_t count_stream_events(const std::vector<Event>& events) {
  size_t n = 0;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<StreamEvent>(&e)) n += std::holds_alternative<E>(*s);
  }
  return n;
}

// Gives the reason from the first close event for this stream, so a later one for the same id is
// not seen. StreamClosed is an alternative of Event itself.
inline std::optional<AssociationError> closed_reason(const std::vector<Event>& events, uint16_t id) {
  for (const auto& e : events) {
    if (const auto* c = std::get_if<event::StreamClosed>(&e); c && c->id == id) return c->reason;
  }
  return std::nullopt;
}

}  // namespace qs::sctp::testing
