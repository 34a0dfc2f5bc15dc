// End-to-end behaviour of two associations over the simulated link.
#include <gtest/gtest.h>

#include <set>

#include "sim.h"
#include "harness.h"
#include "test_util.h"

namespace qs::sctp {
namespace {
using sim::LinkConfig;
using sim::Simulator;
using std::chrono::milliseconds;
using std::chrono::seconds;
using A = AssociationInternals;

Bytes message(uint32_t seq, size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = uint8_t(seq * 7 + i);
  if (size >= 4) {
    v[0] = uint8_t(seq >> 24);
    v[1] = uint8_t(seq >> 16);
    v[2] = uint8_t(seq >> 8);
    v[3] = uint8_t(seq);
  }
  return Bytes::from_vector(std::move(v));
}

uint32_t seq_of(const Bytes& b) { return b.be32(0); }

bool both_connected(Simulator& s) {
  return s.client().association && s.server().association && s.client().connected() && s.server().connected();
}

int count_if_connected(Simulator& s) {
  int n = 0;
  for (auto* p : {&s.client(), &s.server()}) {
    for (const auto& e : p->events) n += std::holds_alternative<event::Connected>(e);
  }
  return n;
}

TEST(AssociationSim, HandshakeOverACleanLink) {
  Simulator s(LinkConfig{}, 1);
  ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(5)));
  EXPECT_EQ(s.client().a().state(), AssociationState::Established);
  EXPECT_EQ(s.server().a().state(), AssociationState::Established);
  EXPECT_EQ(s.client().a().side(), Side::Client);
  EXPECT_EQ(s.server().a().side(), Side::Server);
  EXPECT_TRUE(A::use_forward_tsn(s.client().a()));
  EXPECT_TRUE(A::use_forward_tsn(s.server().a()));
  // The COOKIE ECHO's round trip (10 ms each way) is the client's first RTT
  // sample: the RTO leaves its 3 s initial value for the 1 s floor.
  EXPECT_EQ(A::srtt(s.client().a()), 20u);
  EXPECT_EQ(A::rto(s.client().a()), kRtoMinMs);
}

TEST(AssociationSim, MessagesBothWaysOnSeveralStreams) {
  Simulator s(LinkConfig{}, 2);
  ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(5)));
  auto c1 = s.client().a().open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(c1);
  ASSERT_TRUE(c1->write_chunk_with_ppi(message(1, 100), PayloadProtocolIdentifier::Binary));
  ASSERT_TRUE(c1->write_chunk_with_ppi(message(2, 5000), PayloadProtocolIdentifier::Binary));
  s.run_until([&] { return s.server().received.size() == 2; }, seconds(5));
  ASSERT_EQ(s.server().received.size(), 2u);
  EXPECT_EQ(s.server().received[0].data, message(1, 100));
  EXPECT_EQ(s.server().received[1].data, message(2, 5000));
  auto back = s.server().a().stream(1);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->write_chunk_with_ppi(message(3, 10), PayloadProtocolIdentifier::String));
  s.run_until([&] { return s.client().received.size() == 1; }, seconds(5));
  ASSERT_EQ(s.client().received.size(), 1u);
  EXPECT_EQ(s.client().received[0].ppi, PayloadProtocolIdentifier::String);
}

}  // namespace
}  // namespace qs::sctp

namespace qs::sctp {
namespace {

struct StreamSpec {
  uint16_t id;
  bool unordered;
  ReliabilityType type;
  uint32_t value;
  bool reliable() const { return type == ReliabilityType::Reliable; }
};

const StreamSpec kSpecs[] = {
    {1, false, ReliabilityType::Reliable, 0},
    {2, true, ReliabilityType::Reliable, 0},
    {3, false, ReliabilityType::Rexmit, 0},
    {4, true, ReliabilityType::Rexmit, 1},
    {5, true, ReliabilityType::Timed, 300},
};

Stream ensure_stream(Association& a, const StreamSpec& spec) {
  auto s = a.open_stream(spec.id, PayloadProtocolIdentifier::Binary);
  if (!s) s = a.stream(spec.id);
  EXPECT_TRUE(s);
  EXPECT_TRUE(s->set_reliability_params(spec.unordered, spec.type, spec.value));
  return *s;
}

struct Sent {
  uint16_t stream;
  uint32_t seq;
  size_t size;
};

// Checks what `to` received from `sent`: reliable messages exactly once (in
// order on ordered streams), others at most once (in order on ordered ones).
void check_delivery(const std::vector<Sent>& sent, const sim::Peer& to) {
  std::map<uint16_t, std::vector<uint32_t>> sent_by_stream, got_by_stream;
  std::map<uint32_t, size_t> size_of;
  for (const auto& m : sent) {
    sent_by_stream[m.stream].push_back(m.seq);
    size_of[m.seq] = m.size;
  }
  for (const auto& r : to.received) {
    ASSERT_GE(r.data.size(), 4u);
    uint32_t seq = seq_of(r.data);
    ASSERT_TRUE(size_of.count(seq)) << "unknown message " << seq;
    EXPECT_EQ(r.data, message(seq, size_of[seq])) << "corrupted message " << seq;
    got_by_stream[r.stream].push_back(seq);
  }
  for (const auto& spec : kSpecs) {
    const auto& s = sent_by_stream[spec.id];
    const auto& g = got_by_stream[spec.id];
    std::set<uint32_t> unique(g.begin(), g.end());
    EXPECT_EQ(unique.size(), g.size()) << "duplicate delivery on stream " << spec.id;
    if (spec.reliable()) {
      if (spec.unordered) {
        EXPECT_EQ(unique, std::set<uint32_t>(s.begin(), s.end())) << "stream " << spec.id;
      } else {
        EXPECT_EQ(g, s) << "stream " << spec.id;
      }
    } else if (!spec.unordered) {
      EXPECT_TRUE(std::is_sorted(g.begin(), g.end())) << "reordered on stream " << spec.id;
    }
  }
}

struct Workload {
  LinkConfig link;
  uint64_t seed;
  int rounds;
};

void run_workload(const Workload& w) {
  Simulator s(w.link, w.seed);
  ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(120)));
  std::vector<Stream> cs, ss;
  for (const auto& spec : kSpecs) {
    cs.push_back(ensure_stream(s.client().a(), spec));
    ss.push_back(ensure_stream(s.server().a(), spec));
  }
  std::mt19937 rng(uint32_t(w.seed));
  std::vector<Sent> to_server, to_client;
  uint32_t next_seq = 1;
  const size_t sizes[] = {4, 20, 300, 1132, 1133, 3000, 9000};
  for (int round = 0; round < w.rounds; ++round) {
    int n = int(rng() % 6);
    for (int i = 0; i < n; ++i) {
      size_t k = rng() % std::size(kSpecs);
      size_t size = sizes[rng() % std::size(sizes)];
      uint32_t seq = next_seq++;
      bool from_client = rng() % 2 == 0;
      auto& streams = from_client ? cs : ss;
      auto handle = (from_client ? s.client() : s.server()).a().stream(kSpecs[k].id);
      ASSERT_TRUE(handle);
      auto written = handle->write_chunk_with_ppi(message(seq, size), PayloadProtocolIdentifier::Binary);
      ASSERT_TRUE(written) << text_of(written.error());
      (from_client ? to_server : to_client).push_back(Sent{kSpecs[k].id, seq, size});
      (void)streams;
    }
    s.run_for(milliseconds(rng() % 40));
  }
  auto reliable_count = [](const std::vector<Sent>& v) {
    size_t n = 0;
    for (const auto& m : v) n += (m.stream == 1 || m.stream == 2);
    return n;
  };
  auto reliable_received = [](const sim::Peer& p) {
    size_t n = 0;
    for (const auto& r : p.received) n += (r.stream == 1 || r.stream == 2);
    return n;
  };
  bool done = s.run_until(
      [&] {
        return reliable_received(s.server()) >= reliable_count(to_server) &&
               reliable_received(s.client()) >= reliable_count(to_client) &&
               s.client().a().bytes_in_flight() == 0 && s.server().a().bytes_in_flight() == 0 &&
               s.client().a().pending_bytes() == 0 && s.server().a().pending_bytes() == 0;
      },
      seconds(600));
  EXPECT_TRUE(done) << "seed " << w.seed << ": not everything arrived";
  check_delivery(to_server, s.server());
  check_delivery(to_client, s.client());
  EXPECT_EQ(s.client().a().state(), AssociationState::Established);
  EXPECT_EQ(s.server().a().state(), AssociationState::Established);
}

TEST(AssociationSim, EveryReliableMessageArrivesExactlyOnceAndInOrder) {
  LinkConfig clean;
  LinkConfig lossy;
  lossy.loss = 0.05;
  LinkConfig rough;
  rough.loss = 0.1;
  rough.duplicate = 0.05;
  rough.reorder = 0.1;
  rough.jitter = milliseconds(20);
  LinkConfig slow;
  slow.loss = 0.02;
  slow.delay = milliseconds(150);
  slow.jitter = milliseconds(50);
  slow.reorder = 0.05;
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    for (const auto* link : {&clean, &lossy, &rough, &slow}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " loss " << link->loss);
      run_workload(Workload{*link, seed, 150});
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qs::sctp

namespace qs::sctp {
namespace {

TEST(AssociationSim, HandshakeSurvivesLossInBothDirections) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    LinkConfig link;
    link.loss = 0.4;
    Simulator s(link, seed);
    ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(400))) << seed;
    EXPECT_EQ(count_if_connected(s), 2);
  }
}

// Losses in bursts take several datagrams of the handshake in a row (an INIT
// and its retransmission, a COOKIE ECHO and the COOKIE ACK): the
// retransmission timers, with their back-off, still bring both sides up, and
// the first message then arrives.
TEST(AssociationSim, HandshakeUnderBursts) {
  struct Pattern {
    const char* name;
    LinkConfig link;
  };
  LinkConfig fixed;
  fixed.loss = 0.1;
  fixed.burst = 3;
  LinkConfig gilbert_elliott;
  gilbert_elliott.loss = 0.2;
  gilbert_elliott.mean_burst = 3;
  for (const Pattern& p : {Pattern{"bursts of 3", fixed}, Pattern{"Gilbert-Elliott, mean 3", gilbert_elliott}}) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(::testing::Message() << p.name << ", seed " << seed);
      Simulator s(p.link, seed);
      ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(400)));
      EXPECT_EQ(count_if_connected(s), 2);
      auto stream = s.client().a().open_stream(1, PayloadProtocolIdentifier::Binary);
      ASSERT_TRUE(stream);
      ASSERT_TRUE(stream->write_chunk_with_ppi(message(1, 100), PayloadProtocolIdentifier::Binary));
      ASSERT_TRUE(s.run_until([&] { return !s.server().received.empty(); }, seconds(400)));
      EXPECT_EQ(seq_of(s.server().received.front().data), 1u);
    }
  }
}

TEST(AssociationSim, HandshakeGivesUpWhenTheServerNeverAnswers) {
  Simulator s(LinkConfig{}, 3);
  s.to_client().blackhole = true;  // no INIT ACK ever comes back
  Instant start = s.now();
  bool failed = false;
  s.run_until(
      [&] {
        for (const auto& e : s.client().events) failed |= std::holds_alternative<event::HandshakeFailed>(e);
        return failed;
      },
      seconds(1000));
  EXPECT_TRUE(failed);
  EXPECT_EQ(s.now() - start, seconds(333));
  EXPECT_EQ(s.to_server().sent, 9u);  // the INIT and eight retransmissions
}

TEST(AssociationSim, CookieEchoLossIsRecovered) {
  Simulator s(LinkConfig{}, 4);
  int echoes = 0;
  s.to_server().filter = [&](const Bytes& d) {
    auto p = testing::decode(d);
    if (p && !p->chunks.empty() && std::holds_alternative<ChunkCookieEcho>(p->chunks[0])) return ++echoes > 2;
    return true;
  };
  ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(30)));
  EXPECT_EQ(echoes, 3);
  // A COOKIE ACK may answer any of the echoes: no RTT sample from it.
  EXPECT_EQ(A::srtt(s.client().a()), 0u);
  EXPECT_EQ(A::rto(s.client().a()), kRtoInitialMs);
}

TEST(AssociationSim, PartialReliabilitySkipsLostMessagesAndKeepsGoing) {
  LinkConfig link;
  link.loss = 0.2;
  Simulator s(link, 5);
  ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(60)));
  auto motion = ensure_stream(s.client().a(), {3, true, ReliabilityType::Rexmit, 0});
  auto control = ensure_stream(s.client().a(), {1, false, ReliabilityType::Reliable, 0});
  for (uint32_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(motion.write_chunk_with_ppi(message(1000 + i, 40), PayloadProtocolIdentifier::Binary));
    if (i % 30 == 0) {
      ASSERT_TRUE(control.write_chunk_with_ppi(message(i, 100), PayloadProtocolIdentifier::Binary));
    }
    s.run_for(milliseconds(5));
  }
  ASSERT_TRUE(s.run_until([&] { return s.client().a().bytes_in_flight() == 0; }, seconds(120)));
  size_t motion_got = 0, control_got = 0;
  std::set<uint32_t> seen;
  for (const auto& r : s.server().received) {
    EXPECT_TRUE(seen.insert(seq_of(r.data)).second);
    (r.stream == 3 ? motion_got : control_got)++;
  }
  EXPECT_EQ(control_got, 10u);
  EXPECT_LT(motion_got, 300u);
  EXPECT_GT(motion_got, 150u);
  // The cumulative point moved past every abandoned chunk.
  EXPECT_EQ(A::peer_last_tsn(s.server().a()), A::my_next_tsn(s.client().a()) - 1);
}

TEST(AssociationSim, StreamResetFromEitherSide) {
  for (bool client_closes : {true, false}) {
    Simulator s(LinkConfig{}, 6);
    ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(5)));
    auto c = ensure_stream(s.client().a(), {1, false, ReliabilityType::Reliable, 0});
    ASSERT_TRUE(c.write_chunk_with_ppi(message(1, 50), PayloadProtocolIdentifier::Binary));
    ASSERT_TRUE(s.run_until([&] { return s.server().received.size() == 1; }, seconds(5)));
    sim::Peer& closer = client_closes ? s.client() : s.server();
    auto stream = closer.a().stream(1);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_chunk_with_ppi(message(2, 50), PayloadProtocolIdentifier::Binary));
    ASSERT_TRUE(stream->close());
    ASSERT_TRUE(s.run_until([&] { return s.client().closed_stream(1) && s.server().closed_stream(1); }, seconds(10)))
        << client_closes;
    // The message written before the close arrived first.
    sim::Peer& other = client_closes ? s.server() : s.client();
    ASSERT_FALSE(other.received.empty());
    EXPECT_EQ(seq_of(other.received.back().data), 2u);
    EXPECT_EQ(A::stream_count(s.client().a()), 0u);
    EXPECT_EQ(A::stream_count(s.server().a()), 0u);
    // The identifier can be used again.
    EXPECT_TRUE(s.client().a().open_stream(1, PayloadProtocolIdentifier::Binary));
  }
}

TEST(AssociationSim, GracefulShutdownDeliversEverything) {
  LinkConfig link;
  link.loss = 0.1;
  Simulator s(link, 7);
  ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(60)));
  auto c = ensure_stream(s.client().a(), {1, false, ReliabilityType::Reliable, 0});
  for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(c.write_chunk_with_ppi(message(i, 2000), PayloadProtocolIdentifier::Binary));
  ASSERT_TRUE(s.client().a().shutdown());
  ASSERT_TRUE(s.run_until(
      [&] {
        return s.client().a().state() == AssociationState::Closed &&
               s.server().a().state() == AssociationState::Closed;
      },
      seconds(300)));
  ASSERT_EQ(s.server().received.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(seq_of(s.server().received[i].data), i);
}

TEST(AssociationSim, FastRecoveryRepairsASingleLossWithoutATimeout) {
  Simulator s(LinkConfig{}, 8);
  ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(5)));
  auto c = ensure_stream(s.client().a(), {1, false, ReliabilityType::Reliable, 0});
  int data_packets = 0;
  s.to_server().filter = [&](const Bytes& d) {
    auto p = testing::decode(d);
    bool data = p && !p->chunks.empty() && std::holds_alternative<ChunkPayloadData>(p->chunks[0]);
    return !(data && ++data_packets == 2);
  };
  for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(c.write_chunk_with_ppi(message(i, 1000), PayloadProtocolIdentifier::Binary));
  ASSERT_TRUE(s.run_until([&] { return s.server().received.size() == 20; }, seconds(10)));
  EXPECT_EQ(A::n_fast_retrans(s.client().a()), 1u);
  EXPECT_EQ(A::n_t3_timeouts(s.client().a()), 0u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(seq_of(s.server().received[i].data), i);
}

// A lost tail, as an input event and its acknowledgement travel: the last
// packet of a message with nothing queued behind it asks for an immediate
// SACK (the I bit), and the loss probe is timed from its sending by the
// smoothed RTT, so that its loss (or the loss of its SACK) is repaired
// within two round trips and 10 ms, not after the peer's delayed SACK. A
// packet lost with fewer than three behind it gets too few missing reports
// to be fast-retransmitted: it counts as lost a reorder window (a quarter of
// the smoothed RTT) after the SACK for the packets sent with it, and goes out
// again then, before the loss probe.
TEST(AssociationSim, LostTailIsRepairedWithinTwoRoundTrips) {
  struct Case {
    const char* name;
    size_t size;      // of the message whose tail is lost
    int lost_packet;  // its DATA packet that is lost (from 1); 0: its first SACK is lost instead
    bool by_reorder_deadline = false;  // repaired before any loss probe
  };
  constexpr milliseconds kRoundTrip{20};  // the link's delay is 10 ms each way
  for (const Case& c : {Case{"one packet", 100, 1}, Case{"last of three packets", 3000, 3},
                        Case{"the SACK of one packet", 100, 0}, Case{"first of three packets", 3000, 1, true},
                        Case{"second of three packets", 3000, 2, true}}) {
    SCOPED_TRACE(c.name);
    Simulator s(LinkConfig{}, 3);
    ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(5)));
    auto stream = ensure_stream(s.client().a(), {1, false, ReliabilityType::Reliable, 0});
    // A few messages one at a time, as keys pressed, for the RTT to settle.
    for (uint32_t i = 0; i < 8; ++i) {
      ASSERT_TRUE(stream.write_chunk_with_ppi(message(i, 100), PayloadProtocolIdentifier::Binary));
      ASSERT_TRUE(s.run_until([&] { return s.server().received.size() == i + 1; }, seconds(5)));
      s.run_for(milliseconds(300));
    }
    ASSERT_LE(s.client().a().rtt_ms(), uint64_t(kRoundTrip.count()));
    int data_packets = 0, sacks = 0;
    s.to_server().filter = [&](const Bytes& d) {
      auto p = testing::decode(d);
      bool data = p && !p->chunks.empty() && std::holds_alternative<ChunkPayloadData>(p->chunks[0]);
      return !(data && ++data_packets == c.lost_packet);
    };
    s.to_client().filter = [&](const Bytes& d) {
      auto p = testing::decode(d);
      bool sack = p && !p->chunks.empty() && std::holds_alternative<ChunkSelectiveAck>(p->chunks[0]);
      return !(sack && ++sacks == 1 && c.lost_packet == 0);
    };
    const Instant sent = s.now();
    ASSERT_TRUE(stream.write_chunk_with_ppi(message(8, c.size), PayloadProtocolIdentifier::Binary));
    ASSERT_TRUE(s.run_until([&] { return s.server().received.size() == 9; }, seconds(5)));
    const Instant delivered = s.now();
    ASSERT_TRUE(s.run_until([&] { return *stream.buffered_amount() == 0; }, seconds(5)));
    EXPECT_LE(s.now() - sent, 2 * kRoundTrip + milliseconds(10));
    EXPECT_EQ(A::n_t3_timeouts(s.client().a()), 0u);
    if (c.by_reorder_deadline) {
      // The SACK a round trip after sending, the window, the one-way trip.
      EXPECT_LE(delivered - sent, kRoundTrip + kRoundTrip / 4 + kRoundTrip / 2);
      EXPECT_EQ(A::n_lost_by_time(s.client().a()), 1u);
      EXPECT_EQ(A::n_fast_retrans(s.client().a()), 1u);
      EXPECT_EQ(A::n_loss_probes(s.client().a()), 0u);
    } else {
      EXPECT_GE(A::n_loss_probes(s.client().a()), 1u);
    }
    EXPECT_EQ(seq_of(s.server().received.back().data), 8u);
  }
}

TEST(AssociationSim, ZeroWindowProbeAndFullReceiveBuffer) {
  TransportConfig small;
  small.max_receive_buffer_size = 8000;
  Simulator s(LinkConfig{}, 9, TransportConfig{}, small);
  ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(5)));
  s.server().auto_read = false;
  auto c = ensure_stream(s.client().a(), {1, false, ReliabilityType::Reliable, 0});
  for (uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(c.write_chunk_with_ppi(message(i, 1000), PayloadProtocolIdentifier::Binary));
  s.run_for(seconds(30));
  // The receiver holds about one buffer's worth; the sender keeps probing.
  EXPECT_EQ(A::receive_window(s.server().a()), 0u);
  EXPECT_LE(A::received_bytes(s.server().a()), 9000u);
  EXPECT_GT(s.client().a().pending_bytes(), 0u);
  EXPECT_EQ(s.client().a().state(), AssociationState::Established);
  // Reading reopens the window and everything arrives, once and in order.
  s.server().auto_read = true;
  s.server().read_stream(1);
  ASSERT_TRUE(s.run_until(
      [&] {
        s.server().read_stream(1);
        return s.server().received.size() == 40;
      },
      seconds(120)));
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(seq_of(s.server().received[i].data), i);
}

// A packet that is all there is in flight while more waits behind it asks
// for an immediate SACK: the peer would hold the SACK of a lone in-order
// packet for the delayed-ack interval, and nothing more goes until it comes.
// So with a closed window and nothing in flight (the zero-window probe; the
// window update that would have reopened it may have been lost), and with a
// congestion window of one packet (as after a retransmission timeout).
TEST(AssociationSim, LonePacketInFlightIsAnsweredAtOnce) {
  constexpr milliseconds kRoundTrip{20};  // the link's delay is 10 ms each way
  struct Case {
    const char* name;
    void (*shrink)(Association&);
    uint32_t messages;  // written at once, one packet each
  };
  for (const Case& k : {Case{"closed window", [](Association& a) { A::set_rwnd(a, 0); }, 2},
                        Case{"one-packet congestion window", [](Association& a) { A::set_cwnd(a, A::mtu(a)); }, 3}}) {
    SCOPED_TRACE(k.name);
    Simulator s(LinkConfig{}, 11);
    ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(5)));
    auto c = ensure_stream(s.client().a(), {1, false, ReliabilityType::Reliable, 0});
    ASSERT_TRUE(c.write_chunk_with_ppi(message(0, 1000), PayloadProtocolIdentifier::Binary));
    ASSERT_TRUE(s.run_until([&] { return s.server().received.size() == 1 && *c.buffered_amount() == 0; }, seconds(5)));
    s.run_for(milliseconds(300));
    k.shrink(s.client().a());
    const uint64_t ack_timeouts = A::n_ack_timeouts(s.server().a());
    const Instant sent = s.now();
    for (uint32_t i = 1; i <= k.messages; ++i) {
      ASSERT_TRUE(c.write_chunk_with_ppi(message(i, 1000), PayloadProtocolIdentifier::Binary));
    }
    ASSERT_TRUE(s.run_until([&] { return s.server().received.size() == k.messages + 1; }, seconds(5)));
    EXPECT_LE(s.now() - sent, 2 * kRoundTrip);
    EXPECT_EQ(A::n_ack_timeouts(s.server().a()), ack_timeouts);
  }
}

TEST(AssociationSim, ServerCanBeTheOneThatConnectsToo) {
  // The roles of the two programs are fixed by DTLS; either may be the client.
  Simulator s(LinkConfig{}, 10);
  ASSERT_TRUE(s.run_until([&] { return both_connected(s); }, seconds(5)));
  auto from_server = ensure_stream(s.server().a(), {2, false, ReliabilityType::Reliable, 0});
  ASSERT_TRUE(from_server.write_chunk_with_ppi(message(5, 10), PayloadProtocolIdentifier::String));
  ASSERT_TRUE(s.run_until([&] { return s.client().received.size() == 1; }, seconds(5)));
  EXPECT_EQ(s.client().a().accept_stream(), 2);
}

}  // namespace
}  // namespace qs::sctp
