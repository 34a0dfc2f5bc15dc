// Two of our DTLS connections in memory, on the virtual clock.
#include <gtest/gtest.h>

#include "tests/transport/dtls/pair.h"
#include "transport/dtls/record.h"

namespace qs::dtls {
namespace {

using testing::config_for;
using testing::new_certificate;
using testing::Pair;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One row of the handshake table. Side b takes the opposite role, and both sides must settle on
// expected.
struct HandshakeCase {
  std::string name;
  Role a_role;
  std::vector<SrtpProfile> a_profiles;
  std::vector<SrtpProfile> b_profiles;
  SrtpProfile expected;
};

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

// Runs a full handshake with no loss and checks that both ends agree on profile, keys, salts and
// peer certificates.
TEST_P(Handshake, ConnectsWithCrosswiseSrtpKeys) {
  const auto& p = GetParam();
  auto ca = new_certificate(), cb = new_certificate();
  const Role b_role = p.a_role == Role::client ? Role::server : Role::client;
  auto a = config_for(p.a_role, ca, cb.fingerprint());
  auto b = config_for(b_role, cb, ca.fingerprint());
  a.srtp_profiles = p.a_profiles;
  b.srtp_profiles = p.b_profiles;
  Pair pair(std::move(a), std::move(b));
  // handshake() also returns true when a side has failed, so the two checks on failed below are
  // what prove success.
  ASSERT_TRUE(pair.handshake());
  ASSERT_FALSE(pair.a().failed) << pair.a().failed->to_string();
  ASSERT_FALSE(pair.b().failed) << pair.b().failed->to_string();
  const auto& ka = pair.a().connected;
  const auto& kb = pair.b().connected;
  // Guards the optionals: the comparisons below dereference both results and their srtp keys.
  ASSERT_TRUE(ka && kb && ka->srtp && kb->srtp);
  EXPECT_EQ(ka->profile, p.expected);
  EXPECT_EQ(kb->profile, p.expected);
  // What one side protects with, the other must unprotect with, so local on a pairs with remote on
  // b for the keys and the salts alike.
  EXPECT_EQ(ka->srtp->local_key, kb->srtp->remote_key);
  EXPECT_EQ(ka->srtp->remote_key, kb->srtp->local_key);
  EXPECT_EQ(ka->srtp->local_salt, kb->srtp->remote_salt);
  EXPECT_EQ(ka->srtp->remote_salt, kb->srtp->local_salt);
  // The two directions need different keys. A split that handed out the same half twice would pass
  // the crosswise checks and fail here.
  EXPECT_NE(ka->srtp->local_key, ka->srtp->remote_key);
  EXPECT_EQ(ka->srtp->local_key.size(), key_length(p.expected));
  EXPECT_EQ(ka->srtp->local_salt.size(), salt_length(p.expected));
  // Puts each side's split keys back into client-then-server order. Each call must be given that
  // side's own role, or the halves come out swapped.
  EXPECT_EQ(testing::exported_material(*ka, p.a_role), testing::exported_material(*kb, b_role));
  // Each side saw the other's certificate.
  EXPECT_EQ(ka->remote_fingerprint, cb.fingerprint());
  EXPECT_EQ(kb->remote_fingerprint, ca.fingerprint());
  EXPECT_EQ(pair.a().conn.state(), State::connected);
  // No drop rule is set, so each flight arrives at once and no retransmission timer has to run
  // out.
  EXPECT_EQ(pair.a().conn.stats().retransmissions, 0u);
  // Every datagram is well-formed DTLS and within the MTU.
  for (const auto* side : {&pair.a(), &pair.b()})
    for (const auto& d : side->sent) {
      EXPECT_LE(d.size(), 1200u);
      EXPECT_TRUE(read_records(d).has_value());
    }
}

// GCM comes first, and it is the expected result whenever both sides list both profiles.
const std::vector<SrtpProfile> kBoth{SrtpProfile::aead_aes_128_gcm, SrtpProfile::aes128_cm_sha1_80};
// In the last two rows a lists only the CM profile, once as client and once as server, so that is
// the one profile the sides share. The lambda turns the row's name into the test name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Roles, Handshake,
    ::testing::Values(HandshakeCase{"ClientFirst", Role::client, kBoth, kBoth, SrtpProfile::aead_aes_128_gcm},
                      HandshakeCase{"ServerFirst", Role::server, kBoth, kBoth, SrtpProfile::aead_aes_128_gcm},
                      HandshakeCase{"ClientOffersCmOnly", Role::client, {SrtpProfile::aes128_cm_sha1_80}, kBoth,
                                    SrtpProfile::aes128_cm_sha1_80},
                      HandshakeCase{"ServerTakesCmOnly", Role::server, {SrtpProfile::aes128_cm_sha1_80}, kBoth,
                                    SrtpProfile::aes128_cm_sha1_80}),
    [](const auto& info) { return info.param.name; });

// The client expects the fingerprint of a certificate that nobody in the pair holds, while the
// server's expectation is correct. Only the client has a reason to refuse.
TEST(Connection, WrongFingerprintIsRefusedByTheClient) {
  auto ca = new_certificate(), cb = new_certificate(), other = new_certificate();
  Pair pair(config_for(Role::client, ca, other.fingerprint()), config_for(Role::server, cb, ca.fingerprint()));
  // The result is not checked because a failure counts as finished too; the assertions on failed
  // carry the test.
  pair.handshake();
  ASSERT_TRUE(pair.a().failed);
  EXPECT_EQ(pair.a().failed->kind(), error::Kind::ErrNoMatchingCertificateFingerprint);
  EXPECT_FALSE(pair.a().connected);
  EXPECT_FALSE(pair.b().connected);
  EXPECT_EQ(pair.a().conn.state(), State::failed);
  // The refusal reached the server as an alert.
  EXPECT_TRUE(pair.b().failed);
}

// The mirror case: the client would accept the server, but the server expects another certificate.
// It shows that the server checks the client's certificate as well, and that the client does not
// report a connection the server refused.
TEST(Connection, WrongFingerprintIsRefusedByTheServer) {
  auto ca = new_certificate(), cb = new_certificate(), other = new_certificate();
  Pair pair(config_for(Role::client, ca, cb.fingerprint()), config_for(Role::server, cb, other.fingerprint()));
  pair.handshake();
  ASSERT_TRUE(pair.b().failed);
  EXPECT_EQ(pair.b().failed->kind(), error::Kind::ErrNoMatchingCertificateFingerprint);
  EXPECT_FALSE(pair.a().connected);
  EXPECT_FALSE(pair.b().connected);
}

// The matching fingerprint is last of three. A check that stopped at the first entry, or failed on
// the first mismatch, would refuse this peer.
TEST(Connection, AnyListedFingerprintMatches) {
  auto ca = new_certificate(), cb = new_certificate(), other = new_certificate();
  auto a = config_for(Role::client, ca, other.fingerprint());
  // An unrelated fingerprint under another hash comes first.
  std::string zeros = "00";
  // A SHA-1 digest has 20 bytes: the initial "00" plus 19 rounds of ":00".
  for (int i = 1; i < 20; ++i) zeros += ":00";
  auto sha1 = Fingerprint::parse("sha-1 " + zeros);
  ASSERT_TRUE(sha1);
  a.remote_fingerprints.push_back(*sha1);
  a.remote_fingerprints.push_back(cb.fingerprint());
  Pair pair(std::move(a), config_for(Role::server, cb, ca.fingerprint()));
  ASSERT_TRUE(pair.handshake());
  EXPECT_TRUE(pair.a().connected && pair.b().connected);
}

// Each of the three configs starts out valid and is then broken in one way, so each error kind can
// be tied to its cause.
TEST(Connection, CreationRefusesMissingFingerprintOrCertificate) {
  auto c = config_for(Role::client, new_certificate(), new_certificate().fingerprint());
  c.remote_fingerprints.clear();
  auto r = Connection::create(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::ErrSessionDescriptionNoFingerprint);

  auto d = config_for(Role::client, new_certificate(), new_certificate().fingerprint());
  d.certificate.reset();
  EXPECT_EQ(Connection::create(d).error().kind(), error::Kind::ErrNoCertificates);

  auto e = config_for(Role::client, new_certificate(), new_certificate().fingerprint());
  // Too small to be accepted, whereas the fragmentation test below runs with 300.
  e.mtu = 100;
  EXPECT_EQ(Connection::create(e).error().kind(), error::Kind::OtherDtlsErr);
}

// Drop rules for the handshake under loss: which datagrams of the client (a)
// and the server (b) never arrive.
struct LossCase {
  std::string name;
  // Indexes count that side's own datagrams from 0, and dropped datagrams and retransmissions
  // count too. So {0, 1} loses the first ClientHello and also its first repeat.
  std::vector<std::size_t> client_drops;
  std::vector<std::size_t> server_drops;
};

class HandshakeUnderLoss : public ::testing::TestWithParam<LossCase> {};

// Loses chosen datagrams and expects the handshake to complete through retransmission, driven by
// the virtual clock alone.
TEST_P(HandshakeUnderLoss, RetransmitsOnOurClock) {
  const auto& p = GetParam();
  auto pair = Pair::fresh(Role::client);
  // The link asks this rule once for each datagram sent; true means it is never delivered. The
  // lambda refers to p, which outlives the handshake.
  pair.drop = [&](bool from_a, std::size_t i) {
    const auto& list = from_a ? p.client_drops : p.server_drops;
    return std::find(list.begin(), list.end(), i) != list.end();
  };
  const Instant start = pair.now();
  ASSERT_TRUE(pair.handshake());
  ASSERT_FALSE(pair.a().failed) << pair.a().failed->to_string();
  ASSERT_FALSE(pair.b().failed) << pair.b().failed->to_string();
  ASSERT_TRUE(pair.a().connected && pair.b().connected);
  EXPECT_EQ(pair.a().connected->srtp->local_key, pair.b().connected->srtp->remote_key);
  // Summed over both ends, since which side has to repeat its flight depends on what was lost.
  const auto retransmissions = pair.a().conn.stats().retransmissions + pair.b().conn.stats().retransmissions;
  EXPECT_GE(retransmissions, 1u);
  // Virtual time moved by whole retransmission intervals (1 s, then 2 s ...),
  // while the test ran in far less real time.
  EXPECT_GE(pair.now() - start, std::chrono::seconds(1));
  // 30 s is the point at which an unanswered handshake gives up, as the time-out test below shows.
  EXPECT_LT(pair.now() - start, std::chrono::seconds(30));
}

// In ClientHelloLostTwice the hellos sent at 0 s and 1 s are dropped and the one at 3 s is the
// first to arrive, so at least 3 s of virtual time pass.
INSTANTIATE_TEST_SUITE_P(
    Flights, HandshakeUnderLoss,
    ::testing::Values(LossCase{"ClientHelloLost", {0}, {}}, LossCase{"ClientHelloLostTwice", {0, 1}, {}},
                      LossCase{"ServerFlightLost", {}, {0}}, LossCase{"ClientFinishedFlightLost", {1}, {}},
                      LossCase{"ServerFinishedFlightLost", {}, {1}},
                      LossCase{"EveryFirstTryLost", {0, 2}, {0, 2}}),
    [](const auto& info) { return info.param.name; });

// Nothing arrives in either direction, so the client repeats its ClientHello until the overall
// limit ends the attempt.
TEST(Connection, RetransmissionBacksOffAndTheHandshakeTimesOut) {
  auto pair = Pair::fresh(Role::client);
  pair.drop = [](bool, std::size_t) { return true; };
  const Instant start = pair.now();
  EXPECT_TRUE(pair.handshake());  // ends in failure
  ASSERT_TRUE(pair.a().failed);
  EXPECT_EQ(pair.a().failed->kind(), error::Kind::OtherDtlsErr);
  // The equality can be exact because the virtual clock jumps straight to each deadline. After the
  // send at 23 s the next would be due at 31 s, so the 30 s limit comes first.
  EXPECT_EQ(pair.now() - start, std::chrono::seconds(30));
  // 1 + 2 + 4 + 8 + 8 + ... seconds: the ClientHello went out 6 times
  // before the 30 s limit (at 0, 1, 3, 7, 15 and 23 s).
  EXPECT_EQ(pair.a().sent.size(), 6u);
  // Six datagrams are one original and five repeats.
  EXPECT_EQ(pair.a().conn.stats().retransmissions, 5u);
  // A failed connection must leave no timer behind. Instant::max() stands for no deadline, and
  // std::get throws if any other event is still queued.
  EXPECT_EQ(std::get<Timeout>(pair.a().conn.poll_output()).at, Instant::max());
}

// Here a is the server. The steps build on each other: exchange data, refuse an oversized message,
// then close from a's side.
TEST(Connection, ApplicationDataBothWaysThenClose) {
  auto pair = Pair::fresh(Role::server);
  ASSERT_TRUE(pair.handshake());
  auto& a = pair.a();
  auto& b = pair.b();
  ASSERT_TRUE(a.conn.send(text("from a")));
  ASSERT_TRUE(b.conn.send(text("from b")));
  // The largest message that still fits in one datagram; one byte more is refused further down.
  const Bytes big(a.conn.max_application_data(), 0x5a);
  ASSERT_TRUE(a.conn.send(big));
  pair.pump();
  // Each send arrives as a message of its own, in order, and is not joined to the one before.
  ASSERT_EQ(b.received.size(), 2u);
  EXPECT_EQ(b.received[0], text("from a"));
  EXPECT_EQ(b.received[1], big);
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0], text("from b"));
  // Keeps the limit useful: record overhead may take less than 100 of the 1200 bytes.
  EXPECT_GT(big.size(), 1100u);
  // The big message was a's last send, so the last datagram is the one that carries it.
  EXPECT_LE(a.sent.back().size(), 1200u);

  // Larger than a datagram: refused, nothing sent.
  const auto sent = a.sent.size();
  auto too_big = a.conn.send(Bytes(big.size() + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), error::Kind::OtherDtlsErr);
  // Datagrams leave only when the connection is polled, so the count must be compared after a
  // pump.
  pair.pump();
  EXPECT_EQ(a.sent.size(), sent);

  a.conn.close();
  pair.pump();
  EXPECT_EQ(a.conn.state(), State::closed);
  // The peer gets exactly one Closed event. The side that called close() gets none, though its
  // state is closed too.
  EXPECT_EQ(b.closed, 1);
  EXPECT_EQ(a.closed, 0);
  EXPECT_EQ(b.conn.state(), State::closed);
  EXPECT_FALSE(a.failed || b.failed);
  EXPECT_EQ(a.conn.send(text("late")).error().kind(), error::Kind::ErrConnectionClosed);
  EXPECT_EQ(b.conn.send(text("late")).error().kind(), error::Kind::ErrConnectionClosed);
}

// Covers the calls made in the wrong order: sending or receiving before start(), and starting
// twice.
TEST(Connection, SendBeforeConnectedIsRefused) {
  auto pair = Pair::fresh();
  EXPECT_EQ(pair.a().conn.send(text("x")).error().kind(), error::Kind::ErrHandshakeInProgress);
  // The byte 0x16 is 22, the handshake content type, so the refusal is about the missing start()
  // and not about a foreign packet.
  EXPECT_EQ(pair.a().conn.handle_input(pair.now(), text("\x16")).error().kind(),
            error::Kind::ErrDtlsTransportNotStarted);
  ASSERT_TRUE(pair.a().conn.start(pair.now()));
  EXPECT_EQ(pair.a().conn.start(pair.now()).error().kind(), error::Kind::ErrInvalidDTLSStart);
}

// The parameter says whether the handshake is completed before the junk arrives.
class Malformed : public ::testing::TestWithParam<bool> {};

// Before (false) and after (true) the handshake has finished.
TEST_P(Malformed, DatagramsAreDroppedWithoutHarm) {
  auto pair = Pair::fresh();
  if (GetParam()) {
    ASSERT_TRUE(pair.handshake());
  } else {
    (void)pair.a().conn.start(pair.now());
    (void)pair.b().conn.start(pair.now());
  }
  // In the handshaking case both sides are started but not pumped, so the junk reaches b before
  // a's ClientHello does.
  auto& b = pair.b().conn;
  // Each entry breaks the framing in another way, and each must be refused and counted as one
  // dropped datagram.
  const std::vector<Bytes> junk{
      {},
      text("not dtls at all"),
      {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 1, 2},  // claims 50 bytes, has 2
      {23, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},          // a TLS version
  };
  for (const auto& d : junk) EXPECT_FALSE(b.handle_input(pair.now(), d));
  EXPECT_EQ(b.stats().datagrams_dropped, junk.size());
  // A protected record too short for its nonce and tag.
  EXPECT_FALSE(b.handle_input(pair.now(), Bytes{23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3}));
  // A well-framed record with garbage inside is OpenSSL's to discard.
  Bytes forged{23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 40};
  // Adds 40 filler bytes to match the length in the header, which makes the framing valid and
  // leaves only the contents wrong.
  forged.resize(forged.size() + 40, 0xee);
  EXPECT_TRUE(b.handle_input(pair.now(), forged));
  // The extra one is the short protected record. The forged record was accepted as input and is
  // not counted here.
  EXPECT_EQ(b.stats().datagrams_dropped, junk.size() + 1);
  EXPECT_TRUE(pair.b().received.empty());
  // Holds at once in the connected case. In the other case this is where the handshake runs, which
  // shows that the junk did not disturb it.
  ASSERT_TRUE(pair.run_until([&] { return pair.a().connected && pair.b().connected; }));
  EXPECT_FALSE(pair.a().failed) << pair.a().failed->to_string();
  EXPECT_FALSE(pair.b().failed) << pair.b().failed->to_string();
  ASSERT_TRUE(pair.a().conn.send(text("still here")));
  pair.pump();
  ASSERT_EQ(pair.b().received.size(), 1u);
  EXPECT_EQ(pair.b().received[0], text("still here"));
}

// Bool() yields false and true, and the lambda names them by the stage the connection is in.
INSTANTIATE_TEST_SUITE_P(Connection, Malformed, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Connected" : "Handshaking"; });

// With 300 bytes per datagram the server's certificate flight has to be split, and the handshake
// must still complete from the pieces.
TEST(Connection, SmallMtuFragmentsTheHandshake) {
  auto ca = new_certificate(), cb = new_certificate();
  auto a = config_for(Role::client, ca, cb.fingerprint());
  auto b = config_for(Role::server, cb, ca.fingerprint());
  a.mtu = b.mtu = 300;
  Pair pair(std::move(a), std::move(b));
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.a().connected && pair.b().connected);
  for (const auto* side : {&pair.a(), &pair.b()})
    for (const auto& d : side->sent) EXPECT_LE(d.size(), 300u);
  // Here b is the server. More than three datagrams show that its flights were really split.
  EXPECT_GT(pair.b().sent.size(), 3u);
}

}  // namespace
}  // namespace qs::dtls
