// Both sides start the association (as two WebRTC stacks may): every
// interleaving of the two handshakes ends in one established association on
// each side, with data flowing both ways.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "harness.h"
#include "sim.h"
#include "transport/sctp/endpoint.h"

namespace qs::sctp {
namespace {
using namespace testing;
using sim::BothInitiate;
using sim::LinkConfig;
using sim::Simulator;
using std::chrono::milliseconds;
using std::chrono::seconds;
using A = AssociationInternals;

struct Drop {
  int from;      // the peer that sends it
  uint8_t type;  // its first chunk's type
  int nth;       // the nth such datagram, from 1; 0 for every one
};

struct Interleaving {
  std::string name;
  milliseconds second_starts;  // after the first; the link's one-way delay is 10 ms
  std::vector<Drop> drops;
  friend void PrintTo(const Interleaving& i, std::ostream* os) { *os << i.name; }
};

class Collision : public ::testing::TestWithParam<Interleaving> {};

TEST_P(Collision, EndsInOneAssociationWithDataBothWays) {
  const Interleaving& c = GetParam();
  Simulator s(BothInitiate{}, LinkConfig{}, 1);
  std::map<std::pair<int, uint8_t>, int> seen;
  for (int i : {0, 1}) {
    s.link_from(i).filter = [&, i](const Bytes& d) {
      if (d.size() <= 12) return true;
      const int n = ++seen[{i, d[12]}];
      for (const auto& drop : c.drops) {
        if (drop.from == i && drop.type == d[12] && (drop.nth == n || drop.nth == 0)) return false;
      }
      return true;
    };
  }
  s.connect(0);
  s.run_for(c.second_starts);
  s.connect(1);
  EXPECT_EQ(sim::one_association_with_data_both_ways(s, seconds(60)), "");
  for (const auto& drop : c.drops) EXPECT_GE((seen[{drop.from, drop.type}]), std::max(drop.nth, 1)) << "nothing was dropped";
}

constexpr uint8_t kInit = chunk_code::kInit;
constexpr uint8_t kInitAck = chunk_code::kInitAck;
constexpr uint8_t kCookieEcho = chunk_code::kCookieEcho;
constexpr uint8_t kCookieAck = chunk_code::kCookieAck;

INSTANTIATE_TEST_SUITE_P(
    Interleavings, Collision,
    ::testing::Values(
        // The INITs cross, then the INIT ACKs, then the COOKIE ECHOs.
        Interleaving{"InitsCross", milliseconds(0), {}},
        // The second INIT is on its way while its sender answers the first.
        Interleaving{"InitCrossesInitAck", milliseconds(5), {}},
        // The first INIT arrives before the second side started: refused,
        // the second side's handshake completes alone.
        Interleaving{"FirstInitBeforeThePeerStarted", milliseconds(15), {}},
        Interleaving{"FirstInitLost", milliseconds(0), {{0, kInit, 1}}},
        Interleaving{"SecondInitLost", milliseconds(0), {{1, kInit, 1}}},
        Interleaving{"InitAckLost", milliseconds(0), {{1, kInitAck, 1}}},
        Interleaving{"FirstCookieEchoLost", milliseconds(0), {{0, kCookieEcho, 1}}},
        Interleaving{"BothCookieEchoesLost", milliseconds(5), {{0, kCookieEcho, 1}, {1, kCookieEcho, 1}}},
        // The COOKIE ECHO of the surviving handshake meets our INIT outstanding.
        Interleaving{"FirstInitLostThenItsCookieAckLost", milliseconds(0), {{0, kInit, 1}, {0, kCookieAck, 1}}},
        // A peer that never answers an INIT while its own is outstanding
        // (as some stacks do): its handshake alone sets the association up.
        Interleaving{"PeerIgnoresOurInits", milliseconds(0), {{0, kInit, 0}}},
        Interleaving{"PeerStartingLaterIgnoresOurInits", milliseconds(40), {{0, kInit, 0}}}),
    [](const ::testing::TestParamInfo<Interleaving>& info) { return info.param.name; });

// Every COOKIE ACK is lost for a while, in the one-sided handshake and when
// both sides start: the side that got a COOKIE ECHO through is established
// at once, the other keeps echoing its cookie on T1-cookie and each repeat is
// answered, so that both end established on one association once the
// answers get through.
struct CookieAckOutage {
  std::string name;
  bool both_start;
  milliseconds second_starts;  // after the first, when both start
  seconds outage;
  friend void PrintTo(const CookieAckOutage& o, std::ostream* os) { *os << o.name; }
};

class CookieAcksLost : public ::testing::TestWithParam<CookieAckOutage> {};

TEST_P(CookieAcksLost, BothSidesEndEstablished) {
  const CookieAckOutage& c = GetParam();
  auto s = c.both_start ? std::make_unique<Simulator>(BothInitiate{}, LinkConfig{}, 1)
                        : std::make_unique<Simulator>(LinkConfig{}, 1);
  const Instant outage_ends = s->now() + c.outage;
  int lost = 0;
  for (int i : {0, 1}) {
    s->link_from(i).filter = [&](const Bytes& d) {
      if (d.size() <= 12 || d[12] != kCookieAck || s->now() >= outage_ends) return true;
      ++lost;
      return false;
    };
  }
  if (c.both_start) {
    s->connect(0);
    s->run_for(c.second_starts);
    s->connect(1);
  }
  EXPECT_EQ(sim::one_association_with_data_both_ways(*s, c.outage + seconds(600)), "");
  EXPECT_GE(lost, 2) << "no repeated COOKIE ECHO was answered while the outage lasted";
  for (int i : {0, 1}) {
    EXPECT_EQ(count_events<event::HandshakeFailed>(s->peer(i).events), 0u) << s->peer(i).name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outages, CookieAcksLost,
    ::testing::Values(CookieAckOutage{"OneSidedShort", false, milliseconds(0), seconds(10)},
                      CookieAckOutage{"OneSidedLong", false, milliseconds(0), seconds(600)},
                      CookieAckOutage{"HandshakesCross", true, milliseconds(0), seconds(600)},
                      CookieAckOutage{"SecondStartsWhenTheFirstInitArrives", true, milliseconds(10), seconds(600)},
                      CookieAckOutage{"FirstInitBeforeThePeerStarted", true, milliseconds(15), seconds(600)}),
    [](const ::testing::TestParamInfo<CookieAckOutage>& info) { return info.param.name; });

// The answer to a colliding INIT, seen from one side with the peer scripted.
TEST(CollisionHandshake, CollidingInitIsAnsweredWithOurOwnTagAndParameters) {
  for (bool echoed : {false, true}) {
    auto h = Harness::client();
    const auto sent = h->transmit();
    const auto* ours = first_chunk<ChunkInit>(sent);
    ASSERT_TRUE(ours);
    const ChunkInit our_init = *ours;
    if (echoed) {
      ChunkInit ack = h->peer_init(true);
      ack.params.insert(ack.params.begin(), ParamStateCookie{Bytes::copy_from(std::string_view("theirs"))});
      h->feed({ack});
      ASSERT_EQ(h->a->state(), AssociationState::CookieEchoed);
      h->transmit();
    }
    // After an INIT ACK, an INIT with another tag (the peer restarted its
    // own handshake).
    ChunkInit theirs = h->peer_init();
    if (echoed) theirs.initiate_tag = 0x3000CCCC;
    h->feed({theirs}, 0u, 5000, 5000);
    auto out = h->transmit();
    ASSERT_EQ(out.size(), 1u) << echoed;
    EXPECT_EQ(out[0].verification_tag, theirs.initiate_tag) << echoed;
    const auto* ack = first_chunk<ChunkInit>(out);
    ASSERT_TRUE(ack && ack->is_ack) << echoed;
    EXPECT_EQ(ack->initiate_tag, our_init.initiate_tag) << echoed;
    EXPECT_EQ(ack->initial_tsn, our_init.initial_tsn) << echoed;
    EXPECT_EQ(ack->num_outbound_streams, our_init.num_outbound_streams) << echoed;
    EXPECT_EQ(ack->num_inbound_streams, our_init.num_inbound_streams) << echoed;
    ASSERT_EQ(ack->params.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ParamStateCookie>(ack->params[0]));
    // What we know of the peer is untouched until its COOKIE ECHO.
    EXPECT_EQ(h->a->peer_verification_tag(), echoed ? h->peer_tag : 0u) << echoed;
    EXPECT_EQ(h->a->state(), echoed ? AssociationState::CookieEchoed : AssociationState::CookieWait);

    // Its COOKIE ECHO settles the association on the tag of the INIT it
    // answered (table row B when it differs, D when it matches).
    Bytes cookie = std::get<ParamStateCookie>(ack->params[0]).cookie;
    h->feed({ChunkCookieEcho{cookie}, h->data(h->peer_next_tsn, 0, 0, 10)});
    EXPECT_EQ(h->a->state(), AssociationState::Established) << echoed;
    EXPECT_EQ(h->a->peer_verification_tag(), theirs.initiate_tag) << echoed;
    out = h->transmit();
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(has_chunk<ChunkCookieAck>(out)) << echoed;
    EXPECT_EQ(out[0].verification_tag, theirs.initiate_tag) << echoed;
    EXPECT_FALSE(A::timers(*h->a).is_running(TimerId::T1Init)) << echoed;
    EXPECT_FALSE(A::timers(*h->a).is_running(TimerId::T1Cookie)) << echoed;
    EXPECT_EQ(count_events<event::Connected>(h->poll_events()), 1u) << echoed;
    // A late COOKIE ACK of our own handshake changes nothing.
    h->feed({ChunkCookieAck{}});
    EXPECT_EQ(count_events<event::Connected>(h->poll_events()), 0u) << echoed;
  }
}

TEST(CollisionHandshake, CookieActionFollowsTheTableOfTags) {
  constexpr uint32_t kMine = 1, kPeer = 2, kOther = 9;
  struct Case {
    CookieTags cookie;
    uint32_t peer_tag;  // ours for the peer now
    CookieAction action;
  };
  const Case cases[] = {
      {{kOther, kOther, kMine, kPeer}, kPeer, CookieAction::Restart},
      {{kMine, kOther, 0, 0}, kPeer, CookieAction::Collision},
      {{kMine, kOther, kMine, kPeer}, kPeer, CookieAction::Collision},
      {{kMine, kPeer, kMine, 0}, 0, CookieAction::Collision},
      {{kOther, kPeer, 0, 0}, kPeer, CookieAction::Stale},
      {{kMine, kPeer, kMine, 0}, kPeer, CookieAction::Confirm},
      {{kOther, kPeer, kMine, kPeer}, kPeer, CookieAction::Discard},
      {{kOther, kOther, 0, 0}, kPeer, CookieAction::Discard},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_action(c.cookie, kMine, c.peer_tag), c.action)
        << c.cookie.local_tag << " " << c.cookie.peer_tag << " " << c.cookie.local_tie_tag << " "
        << c.cookie.peer_tie_tag << " against " << c.peer_tag;
  }
}

// The endpoint routes the peer's INIT to the association that waits for that
// peer, even when it could accept associations itself; a pure client with no
// association to the peer refuses it.
TEST(CollisionEndpoint, PeerInitReachesTheWaitingClient) {
  for (bool accepts : {false, true}) {
    Endpoint e(loopback(5000), qs::transport::TransportProtocol::UDP, nullptr,
               accepts ? ServerConfig::make({}) : nullptr);
    Instant now = Instant{} + std::chrono::hours(1);
    auto c = e.connect(now, std::make_shared<const TransportConfig>(), loopback(6000));
    ASSERT_TRUE(c);
    ChunkInit init;
    init.initiate_tag = 0x4242;
    init.advertised_receiver_window_credit = 65536;
    init.num_inbound_streams = init.num_outbound_streams = 16;
    init.initial_tsn = 7;
    init.set_supported_extensions();
    auto raw = Packet{5000, 5000, 0, {init}}.marshal();
    ASSERT_TRUE(raw);
    auto routed = e.handle(now, loopback(6000), std::nullopt, *raw);
    ASSERT_TRUE(routed) << accepts;
    EXPECT_EQ(routed->handle, c->handle) << accepts;
    EXPECT_FALSE(routed->association) << accepts;
    ASSERT_TRUE(routed->event) << accepts;
    EXPECT_EQ(e.association_count(), 1u) << accepts;
    // From another peer: a new association when accepting, else refused.
    auto other = e.handle(now, loopback(6001), std::nullopt, *raw);
    EXPECT_EQ(other.has_value(), accepts) << accepts;
    // Once released, the client no longer catches the peer's INIT.
    e.handle_event(c->handle);
    auto after = e.handle(now, loopback(6000), std::nullopt, *raw);
    EXPECT_EQ(after.has_value(), accepts) << accepts;
    if (after) {
      EXPECT_TRUE(after->association) << accepts;
    }
  }
}

}  // namespace
}  // namespace qs::sctp
