// SRTP and SRTCP with keys from a real DTLS handshake.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.h"

#include "tests/transport/dtls/pair.h"
#include "transport/srtp/session.h"

namespace qs::srtp {
namespace {

// The receiver and the error checks find the stream by this SSRC, so both packet builders write
// the same one.
constexpr std::uint32_t kSsrc = 0x11223344;

// Builds an RTP packet with a fixed 12-byte header and a payload of one repeated byte, so size
// must be at least 12. The numbers are written high byte first. The timestamp is the sequence
// number times 90: for 7 that is 630, or 00 00 02 76. Equal arguments give equal bytes, which lets
// tests call it again to get the expected plain packet.
Bytes rtp(std::uint16_t seq, std::size_t size = 1200, std::uint8_t fill = 0x42) {
  Bytes p(size, fill);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(seq * 90 >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i));
  return p;
}

// A receiver report with one report block.
Bytes rtcp_rr() {
  // 0x81 is version 2 with one report block and 201 is the receiver report type. The length field
  // counts 32-bit words less one, so 7 means 8 words, the 32 bytes that the resize below fills up
  // to.
  Bytes p{0x81, 201, 0, 7};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i)));
  p.resize(32, 0x07);
  return p;
}

// Runs a DTLS handshake for each test and keeps the SRTP keys both ends exported. The parameter is
// the protection profile, so each TEST_P runs once per profile.
class SrtpWithDtlsKeys : public ::testing::TestWithParam<Profile> {
 protected:
  void SetUp() override {
    using namespace dtls::testing;
    auto ca = new_certificate(), cb = new_certificate();
    // Each side is given the fingerprint of the other's certificate, so the two must be crossed as
    // they are here.
    auto a = config_for(dtls::Role::client, ca, cb.fingerprint());
    auto b = config_for(dtls::Role::server, cb, ca.fingerprint());
    // With one profile on both sides the handshake has nothing else to choose, which the last
    // check in this method confirms.
    a.srtp_profiles = b.srtp_profiles = {GetParam()};
    Pair pair(std::move(a), std::move(b));
    ASSERT_TRUE(pair.handshake());
    ASSERT_TRUE(pair.a().connected && pair.b().connected);
    // The keys are copied into the fixture because the pair ends with this method.
    keys_a_ = *pair.a().connected->srtp;
    keys_b_ = *pair.b().connected->srtp;
    ASSERT_EQ(keys_a_.profile, GetParam());
  }
  // Builds new sessions on each call, so a test can start again from the same keys with an empty
  // replay history.
  Context context(const dtls::SrtpKeys& k, Options o = {}) { return Context::from_keys(k, o).value(); }

  dtls::SrtpKeys keys_a_, keys_b_;
};

TEST_P(SrtpWithDtlsKeys, RtpAndRtcpRoundTripBothWays) {
  auto a = context(keys_a_);
  auto b = context(keys_b_);
  // Each context has an outbound and an inbound session with different keys, so both directions
  // are run to show that they are matched up the right way round.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    for (std::uint16_t seq : {1, 2, 3}) {
      const Bytes plain = rtp(seq);
      Bytes packet = plain;
      ASSERT_TRUE(from->outbound.protect_rtp(packet));
      // Protection appends a 16-byte tag with GCM and a 10-byte one with HMAC-SHA1-80, so 1200
      // bytes become 1216 or 1210.
      EXPECT_EQ(packet.size(), plain.size() + 16 - (GetParam() == Profile::aes128_cm_sha1_80 ? 6 : 0));
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, packet.begin()));  // header in clear
      // Compares the 1188 payload bytes only and leaves out the tag at the end.
      EXPECT_NE(Bytes(packet.begin() + 12, packet.begin() + 1200), Bytes(plain.begin() + 12, plain.end()));
      auto r = to->inbound.unprotect_rtp(packet);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(packet, plain);
    }
    const Bytes plain = rtcp_rr();
    Bytes packet = plain;
    ASSERT_TRUE(from->outbound.protect_rtcp(packet));
    EXPECT_GT(packet.size(), plain.size());
    ASSERT_TRUE(to->inbound.unprotect_rtcp(packet));
    EXPECT_EQ(packet, plain);
  }
}

TEST_P(SrtpWithDtlsKeys, ANackResendOfTheSameSequenceNumberIsProtectedAgain) {
  auto a = context(keys_a_);
  auto b = context(keys_b_);
  Bytes first = rtp(7), resend = rtp(7);
  ASSERT_TRUE(a.outbound.protect_rtp(first));   // lost on the way
  ASSERT_TRUE(a.outbound.protect_rtp(resend));  // the answer to the NACK
  // The keystream depends on the keys, the SSRC and the packet index, so protecting the same
  // packet twice must give the same bytes.
  EXPECT_EQ(first, resend);
  // The receiver has not seen the first copy, so its replay check lets the second one through.
  ASSERT_TRUE(b.inbound.unprotect_rtp(resend));
  EXPECT_EQ(resend, rtp(7));
}

TEST_P(SrtpWithDtlsKeys, RepeatsAreRefusedWhenNotAllowed) {
  // The replay window is set here as well, but it is allow_repeat_tx that makes the sender refuse
  // a sequence number it has already used.
  auto a = context(keys_a_, Options{.replay_window = 1024, .allow_repeat_tx = false});
  Bytes first = rtp(7), again = rtp(7);
  ASSERT_TRUE(a.outbound.protect_rtp(first));
  auto r = a.outbound.protect_rtp(again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::Error::SrtpSsrcDuplicated(kSsrc, 7));
  // A refused packet must stay in plain form, not half encrypted.
  EXPECT_EQ(again, rtp(7));
}

TEST_P(SrtpWithDtlsKeys, TamperedPacketsAreRefusedAndLeftAlone) {
  auto a = context(keys_a_);
  auto b = context(keys_b_);
  Bytes packet = rtp(10);
  ASSERT_TRUE(a.outbound.protect_rtp(packet));
  // Byte 1 is in the header, which is sent in clear but still authenticated, byte 20 is in the
  // encrypted payload, and the last byte belongs to the tag. A change to any of them has to fail.
  // These failures must not mark sequence number 10 as seen, or the genuine packet would be
  // refused afterwards.
  for (std::size_t at : {std::size_t{1}, std::size_t{20}, packet.size() - 1}) {
    Bytes bad = packet;
    bad[at] ^= 0x01;
    const Bytes copy = bad;
    auto r = b.inbound.unprotect_rtp(bad);
    ASSERT_FALSE(r) << "byte " << at;
    EXPECT_EQ(r.error().kind(), error::Kind::RtpFailedToVerifyAuthTag);
    EXPECT_EQ(bad, copy);
  }
  // The genuine packet still passes afterwards.
  ASSERT_TRUE(b.inbound.unprotect_rtp(packet));

  Bytes report = rtcp_rr();
  ASSERT_TRUE(a.outbound.protect_rtcp(report));
  // Byte 10 lies behind the 8 header bytes that SRTCP leaves in clear, so this changes encrypted
  // data.
  report[10] ^= 0x80;
  EXPECT_EQ(b.inbound.unprotect_rtcp(report).error().kind(), error::Kind::RtcpFailedToVerifyAuthTag);
}

TEST_P(SrtpWithDtlsKeys, ReplaysAreRefused) {
  auto a = context(keys_a_);
  auto b = context(keys_b_);
  Bytes packet = rtp(100);
  ASSERT_TRUE(a.outbound.protect_rtp(packet));
  // Unprotecting works in place, so the protected bytes must be copied before the first call turns
  // them into plain ones.
  Bytes replay = packet;
  ASSERT_TRUE(b.inbound.unprotect_rtp(packet));
  auto r = b.inbound.unprotect_rtp(replay);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::Error::SrtpSsrcDuplicated(kSsrc, 100));

  Bytes report = rtcp_rr();
  ASSERT_TRUE(a.outbound.protect_rtcp(report));
  Bytes report_replay = report;
  ASSERT_TRUE(b.inbound.unprotect_rtcp(report));
  auto rr = b.inbound.unprotect_rtcp(report_replay);
  ASSERT_FALSE(rr);
  // RTCP has no sequence number of its own. The 1 is the SRTCP index, here that of the first
  // report this sender protected.
  EXPECT_EQ(rr.error(), error::Error::SrtcpSsrcDuplicated(kSsrc, 1));
}

TEST_P(SrtpWithDtlsKeys, TheReplayWindowCoversLateNackResends) {
  for (std::size_t window : {std::size_t{1024}, std::size_t{4096}}) {
    auto a = context(keys_a_);
    auto b = context(keys_b_, Options{.replay_window = window});
    std::vector<Bytes> sent;
    // Protects 3001 small packets up front, so that they can be delivered out of order below.
    for (std::uint16_t seq = 0; seq <= 3000; ++seq) {
      Bytes p = rtp(seq, 100);
      ASSERT_TRUE(a.outbound.protect_rtp(p));
      sent.push_back(std::move(p));
    }
    // Delivering the newest packet first puts the top of the window at 3000. Number 2000 is then
    // 1000 behind and fits both sizes, while 1000 is 2000 behind and fits only the window of 4096.
    ASSERT_TRUE(b.inbound.unprotect_rtp(sent[3000]));
    // Late, but inside the window: accepted once.
    Bytes late = sent[3000 - 1000];
    ASSERT_TRUE(b.inbound.unprotect_rtp(late)) << window;
    // Older than a 1024-packet window.
    auto old = b.inbound.unprotect_rtp(sent[3000 - 2000]);
    EXPECT_EQ(old.has_value(), window == 4096) << window;
    if (!old) {
      // A packet too old for the window is reported with the same error as a repeated one, because
      // the receiver cannot tell the two apart.
      EXPECT_EQ(old.error(), error::Error::SrtpSsrcDuplicated(kSsrc, 1000));
    }
  }
}

TEST_P(SrtpWithDtlsKeys, OtherKeysDoNotDecrypt) {
  auto a = context(keys_a_);
  // The sender's own inbound session holds the other direction's keys.
  Bytes packet = rtp(1);
  ASSERT_TRUE(a.outbound.protect_rtp(packet));
  EXPECT_EQ(a.inbound.unprotect_rtp(packet).error().kind(), error::Kind::RtpFailedToVerifyAuthTag);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpWithDtlsKeys,
                         ::testing::Values(Profile::aead_aes_128_gcm, Profile::aes128_cm_sha1_80),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names.
                           return info.param == Profile::aead_aes_128_gcm ? "AeadAes128Gcm" : "Aes128CmSha1_80";
                         });

TEST(Session, CreationChecksKeysAndWindow) {
  // Both profiles take a 16-byte key, but the counter mode one needs a salt of 14 bytes and GCM
  // one of 12. The length errors name the expected size first and the given size second.
  const Bytes key(16, 1), salt14(14, 2), salt12(12, 2);
  auto short_key = Session::create(Direction::outbound, Profile::aes128_cm_sha1_80, Bytes(15), salt14);
  EXPECT_EQ(short_key.error(), error::Error::SrtpMasterKeyLength(16, 15));
  auto gcm_with_cm_salt = Session::create(Direction::inbound, Profile::aead_aes_128_gcm, key, salt14);
  EXPECT_EQ(gcm_with_cm_salt.error(), error::Error::SrtpSaltLength(12, 14));
  auto tiny_window = Session::create(Direction::inbound, Profile::aead_aes_128_gcm, key, salt12, {.replay_window = 10});
  EXPECT_EQ(tiny_window.error().kind(), error::Kind::OtherSrtpErr);
  EXPECT_TRUE(Session::create(Direction::inbound, Profile::aead_aes_128_gcm, key, salt12));
}

TEST(Session, WrongDirectionAndShortPacketsAreClearErrors) {
  const Bytes key(16, 1), salt(14, 2);
  auto out = Session::create(Direction::outbound, Profile::aes128_cm_sha1_80, key, salt).value();
  auto in = Session::create(Direction::inbound, Profile::aes128_cm_sha1_80, key, salt).value();
  // The packet is well formed, so the next two errors can come only from the direction of the
  // session.
  Bytes p = rtp(1);
  EXPECT_EQ(out.unprotect_rtp(p).error().to_string(), "Other SRTP Err: unprotect on an outbound session");
  EXPECT_EQ(in.protect_rtp(p).error().to_string(), "Other SRTP Err: protect on an inbound session");
  // Eleven bytes is one less than the fixed RTP header. The outbound and inbound sessions report
  // this with different errors.
  Bytes tiny(11, 0x80);
  EXPECT_EQ(out.protect_rtp(tiny).error().kind(), error::Kind::ErrTooShortRtp);
  EXPECT_EQ(in.unprotect_rtp(tiny).error(), error::Error::SrtpTooSmall(11, 12));
  Bytes tiny_rtcp(8, 0x80);
  EXPECT_EQ(in.unprotect_rtcp(tiny_rtcp).error(), error::Error::SrtcpTooSmall(8, 8));
  EXPECT_EQ(tiny.size(), 11u);
}

}  // namespace
}  // namespace qs::srtp

namespace qs::srtp {
namespace {

// Our outbound session against an independent SRTP sender written with
// python3-cryptography: same keys, same packets, same bytes on the wire.
// This pins the key and salt layout handed to libsrtp and the profile.
TEST(Session, ProtectMatchesAnIndependentImplementation) {
  // Without the interpreter there is nothing to compare with, so the test is skipped and does not
  // fail.
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
  const Bytes key = hex_decode("e1f97a0d3e018be0d64fa32c06de4139").value();
  const Bytes salt = hex_decode("0ec675ad498afeebb6960b3aabe6").value();
  auto out = Session::create(Direction::outbound, Profile::aes128_cm_sha1_80, key, salt).value();
  for (std::uint16_t seq : {1, 2, 65000}) {
    // The fill byte is the low byte of the sequence number, for example 232 for 65000, so the
    // payloads differ between rounds.
    Bytes packet = rtp(seq, 200, static_cast<std::uint8_t>(seq));
    // Taken before protection, which overwrites the packet in place.
    const std::string plain_hex = hex_encode(packet);
    ASSERT_TRUE(out.protect_rtp(packet));
    SpawnOptions o;
    o.argv = {"/usr/bin/python3", QS_SRTP_REFERENCE, hex_encode(key), hex_encode(salt), plain_hex};
    o.search_path = false;
    auto r = run_capture(o, {}, std::chrono::seconds(30));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->status.success()) << r->err;
    // The script's output has to be the protected packet in hex followed by one newline, with
    // nothing else around it.
    EXPECT_EQ(hex_encode(packet) + "\n", r->out) << "sequence number " << seq;
  }
}

}  // namespace
}  // namespace qs::srtp
