// The TURN client against a scripted server, on a fixed clock: the 401
// dance, stale nonces, forged answers, retransmission and refresh timing,
// permissions and channels, data both ways, and release.
#include "transport/ice/turn_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "transport/ice/channel_data.h"
#include "transport/ice/stun.h"

namespace qs::ice {
namespace {

using namespace std::chrono_literals;
using transport::IpAddr;
using transport::SocketAddr;

// Drives a TurnClient by hand, with no socket and no waiting. The test plays the server, taking
// datagrams from poll_transmit and handing answers to handle_input, and it plays the clock by
// passing `now` to each call and firing handle_timeout. The fixture's `now`, `key` and `nonce` are
// shared by its helpers, so a test that changes one of them alters what later helpers sign or
// expect. Datagrams and events queue up in the client: each must be drained before the next step,
// or a later check sees the wrong one. The tests at the end exercise the ChannelData framing
// alone.
const SocketAddr kServer(IpAddr::v4_loopback(), 3478);
// Shares its IP with the server and the mapped address and differs by port, so mixing up the
// relayed and mapped addresses would be caught.
const SocketAddr kRelayed(IpAddr::v4_loopback(), 50000);
const SocketAddr kMapped(IpAddr::v4_loopback(), 40000);
// Has an IP of its own, because permissions are granted per IP and not per port.
const SocketAddr kPeer(IpAddr::v4(127, 0, 0, 9), 7000);
// Goes into both the challenge and the fixture's key; the two must agree for signatures to verify.
constexpr std::string_view kRealm = "quillstone.test";

// The user name and password must match those in the fixture's key. Datagrams go to `server`,
// while `url` is the text reported back by url() and stats().
TurnConfig config() {
  TurnConfig c;
  c.server = kServer;
  c.url = "turn:127.0.0.1:3478?transport=udp";
  c.username = "alice";
  c.password = "secret";
  return c;
}

// GoogleTest builds a new fixture for each test, so changes to the clock, key or nonce do not leak
// into the next one.
class TurnClientTest : public ::testing::Test {
 protected:
  // An arbitrary start; the tests work with offsets from it.
  Instant now = Instant(std::chrono::hours(100));
  TurnClient turn{config()};
  // Both verifies the client's requests and signs the server's answers. Overwriting it makes
  // answer() sign with a wrong key.
  Bytes key = stun::long_term_key("alice", kRealm, "secret");
  // The nonce expect_authenticated() looks for. A test that hands out a new one must store it here
  // too.
  std::string nonce = "nonce-1";

  // The one request the client sent since the last call.
  stun::Message sent() {
    auto t = turn.poll_transmit();
    EXPECT_TRUE(t);
    // EXPECT does not stop the function, so this avoids dereferencing an empty result; the empty
    // message then fails the caller's checks.
    if (!t) return {};
    EXPECT_EQ(t->destination, kServer);
    // This poll also removes the datagram it finds, so after a failure here the queue has lost
    // one.
    EXPECT_FALSE(turn.poll_transmit()) << "more than one datagram";
    auto m = stun::Message::decode(t->payload);
    // The streamed text is evaluated only if the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? *m : stun::Message();
  }

  // Returns raw payloads without decoding or counting them, for tests in which retransmissions
  // have piled up.
  std::vector<Bytes> sent_all() {
    std::vector<Bytes> out;
    while (auto t = turn.poll_transmit()) out.push_back(t->payload);
    return out;
  }

  // Pass false for challenges and other answers a server sends unsigned. handle_input must return
  // true even for a forged answer: that means the datagram belonged to this client, not that it
  // was believed.
  void answer(const stun::Message& m, bool integrity = true) {
    const Bytes wire = m.encode(integrity ? stun::Protection::integrity(key) : stun::Protection::fingerprint_only());
    EXPECT_TRUE(turn.handle_input(now, kServer, wire));
  }

  // Carries the request's method and transaction id, since the id is what ties an answer to its
  // request.
  stun::Message success_to(const stun::Message& req) {
    return stun::Message(stun::Class::SuccessResponse, req.method(), req.transaction_id());
  }

  // Adds the code and reason alone. A 401 or 438 that should lead to a retry needs its nonce, and
  // for the first challenge its realm, added by the caller.
  stun::Message error_to(const stun::Message& req, int code, std::string_view reason) {
    stun::Message m(stun::Class::ErrorResponse, req.method(), req.transaction_id());
    m.add_error_code(code, reason);
    return m;
  }

  // Checks the request's long-term credential.
  void expect_authenticated(const stun::Message& req) {
    EXPECT_EQ(req.text(stun::attr::kUsername).value_or(""), "alice");
    EXPECT_EQ(req.text(stun::attr::kRealm).value_or(""), kRealm);
    EXPECT_EQ(req.text(stun::attr::kNonce).value_or(""), nonce);
    EXPECT_TRUE(req.check_integrity(key));
  }

  // Takes the oldest queued event, or gives nullopt when there is none.
  std::optional<TurnEvent> event() { return turn.poll_event(); }

  // Starts the allocation, answers it with the 401 challenge and returns
  // the request that follows with credentials.
  stun::Message challenged_allocate() {
    EXPECT_TRUE(turn.allocate(now));
    stun::Message first = sent();
    EXPECT_EQ(first.method(), stun::kAllocate);
    EXPECT_EQ(first.requested_transport().value_or(0), stun::kProtocolUdp);
    // The client cannot sign yet, because the realm and nonce come with the server's challenge.
    EXPECT_FALSE(first.has(stun::attr::kUsername));
    EXPECT_FALSE(first.has_integrity());
    stun::Message challenge = error_to(first, 401, "Unauthorized");
    challenge.add_text(stun::attr::kRealm, kRealm);
    challenge.add_text(stun::attr::kNonce, nonce);
    answer(challenge, false);
    stun::Message second = sent();
    // The retry is a new transaction, so a late answer to the first request cannot be taken for an
    // answer to this one.
    EXPECT_NE(second.transaction_id(), first.transaction_id());
    expect_authenticated(second);
    return second;
  }

  // Allocate through the 401 dance with the given granted lifetime.
  void allocate(std::uint32_t lifetime = 600) {
    stun::Message second = challenged_allocate();
    stun::Message ok = success_to(second);
    ok.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
    ok.add_xor_address(stun::attr::kXorMappedAddress, kMapped);
    ok.add_u32(stun::attr::kLifetime, lifetime);
    answer(ok);
    auto e = event();
    // ASSERT leaves this helper but not the test that called it, so the caller's later checks
    // still run after a failure.
    ASSERT_TRUE(e);
    auto* allocated = std::get_if<turn_event::Allocated>(&*e);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(allocated->relayed, kRelayed);
    EXPECT_EQ(allocated->mapped, kMapped);
    EXPECT_EQ(allocated->lifetime, std::chrono::seconds(lifetime));
  }

  // Needs an allocation and empty queues, and leaves both queues empty again. Only the IP is
  // compared, since the port plays no part in a permission.
  void grant_permission() {
    ASSERT_TRUE(turn.create_permission(kPeer.ip(), now));
    stun::Message req = sent();
    EXPECT_EQ(req.method(), stun::kCreatePermission);
    EXPECT_EQ(req.xor_address(stun::attr::kXorPeerAddress)->ip(), kPeer.ip());
    answer(success_to(req));
    EXPECT_EQ(event(), TurnEvent(turn_event::PermissionCreated{kPeer.ip()}));
  }

  // Stops at each deadline in turn, so the client acts at the exact time it asked for instead of
  // after one long jump. A deadline equal to `t` is still handled, which is why tests look first
  // at 1ms before and then at the moment itself. Datagrams stay queued for the caller. The loop
  // ends only if handle_timeout moves or clears the deadline it was called for.
  void advance_to(Instant t) {
    while (auto next = turn.poll_timeout()) {
      if (*next > t) break;
      now = *next;
      turn.handle_timeout(now);
    }
    now = t;
  }
};

TEST_F(TurnClientTest, AllocatesWithLongTermCredentials) {
  allocate();
  EXPECT_EQ(turn.state(), TurnState::Allocated);
  EXPECT_EQ(turn.relayed_address(), kRelayed);
  EXPECT_EQ(turn.url(), "turn:127.0.0.1:3478?transport=udp");
  EXPECT_EQ(turn.stats().url, "turn:127.0.0.1:3478?transport=udp");
  // One client holds one allocation, so a second request is refused locally.
  EXPECT_EQ(turn.allocate(now).error().kind(), error::Kind::ErrOneAllocateOnly);
}

// The forger is given the right transaction id, so integrity is the one thing left to stop the
// false relayed address.
TEST_F(TurnClientTest, ForgedSuccessWithoutIntegrityIsIgnored) {
  stun::Message second = challenged_allocate();
  stun::Message forged = success_to(second);
  forged.add_xor_address(stun::attr::kXorRelayedAddress, SocketAddr(IpAddr::v4(10, 6, 6, 6), 1));
  answer(forged, false);
  EXPECT_FALSE(event());
  // Nor does a wrong key help.
  key = stun::long_term_key("alice", kRealm, "guess");
  answer(forged, true);
  EXPECT_FALSE(event());
  // The bad answers must not end the attempt either, or a forger could cancel an allocation the
  // real server is about to grant.
  EXPECT_EQ(turn.state(), TurnState::Allocating);
}

// The first 401, inside challenged_allocate(), is the normal challenge. A second one, to a request
// that already carried credentials, means they were refused, so the client gives up instead of
// looping.
TEST_F(TurnClientTest, WrongCredentialsFail) {
  answer(error_to(challenged_allocate(), 401, "Unauthorized"), false);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<turn_event::Failed>(*e).error.kind(), error::Kind::ErrTurnCredentials);
  EXPECT_EQ(turn.state(), TurnState::Failed);
}

TEST_F(TurnClientTest, RefusalCarriesTheServersCodeWithAPrintableReason) {
  ASSERT_TRUE(turn.allocate(now));
  // The trailing control byte must come out as '?', so that server text cannot put control
  // characters into logs.
  answer(error_to(sent(), 486, "Allocation Quota Reached\x01"), false);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<turn_event::Failed>(*e).error.to_string(),
            "Other TURN Err: Allocate refused: 486 Allocation Quota Reached?");
}

// The client repeats the request by itself once it has the new nonce; the test makes no second
// call.
TEST_F(TurnClientTest, StaleNonceIsRenewedAndTheRequestSentAgain) {
  allocate();
  ASSERT_TRUE(turn.create_permission(kPeer.ip(), now));
  stun::Message req = sent();
  stun::Message stale = error_to(req, 438, "Stale Nonce");
  stale.add_text(stun::attr::kRealm, kRealm);
  stale.add_text(stun::attr::kNonce, "nonce-2");
  answer(stale, false);
  // Set before expect_authenticated() runs, as that helper compares the request with this member.
  nonce = "nonce-2";
  stun::Message again = sent();
  EXPECT_EQ(again.method(), stun::kCreatePermission);
  EXPECT_NE(again.transaction_id(), req.transaction_id());
  expect_authenticated(again);
  answer(success_to(again));
  // The first event to appear is the success, so the stale round stays hidden from the user.
  EXPECT_EQ(event(), TurnEvent(turn_event::PermissionCreated{kPeer.ip()}));
}

// Four answers cover the original request and three repeats. The fourth 438 ends it with a
// failure, which keeps a server from holding the client in an endless exchange.
TEST_F(TurnClientTest, StaleNonceForeverFailsTheRequest) {
  allocate();
  ASSERT_TRUE(turn.create_permission(kPeer.ip(), now));
  for (int i = 0; i < 4; ++i) {
    stun::Message stale = error_to(sent(), 438, "Stale Nonce");
    // A different nonce each time, so the request fails because of the number of rounds and not
    // because a nonce came back twice.
    stale.add_text(stun::attr::kNonce, "n" + std::to_string(i));
    answer(stale, false);
    nonce = "n" + std::to_string(i);
  }
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_NE(std::get_if<turn_event::PermissionFailed>(&*e), nullptr);
  EXPECT_FALSE(turn.poll_transmit());
}

// Datagrams are drained before the clock moves, so each is recorded at the offset at which it was
// sent.
TEST_F(TurnClientTest, RequestsAreRetransmittedThenTimeOut) {
  const Instant start = now;
  ASSERT_TRUE(turn.allocate(now));
  std::vector<Duration> sends;
  for (;;) {
    while (turn.poll_transmit()) sends.push_back(now - start);
    if (auto e = event()) {
      EXPECT_EQ(std::get<turn_event::Failed>(*e).error.kind(), error::Kind::ErrTransactionTimeOut);
      break;
    }
    auto next = turn.poll_timeout();
    ASSERT_TRUE(next);
    now = *next;
    turn.handle_timeout(now);
  }
  // The gap starts at 500ms and doubles: 0.5, 1, 2, 4, 8 and 16 seconds, giving seven sends.
  EXPECT_EQ(sends, (std::vector<Duration>{0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms}));
  // After the last send at 31.5s the client waits another 8s, which is 16 times the first gap,
  // before it gives up.
  EXPECT_EQ(now - start, 39500ms);
  // The counter includes retransmissions: one request, seven datagrams.
  EXPECT_EQ(turn.stats().requests_sent, 7u);
}

// A granted lifetime in seconds and the time after the grant at which the refresh is due.
struct RefreshCase {
  std::string name;
  std::uint32_t granted;
  Duration refresh_after;
};

// TurnClientTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class TurnRefreshTiming : public TurnClientTest, public ::testing::WithParamInterface<RefreshCase> {};

// Long lifetimes are refreshed a minute early: 600 - 60 = 540. With 60 seconds that would mean at
// once, so the refresh comes halfway, at 30.
TEST_P(TurnRefreshTiming, RefreshesBeforeExpiry) {
  const Instant start = now;
  allocate(GetParam().granted);
  advance_to(start + GetParam().refresh_after - 1ms);
  EXPECT_FALSE(turn.poll_transmit());
  advance_to(start + GetParam().refresh_after);
  stun::Message refresh = sent();
  EXPECT_EQ(refresh.method(), stun::kRefresh);
  // The client asks for its usual 600 seconds again, whatever the server granted before.
  EXPECT_EQ(refresh.u32(stun::attr::kLifetime).value_or(0), 600u);
  expect_authenticated(refresh);
  stun::Message ok = success_to(refresh);
  ok.add_u32(stun::attr::kLifetime, GetParam().granted);
  answer(ok);
  EXPECT_EQ(event(), TurnEvent(turn_event::Refreshed{std::chrono::seconds(GetParam().granted)}));
  // The new expiry counts from the moment of the answer and is not added to the old one.
  EXPECT_EQ(turn.stats().expires, now + std::chrono::seconds(GetParam().granted));
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, TurnRefreshTiming,
                         ::testing::Values(RefreshCase{"TenMinutesAMinuteEarly", 600, 540s},
                                           RefreshCase{"HourAMinuteEarly", 3600, 3540s},
                                           RefreshCase{"ShortHalfWay", 60, 30s}),
                         [](const auto& info) { return info.param.name; });

// The refresh goes out at 30s and is repeated at 30.5, 31.5, 33.5, 37.5 and 45.5, which makes six.
// The next would be due at 61.5, after the allocation has run out at 60, so expiry ends it before
// the request itself times out.
TEST_F(TurnClientTest, UnansweredRefreshLosesTheAllocationAtExpiry) {
  const Instant start = now;
  allocate(60);
  advance_to(start + 60s);
  auto transmitted = sent_all();
  EXPECT_GE(transmitted.size(), 6u);
  auto e = event();
  ASSERT_TRUE(e);
  EXPECT_NE(std::get_if<turn_event::Lost>(&*e), nullptr);
  EXPECT_EQ(turn.state(), TurnState::Failed);
  // A lost allocation must leave no timer behind, or the owner's loop would keep waking for
  // nothing.
  EXPECT_FALSE(turn.poll_timeout());
}

TEST_F(TurnClientTest, PermissionsAreRefreshedEveryFourMinutes) {
  // An hour's lifetime puts the allocation's own refresh at 3540s, well outside the times tested
  // here.
  allocate(3600);
  const Instant granted = now;
  grant_permission();
  advance_to(granted + 240s - 1ms);
  EXPECT_FALSE(turn.poll_transmit());
  // A permission lasts five minutes, so refreshing at four leaves a minute for retransmissions.
  advance_to(granted + 240s);
  stun::Message again = sent();
  EXPECT_EQ(again.method(), stun::kCreatePermission);
  answer(success_to(again));
  EXPECT_FALSE(event()) << "a refreshed permission is not announced again";
  advance_to(granted + 480s);
  EXPECT_EQ(sent().method(), stun::kCreatePermission);
}

TEST_F(TurnClientTest, RefusedPermissionIsReported) {
  allocate();
  ASSERT_TRUE(turn.create_permission(kPeer.ip(), now));
  // This refusal is signed, unlike the 401 and 438 answers, because client and server share a key
  // by now.
  answer(error_to(sent(), 403, "Forbidden"));
  auto e = event();
  ASSERT_TRUE(e);
  auto& failed = std::get<turn_event::PermissionFailed>(*e);
  EXPECT_EQ(failed.peer, kPeer.ip());
  EXPECT_EQ(failed.error.to_string(), "Other TURN Err: CreatePermission refused: 403 Forbidden");
}

// Follows one payload through both paths. The form changes when the server confirms the channel,
// not when bind_channel() is called.
TEST_F(TurnClientTest, DataGoesAsIndicationThenAsChannelData) {
  allocate();
  grant_permission();
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(turn.send(kPeer, hello, now));
  stun::Message indication = sent();
  EXPECT_EQ(indication.message_class(), stun::Class::Indication);
  EXPECT_EQ(indication.method(), stun::kSend);
  EXPECT_EQ(indication.xor_address(stun::attr::kXorPeerAddress).value_or(SocketAddr()), kPeer);
  EXPECT_EQ(indication.find(stun::attr::kData)->value, hello);

  auto channel = turn.bind_channel(kPeer, now);
  ASSERT_TRUE(channel);
  EXPECT_EQ(*channel, 0x4000);
  EXPECT_EQ(turn.bind_channel(kPeer, now).value_or(0), 0x4000) << "same peer, same channel";
  // sent() accepts a single datagram, so it also proves that the repeated bind_channel() call sent
  // no second request.
  stun::Message bind = sent();
  EXPECT_EQ(bind.channel_number().value_or(0), 0x4000);
  EXPECT_EQ(bind.xor_address(stun::attr::kXorPeerAddress).value_or(SocketAddr()), kPeer);
  // Until the binding is confirmed, data still goes as an indication.
  ASSERT_TRUE(turn.send(kPeer, hello, now));
  EXPECT_EQ(sent().method(), stun::kSend);
  // Answers the older bind request although an indication went out after it; the match is by
  // transaction id, not by order.
  answer(success_to(bind));
  EXPECT_EQ(event(), TurnEvent(turn_event::ChannelBound{kPeer, 0x4000}));

  ASSERT_TRUE(turn.send(kPeer, hello, now));
  // Polled directly because sent() decodes STUN, and ChannelData is not a STUN message.
  auto t = turn.poll_transmit();
  ASSERT_TRUE(t);
  // Two bytes of channel number, two of length, then the five data bytes: 9 in all.
  EXPECT_EQ(t->payload, (Bytes{0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'})) << "no padding over UDP";
  EXPECT_EQ(turn.stats().channels, 1u);
  // Three sends of 5 bytes. Headers are not counted, so both forms add the same amount.
  EXPECT_EQ(turn.stats().data_sent, 15u);
}

TEST_F(TurnClientTest, DataArrivesFromIndicationsAndChannels) {
  allocate();
  grant_permission();
  stun::Message data(stun::Class::Indication, stun::kData);
  data.add_xor_address(stun::attr::kXorPeerAddress, kPeer);
  data.add(stun::attr::kData, Bytes{1, 2, 3});
  // Indications are taken without a signature; the permission check below is what limits whose
  // data gets in.
  EXPECT_TRUE(turn.handle_input(now, kServer, data.encode()));
  EXPECT_EQ(event(), TurnEvent(turn_event::Data{kPeer, {1, 2, 3}, false}));

  // From a peer without a permission: dropped.
  stun::Message stranger(stun::Class::Indication, stun::kData);
  stranger.add_xor_address(stun::attr::kXorPeerAddress, SocketAddr(IpAddr::v4(127, 0, 0, 66), 1));
  stranger.add(stun::attr::kData, Bytes{9});
  EXPECT_TRUE(turn.handle_input(now, kServer, stranger.encode()));
  EXPECT_FALSE(event());

  ASSERT_TRUE(turn.bind_channel(kPeer, now));
  answer(success_to(sent()));
  // Removes the event caused by the binding, so that the next one read is the data.
  event();
  // Padded or not, only the declared length counts.
  EXPECT_TRUE(turn.handle_input(now, kServer, Bytes{0x40, 0x00, 0x00, 0x02, 7, 8, 0, 0}));
  EXPECT_EQ(event(), TurnEvent(turn_event::Data{kPeer, {7, 8}, true}));
  // Unknown channel, short datagram: dropped.
  EXPECT_TRUE(turn.handle_input(now, kServer, Bytes{0x40, 0x01, 0x00, 0x01, 7}));
  // Declares 9 bytes and carries one. Both bad datagrams still return true: they are the client's
  // to drop, and nobody else should try them.
  EXPECT_TRUE(turn.handle_input(now, kServer, Bytes{0x40, 0x00, 0x00, 0x09, 7}));
  EXPECT_FALSE(event());
}

TEST_F(TurnClientTest, ChannelsAreRefreshedEveryFiveMinutes) {
  allocate(3600);
  const Instant bound_at = now;
  ASSERT_TRUE(turn.bind_channel(kPeer, now));
  answer(success_to(sent()));
  // A binding also creates a permission, so more than one event may be waiting. Polling an empty
  // queue just gives nullopt.
  event();
  event();
  advance_to(bound_at + 240s);
  stun::Message permission = sent();
  EXPECT_EQ(permission.method(), stun::kCreatePermission) << "the permission the binding made";
  // Left unanswered, this request would be retransmitted and get in the way of the single datagram
  // expected at 300s.
  answer(success_to(permission));
  advance_to(bound_at + 300s);
  stun::Message again = sent();
  EXPECT_EQ(again.method(), stun::kChannelBind);
  // The refresh must name the same channel, because peer and number stay paired while the binding
  // lives.
  EXPECT_EQ(again.channel_number().value_or(0), 0x4000);
}

// A false result tells the caller that the datagram is for someone else, which matters when one
// socket also carries connectivity checks and DTLS.
TEST_F(TurnClientTest, IgnoresWhatIsNotItsOwn) {
  allocate();
  const SocketAddr other(IpAddr::v4_loopback(), 9999);
  stun::Message data(stun::Class::Indication, stun::kData);
  EXPECT_FALSE(turn.handle_input(now, other, data.encode())) << "not from the server";
  stun::Message binding(stun::Class::SuccessResponse, stun::kBinding);
  EXPECT_FALSE(turn.handle_input(now, kServer, binding.encode())) << "someone else's transaction";
  EXPECT_FALSE(turn.handle_input(now, kServer, Bytes{0x16, 0xfe, 0xfd})) << "DTLS";
}

TEST_F(TurnClientTest, CloseReleasesTheAllocation) {
  allocate();
  grant_permission();
  turn.close(now);
  EXPECT_EQ(turn.state(), TurnState::Closing);
  stun::Message release = sent();
  EXPECT_EQ(release.method(), stun::kRefresh);
  // A lifetime of 0 asks the server to delete the allocation. The fallback of 99 keeps a missing
  // attribute from passing as zero.
  EXPECT_EQ(release.u32(stun::attr::kLifetime).value_or(99), 0u);
  expect_authenticated(release);
  // Sending is refused as soon as closing starts, before the server has confirmed the release.
  EXPECT_EQ(turn.send(kPeer, Bytes{1}, now).error().kind(), error::Kind::ErrNoAllocationFound);
  answer(success_to(release));
  EXPECT_EQ(event(), TurnEvent(turn_event::Closed{}));
  EXPECT_EQ(turn.state(), TurnState::Closed);
  EXPECT_FALSE(turn.poll_timeout());
}

TEST_F(TurnClientTest, CloseEndsEvenWhenTheServerIsSilent) {
  allocate();
  turn.close(now);
  // Well past the 39.5s after which an unanswered request is given up. The target is passed by
  // value, so it stays put while advance_to() moves `now`.
  advance_to(now + 60s);
  sent_all();
  EXPECT_EQ(event(), TurnEvent(turn_event::Closed{}));
}

TEST_F(TurnClientTest, NothingButAllocateBeforeTheAllocation) {
  EXPECT_EQ(turn.create_permission(kPeer.ip(), now).error().kind(), error::Kind::ErrNoAllocationFound);
  EXPECT_EQ(turn.bind_channel(kPeer, now).error().kind(), error::Kind::ErrNoAllocationFound);
  EXPECT_EQ(turn.send(kPeer, Bytes{1}, now).error().kind(), error::Kind::ErrNoAllocationFound);
  // The refused calls must not have started a timer.
  EXPECT_FALSE(turn.poll_timeout());
}

// One datagram and its expected reading. When `error` is set the parse must fail, and `channel`
// and `data` are not looked at.
struct ChannelCase {
  std::string name;
  Bytes bytes;
  std::optional<error::Kind> error;
  std::uint16_t channel = 0;
  Bytes data;
};

class ChannelDataParse : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelDataParse, Reads) {
  auto cd = parse_channel_data(GetParam().bytes);
  if (GetParam().error) {
    ASSERT_FALSE(cd);
    EXPECT_EQ(cd.error().kind(), *GetParam().error);
    return;
  }
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, GetParam().channel);
  EXPECT_EQ(Bytes(cd->data.begin(), cd->data.end()), GetParam().data);
}

// Channel numbers run from 0x4000 to 0x4FFF: both ends are accepted and 0x5000, the first beyond,
// is refused. "Padded" has a spare byte after the declared three and drops it, while
// "LengthPastEnd" declares 5 with 4 present and is an error.
INSTANTIATE_TEST_SUITE_P(
    Framing, ChannelDataParse,
    ::testing::Values(ChannelCase{"Unpadded", {0x40, 0x01, 0x00, 0x03, 1, 2, 3}, std::nullopt, 0x4001, {1, 2, 3}},
                      ChannelCase{"Padded", {0x4F, 0xFF, 0x00, 0x03, 1, 2, 3, 0}, std::nullopt, 0x4FFF, {1, 2, 3}},
                      ChannelCase{"Empty", {0x40, 0x00, 0x00, 0x00}, std::nullopt, 0x4000, {}},
                      ChannelCase{"Short", {0x40, 0x00, 0x00}, error::Kind::ErrShortBuffer, 0, {}},
                      ChannelCase{"ReservedNumber", {0x50, 0x00, 0x00, 0x00}, error::Kind::ErrInvalidChannelNumber, 0, {}},
                      ChannelCase{"LengthPastEnd", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4},
                                  error::Kind::ErrBadChannelDataLength, 0, {}}),
    [](const auto& info) { return info.param.name; });

// 4 + 5 = 9 bytes, filled up with zeros to 12, the next multiple of four. The length field still
// says 5, so the reader can tell data from padding. 0x3FFF is one below the valid range.
TEST(ChannelDataEncode, PadsOnlyWhenAsked) {
  const Bytes five = {1, 2, 3, 4, 5};
  EXPECT_EQ(encode_channel_data(0x4000, five, false)->size(), 9u);
  EXPECT_EQ(*encode_channel_data(0x4000, five, true), (Bytes{0x40, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(encode_channel_data(0x3FFF, five, false).error().kind(), error::Kind::ErrInvalidChannelNumber);
}

}  // namespace
}  // namespace qs::ice
