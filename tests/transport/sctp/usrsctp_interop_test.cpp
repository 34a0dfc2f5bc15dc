// Our association against usrsctp, in memory, on a virtual clock that drives
// both stacks' timers.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

#include "harness.h"
#include "transport/sctp/endpoint.h"
#include "usrsctp_peer.h"

namespace qs::sctp {
namespace {
using namespace testing;
using A = AssociationInternals;
using PPI = PayloadProtocolIdentifier;

// Joins our endpoint and a usrsctp peer through two queues. usrsctp's output callback fills
// `to_ours_`, pump() fills `to_theirs_`, and step() empties both before time moves on. Nothing
// travels outside step(), so a test can install its drop functions after construction and still
// catch the first packets.
class Interop {
 public:
  // `we_accept`: our endpoint has a server configuration and waits for
  // usrsctp's INIT; otherwise we connect too (both sides send INIT, as two
  // WebRTC peers do).
  explicit Interop(bool we_accept, TransportConfig config = {})
      : theirs_([this](const Bytes& d) { to_ours_.push_back(d); }) {
    std::shared_ptr<const ServerConfig> server = we_accept ? ServerConfig::make(config) : nullptr;
    endpoint_ = std::make_unique<Endpoint>(loopback(5000), qs::transport::TransportProtocol::UDP, nullptr, server);
    if (!we_accept) {
      auto c = endpoint_->connect(now, std::make_shared<const TransportConfig>(config), loopback(5001));
      handle_ = c->handle;
      ours = std::move(c->association);
    }
    // usrsctp starts in both modes. Its first packet goes through the callback into `to_ours_` and
    // waits there for the first step.
    theirs_.connect();
  }

  UsrsctpPeer& theirs() { return theirs_; }

  // Moves datagrams both ways and lets time pass in 10 ms steps.
  void step() {
    pump();
    // Answers are exchanged until both queues are empty, with the clock standing still. The link
    // has no latency, so several round trips can fit in one step.
    while (!to_ours_.empty() || !to_theirs_.empty()) {
      while (!to_ours_.empty()) {
        Bytes d = std::move(to_ours_.front());
        to_ours_.pop_front();
        // Dropped on arrival: usrsctp's INIT leaves before a test can set this.
        if (drop_to_ours && drop_to_ours(d)) continue;
        deliver_to_ours(d);
      }
      pump();
      while (!to_theirs_.empty()) {
        Bytes d = std::move(to_theirs_.front());
        to_theirs_.pop_front();
        theirs_.input(d);
      }
      pump();
    }
    // Both clocks must advance by the same amount, or one stack's retransmission timers would run
    // ahead of the other's. Our timer is looked at once per step, so it can fire up to 10 ms late.
    now += milliseconds(10);
    UsrsctpPeer::advance_timers(10);
    if (ours) {
      auto t = ours->poll_timeout();
      if (t && *t <= now) ours->handle_timeout(now);
    }
    pump();
  }

  // The condition is tested before the limit, so one that already holds returns without a step.
  // The clock can pass the limit by at most one 10 ms step.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    Instant end = now + limit;
    while (!done()) {
      if (now > end) return false;
      step();
    }
    return true;
  }

  void read_all() {
    if (!ours) return;
    // Any readable stream triggers a scan of identifiers 0 to 15. A test that receives on a higher
    // stream must raise this bound, or its messages never reach `received`.
    for (uint16_t id = 0; id < 16; ++id) {
      auto s = ours->stream(id);
      if (!s) continue;
      while (true) {
        auto m = s->read_sctp();
        if (!m || !m->has_value()) break;
        received.push_back({id, (*m)->ppi, *(*m)->to_payload(SIZE_MAX)});
      }
    }
  }

  // Requires exactly one Connected event, so a second one turns this false again and a test
  // waiting on it runs into its limit.
  bool ours_connected() const { return count_events<event::Connected>(events) == 1; }

  Instant now = Instant{} + std::chrono::hours(1);
  std::unique_ptr<Association> ours;
  std::vector<Event> events;
  struct Got {
    uint16_t stream;
    PPI ppi;
    Bytes data;
  };
  std::vector<Got> received;
  // Returning true drops the datagram, the reverse of `Link::filter` in the simulator. This one is
  // asked when step() takes the datagram off the queue, the other before the datagram is queued.
  std::function<bool(const Bytes&)> drop_to_ours;
  std::function<bool(const Bytes&)> drop_to_theirs;

 private:
  // The first association the endpoint offers is kept and further ones are discarded. Events are
  // passed on only when their handle belongs to the kept one.
  void deliver_to_ours(const Bytes& d) {
    auto routed = endpoint_->handle(now, loopback(5001), std::nullopt, d);
    if (!routed) return;
    if (routed->association) {
      if (!ours) {
        ours = std::move(routed->association);
        handle_ = routed->handle;
      }
    } else if (routed->event && ours && routed->handle == handle_) {
      ours->handle_event(std::move(*routed->event));
    }
  }

  // Events are drained before datagrams are collected, so whatever reading the streams makes the
  // association send can leave in the same pump.
  void pump() {
    if (!ours) return;
    while (auto e = ours->poll()) {
      // `se` points into the event, so it must be used before the move below.
      if (const auto* se = std::get_if<StreamEvent>(&*e); se && std::holds_alternative<stream_event::DataReady>(*se)) {
        read_all();
      }
      events.push_back(std::move(*e));
    }
    while (auto t = ours->poll_transmit(now)) {
      for (auto& d : t->datagrams) {
        if (drop_to_theirs && drop_to_theirs(d)) continue;
        to_theirs_.push_back(std::move(d));
      }
    }
  }

  // The queues are declared before `theirs_` and so are destroyed after it. usrsctp can still send
  // while it closes, and its callback then needs a live `to_ours_`.
  std::deque<Bytes> to_ours_, to_theirs_;
  UsrsctpPeer theirs_;
  std::unique_ptr<Endpoint> endpoint_;
  AssociationHandle handle_ = 0;
};

// Neighbouring bytes differ by 13 modulo 256 and the seed sets the first one: seed 9 gives 9, 22,
// 35. Messages with different seeds therefore differ from their first byte, which shows mixed-up
// or misplaced fragments.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
  return v;
}

// The SCTP common header takes 12 bytes, so byte 12 is the first chunk's type. A packet that
// carries DATA behind another chunk is not recognised.
bool is_data_packet(const Bytes& d) {
  return d.size() > 12 && d[12] == chunk_code::kPayloadData;
}

// The parameter is `we_accept`: true has our endpoint wait for usrsctp's INIT, false has both
// sides send one.
class UsrsctpInterop : public ::testing::TestWithParam<bool> {};

TEST_P(UsrsctpInterop, HandshakeAndMessagesOnSeveralStreamsBothWays) {
  Interop i(GetParam());
  ASSERT_TRUE(i.run_until([&] { return i.ours_connected() && i.theirs().connected(); }, seconds(10)));
  EXPECT_TRUE(A::use_forward_tsn(*i.ours));

  // Ours to theirs: several streams, small and fragmented messages.
  std::vector<std::pair<uint16_t, size_t>> plan = {{0, 10}, {1, 1200}, {2, 5000}, {1, 1}, {3, 30000}, {0, 64}};
  for (size_t k = 0; k < plan.size(); ++k) {
    // Streams 0 and 1 occur twice in the plan, so an open stream is looked up first and opened
    // only when it is absent.
    auto s = i.ours->stream(plan[k].first);
    if (!s) s = i.ours->open_stream(plan[k].first, PPI::Binary);
    // The index is the seed, so each planned message has its own content and can be found whatever
    // the arrival order.
    auto bytes = pattern(plan[k].second, uint8_t(k));
    ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::copy_from(bytes.data(), bytes.size()), PPI::Binary));
  }
  ASSERT_TRUE(i.run_until([&] { return i.theirs().received.size() == plan.size(); }, seconds(10)));
  for (size_t k = 0; k < plan.size(); ++k) {
    // Per stream in order; across streams the order may differ.
    bool found = false;
    for (const auto& m : i.theirs().received) {
      if (m.stream == plan[k].first && m.data == pattern(plan[k].second, uint8_t(k))) found = true;
    }
    EXPECT_TRUE(found) << k;
    // 53 is the WebRTC identifier for binary data, as 51 below is for strings; usrsctp reports the
    // plain number where our side has the enum.
    EXPECT_EQ(i.theirs().received[k].ppid, 53u);
  }

  // Theirs to ours.
  for (uint16_t id : {4, 5}) {
    // Length and seed both come from the stream identifier, so the check below can rebuild the
    // expected bytes from the received stream number: stream 4 carries 3004 bytes.
    auto bytes = pattern(3000 + id, uint8_t(id));
    ASSERT_TRUE(i.theirs().send(id, 51, bytes.data(), bytes.size()));
  }
  auto unordered = pattern(100, 9);
  ASSERT_TRUE(i.theirs().send(6, 53, unordered.data(), unordered.size(), true));
  ASSERT_TRUE(i.run_until([&] { return i.received.size() == 3; }, seconds(10)));
  for (const auto& m : i.received) {
    if (m.stream == 6) {
      EXPECT_EQ(m.data.to_vector(), unordered);
    } else {
      EXPECT_EQ(m.ppi, PPI::String);
      EXPECT_EQ(m.data.to_vector(), pattern(3000 + m.stream, uint8_t(m.stream)));
    }
  }
  EXPECT_EQ(i.ours->state(), AssociationState::Established);
  EXPECT_FALSE(i.theirs().closed());
}

TEST_P(UsrsctpInterop, StreamResetFromEitherSide) {
  Interop i(GetParam());
  ASSERT_TRUE(i.run_until([&] { return i.ours_connected() && i.theirs().connected(); }, seconds(10)));
  auto s = i.ours->open_stream(1, PPI::Binary);
  ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::copy_from(std::string_view("x")), PPI::Binary));
  ASSERT_TRUE(i.run_until([&] { return i.theirs().received.size() == 1; }, seconds(5)));

  // We close: usrsctp sees its incoming side reset and, as a data channel
  // does, resets its outgoing side in turn.
  ASSERT_TRUE(s->close());
  ASSERT_TRUE(i.run_until([&] { return !i.theirs().incoming_resets.empty(); }, seconds(5)));
  EXPECT_EQ(i.theirs().incoming_resets[0], 1);
  ASSERT_TRUE(i.theirs().reset_outgoing(1));
  // Our stream counts as closed only after usrsctp has reset its own direction too. The reason is
  // then ResetByPeer, although we closed first.
  ASSERT_TRUE(i.run_until([&] { return closed_reason(i.events, 1).has_value(); }, seconds(5)));
  EXPECT_EQ(closed_reason(i.events, 1)->kind, AssociationError::Kind::ResetByPeer);
  EXPECT_FALSE(i.ours->stream(1));

  // They close stream 2 after using it: we reset ours in reply.
  auto msg = pattern(10, 1);
  ASSERT_TRUE(i.theirs().send(2, 53, msg.data(), msg.size()));
  ASSERT_TRUE(i.run_until([&] { return i.received.size() == 1; }, seconds(5)));
  ASSERT_TRUE(i.theirs().reset_outgoing(2));
  // Waits for both halves: our event that the stream closed, and our answering reset at usrsctp,
  // which must have been seen exactly once.
  ASSERT_TRUE(i.run_until(
      [&] {
        return closed_reason(i.events, 2).has_value() &&
               std::count(i.theirs().incoming_resets.begin(), i.theirs().incoming_resets.end(), 2) == 1;
      },
      seconds(5)));
  EXPECT_EQ(i.ours->state(), AssociationState::Established);
  EXPECT_FALSE(i.theirs().closed());

  // Both can use the identifiers again.
  auto again = i.ours->open_stream(1, PPI::Binary);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->write_chunk_with_ppi(Bytes::copy_from(std::string_view("again")), PPI::Binary));
  ASSERT_TRUE(i.run_until([&] { return i.theirs().received.size() == 2; }, seconds(5)));
}

TEST_P(UsrsctpInterop, PartialReliabilityBothWays) {
  // Declared before the peers: usrsctp still sends (an ABORT) while closing.
  int ours_data = 0, theirs_data = 0;
  bool lossy_link = true;
  Interop i(GetParam());
  ASSERT_TRUE(i.run_until([&] { return i.ours_connected() && i.theirs().connected(); }, seconds(10)));
  // Every third DATA packet is lost, both ways, during the first 45 rounds.
  i.drop_to_theirs = [&](const Bytes& d) { return lossy_link && is_data_packet(d) && ++ours_data % 3 == 0; };
  // The counter comes last in the condition, so it advances only for DATA packets and only while
  // the link is lossy. Handshake and pure acknowledgement packets neither count nor get lost.
  i.drop_to_ours = [&](const Bytes& d) { return lossy_link && is_data_packet(d) && ++theirs_data % 3 == 0; };

  auto lossy = i.ours->open_stream(3, PPI::Binary);
  // Zero retransmissions: a message lost once is abandoned, and the receiver has to be told to
  // skip it. Stream 4 keeps the default and must deliver everything over the same link.
  ASSERT_TRUE(lossy->set_reliability_params(true, ReliabilityType::Rexmit, 0));
  auto reliable = i.ours->open_stream(4, PPI::Binary);
  for (uint8_t k = 0; k < 60; ++k) {
    // The last 15 rounds lose nothing, so later packets can reveal the earlier gaps.
    if (k == 45) lossy_link = false;
    auto m = pattern(50, k);
    ASSERT_TRUE(lossy->write_chunk_with_ppi(Bytes::copy_from(m.data(), m.size()), PPI::Binary));
    if (k % 10 == 0) {
      ASSERT_TRUE(reliable->write_chunk_with_ppi(Bytes::copy_from(m.data(), m.size()), PPI::Binary));
    }
    auto t = pattern(40, uint8_t(100 + k));
    ASSERT_TRUE(i.theirs().send(5, 53, t.data(), t.size(), true, 0));
    if (k % 10 == 0) {
      ASSERT_TRUE(i.theirs().send(6, 53, t.data(), t.size()));
    }
    i.step();
  }
  // An empty payload queue means that each chunk we sent was either acknowledged or given up, so
  // no abandoned message holds the association back.
  ASSERT_TRUE(i.run_until(
      [&] { return i.ours->bytes_in_flight() == 0 && A::payload_queue_size(*i.ours) == 0; }, seconds(60)));

  size_t lossy_got = 0, reliable_got = 0;
  for (const auto& m : i.theirs().received) (m.stream == 3 ? lossy_got : reliable_got)++;
  // One reliable message goes out at rounds 0, 10, 20, 30, 40 and 50, which makes 6.
  EXPECT_EQ(reliable_got, 6u);
  // Fewer than 60 shows that lost messages were not repeated. Dropping every third of about 45
  // packets costs about 15 messages, so more than 30 must still get through.
  EXPECT_LT(lossy_got, 60u);
  EXPECT_GT(lossy_got, 30u);
  size_t their_lossy = 0, their_reliable = 0;
  for (const auto& m : i.received) (m.stream == 5 ? their_lossy : their_reliable)++;
  EXPECT_EQ(their_reliable, 6u);
  EXPECT_LT(their_lossy, 60u);
  EXPECT_GT(their_lossy, 30u);
  EXPECT_EQ(i.ours->state(), AssociationState::Established);
  EXPECT_FALSE(i.theirs().closed());
}

TEST_P(UsrsctpInterop, GracefulShutdownStartedByUsrsctp) {
  Interop i(GetParam());
  ASSERT_TRUE(i.run_until([&] { return i.ours_connected() && i.theirs().connected(); }, seconds(10)));
  auto m = pattern(2000, 3);
  ASSERT_TRUE(i.theirs().send(1, 53, m.data(), m.size()));
  // Shutdown is asked for right after the send, with the message possibly still on its way. SCTP
  // delivers outstanding data before it closes, so the message is expected on our side.
  i.theirs().shutdown();
  ASSERT_TRUE(i.run_until([&] { return i.ours->state() == AssociationState::Closed; }, seconds(10)));
  ASSERT_EQ(i.received.size(), 1u);
  // Our side reaches Closed first in this wait; usrsctp may need further packets or timers before
  // it reports the same.
  EXPECT_TRUE(i.run_until([&] { return i.theirs().closed(); }, seconds(5)));
}

// Both sides start, and one handshake packet is lost on the way: usrsctp and
// ours still end in one association, with a message each way.
struct LostOnTheWay {
  std::string name;
  bool from_ours;  // which side's packet is lost
  uint8_t type;    // its first chunk's type
  int nth;         // the nth such packet, from 1
  // GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
  // bytes of the struct.
  friend void PrintTo(const LostOnTheWay& l, std::ostream* os) { *os << l.name; }
};

class UsrsctpCollision : public ::testing::TestWithParam<LostOnTheWay> {};

TEST_P(UsrsctpCollision, BothStartAndOneAssociationCarriesDataBothWays) {
  const LostOnTheWay& lost = GetParam();
  // Counts packets by sending side and first chunk type. This map and `dropped` are declared
  // before the peers because the drop functions refer to them.
  std::map<std::pair<bool, uint8_t>, int> seen;
  int dropped = 0;
  auto drop = [&](bool from_ours) {
    // `from_ours` is captured by value because it is a parameter of the outer lambda and is gone
    // once that returns; the other captures outlive both.
    return [&, from_ours](const Bytes& d) {
      if (d.size() <= 12) return false;
      // The count equals `nth` only once, so a retransmission of the lost packet passes. For
      // OurInitLost the first INIT from our side is dropped and the second goes through.
      const bool hit = ++seen[{from_ours, d[12]}] == lost.nth && lost.from_ours == from_ours && lost.type == d[12];
      dropped += hit;
      return hit;
    };
  };
  // Both sides send an INIT. Our first one leaves at the first step and usrsctp's is still queued,
  // so the functions set below see both.
  Interop i(false);
  i.drop_to_theirs = drop(true);
  i.drop_to_ours = drop(false);
  // The limit is virtual time and leaves room for the retransmission timers that replace the lost
  // packet.
  ASSERT_TRUE(i.run_until([&] { return i.ours_connected() && i.theirs().connected(); }, seconds(60)));
  // Type 0 is DATA and matches no handshake packet, so that case expects no drop by this point. In
  // the others a count of 1 proves that the chosen packet really occurred.
  EXPECT_EQ(dropped, lost.type == 0 ? 0 : 1);
  auto s = i.ours->open_stream(0, PPI::Binary);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_chunk_with_ppi(Bytes::copy_from(std::string_view("ping")), PPI::Binary));
  auto pong = pattern(20, 7);
  ASSERT_TRUE(i.theirs().send(1, 53, pong.data(), pong.size()));
  ASSERT_TRUE(i.run_until([&] { return i.theirs().received.size() == 1 && i.received.size() == 1; }, seconds(30)));
  EXPECT_EQ(i.received[0].data.to_vector(), pong);
  // Checked again after the data exchange, since a repeated handshake packet could have raised a
  // second Connected event.
  EXPECT_EQ(count_events<event::Connected>(i.events), 1u);
  EXPECT_EQ(i.ours->state(), AssociationState::Established);
  EXPECT_FALSE(i.theirs().closed());
}

// Each entry from OurInitLost on drops the first packet of one handshake type from one side. The
// names become part of the test names, where GoogleTest accepts no spaces.
INSTANTIATE_TEST_SUITE_P(
    Losses, UsrsctpCollision,
    ::testing::Values(LostOnTheWay{"NothingLost", true, 0, 1},
                      LostOnTheWay{"OurInitLost", true, chunk_code::kInit, 1},
                      LostOnTheWay{"TheirInitLost", false, chunk_code::kInit, 1},
                      LostOnTheWay{"OurInitAckLost", true, chunk_code::kInitAck, 1},
                      LostOnTheWay{"TheirInitAckLost", false, chunk_code::kInitAck, 1},
                      LostOnTheWay{"OurCookieEchoLost", true, chunk_code::kCookieEcho, 1},
                      LostOnTheWay{"TheirCookieEchoLost", false, chunk_code::kCookieEcho, 1},
                      LostOnTheWay{"OurCookieAckLost", true, chunk_code::kCookieAck, 1},
                      LostOnTheWay{"TheirCookieAckLost", false, chunk_code::kCookieAck, 1}),
    [](const ::testing::TestParamInfo<LostOnTheWay>& info) { return info.param.name; });

// Bool() runs each test of the suite with false and with true, so a new TEST_P covers both ways of
// starting without further code.
INSTANTIATE_TEST_SUITE_P(Roles, UsrsctpInterop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "WeAccept" : "BothConnect"; });

}  // namespace
}  // namespace qs::sctp
