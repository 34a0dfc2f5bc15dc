/*
 * Checks the identity and role choices that a DTLS handshake rests on. Generated certificates are
 * examined through OpenSSL itself instead of our own accessors, then carried through PEM and their
 * fingerprints through SDP text and back. Tables cover the fingerprint spellings that are read or
 * refused, and the client or server role that follows from two setup attributes. The tests share
 * only a fixed time and a small text helper, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <regex>

#include "transport/dtls/certificate.h"
#include "transport/dtls/setup.h"

namespace qs::dtls {
namespace {

// A fixed time, so the validity checks do not depend on the machine's clock.
const WallTime kNow(std::chrono::seconds(1'750'000'000));

TEST(Certificate, IsAFreshSelfSignedP256CertificateValidAroundNow) {
  auto a = Certificate::generate(kNow);
  auto b = Certificate::generate(kNow);
  ASSERT_TRUE(a && b);
  // Both were made for the same instant, so the difference must come from fresh contents and not
  // from the dates.
  EXPECT_NE(a->fingerprint(), b->fingerprint());
  // The certificate comes back untyped and still belongs to `a`; the key and times read from it
  // below are borrowed too, so nothing is freed here.
  auto* x = static_cast<X509*>(a->native_certificate());
  auto* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
  // OpenSSL's name for P-256.
  EXPECT_STREQ(group, "prime256v1");
  // Verifying with the key the certificate itself carries is what proves it self-signed.
  EXPECT_EQ(X509_verify(x, key), 1);  // self-signed
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  // Valid from a day before to 30 days after the given time.
  time_t now = std::chrono::system_clock::to_time_t(kNow);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  // One day before plus 30 days after makes 31.
  EXPECT_EQ(days, 31);
  // X509_cmp_time returns 0 on error, so the strict comparisons here and below also fail for a
  // time that cannot be read.
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &now), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x), &now), 0);
  // Serial numbers differ and are positive.
  const ASN1_INTEGER* sa = X509_get0_serialNumber(x);
  const ASN1_INTEGER* sb = X509_get0_serialNumber(static_cast<X509*>(b->native_certificate()));
  EXPECT_NE(ASN1_INTEGER_cmp(sa, sb), 0);
  // OpenSSL keeps the sign in the type: a negative serial would be V_ASN1_NEG_INTEGER.
  EXPECT_EQ(sa->type, V_ASN1_INTEGER);
}

TEST(Certificate, FingerprintHasTheSdpForm) {
  auto c = Certificate::generate(kNow).value();
  EXPECT_EQ(c.fingerprint().algorithm, "sha-256");
  // One pair and 31 more with colons make the 32 bytes of a SHA-256 digest, in upper case.
  EXPECT_TRUE(std::regex_match(c.fingerprint().to_sdp(), std::regex("sha-256 [0-9A-F]{2}(:[0-9A-F]{2}){31}")))
      << c.fingerprint().to_sdp();
  auto back = Fingerprint::parse(c.fingerprint().to_sdp());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c.fingerprint());
}

TEST(Certificate, PemRoundTripKeepsTheFingerprint) {
  auto c = Certificate::generate(kNow).value();
  auto back = Certificate::from_pem(c.to_pem(), c.private_key_pem());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fingerprint(), c.fingerprint());
  auto other = Certificate::generate(kNow).value();
  // Each half is valid PEM, but the key belongs to another certificate. The mismatch gives the
  // same error kind as unreadable text.
  EXPECT_EQ(Certificate::from_pem(c.to_pem(), other.private_key_pem()).error().kind(),
            error::Kind::ErrCertificatePEMFormatError);
  EXPECT_EQ(Certificate::from_pem("junk", "junk").error().kind(), error::Kind::ErrCertificatePEMFormatError);
}

// An empty `error` means the text must be accepted; only then is `normalised` compared.
struct FingerprintCase {
  std::string name;
  std::string text;
  std::optional<error::Kind> error;
  std::string normalised;
};

class FingerprintParse : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(FingerprintParse, ReadsOrRefuses) {
  const auto& p = GetParam();
  auto r = Fingerprint::parse(p.text);
  if (p.error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *p.error);
  } else {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->to_sdp(), p.normalised);
  }
}

// Joins `n` copies with colons: pairs(3) is "ab:ab:ab". Any `n` below 2 still gives one pair.
std::string pairs(int n, const char* pair = "ab") {
  std::string s = pair;
  for (int i = 1; i < n; ++i) s += std::string(":") + pair;
  return s;
}

// Accepted text is normalised to a lower-case hash name and upper-case hex. The digest must have
// the length of its hash: 20 bytes for SHA-1, 32 for SHA-256, 64 for SHA-512. Md5 has its proper
// 16, so it is the algorithm that is refused. NoColons is all hex digits and, at 96 characters,
// one longer than the 95 of a proper SHA-256 value, so the separators have to be checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, FingerprintParse,
    ::testing::Values(
        FingerprintCase{"Sha256LowerCase", "sha-256 " + pairs(32), std::nullopt, "sha-256 " + pairs(32, "AB")},
        FingerprintCase{"HashNameUpperCase", "SHA-256 " + pairs(32, "AB"), std::nullopt, "sha-256 " + pairs(32, "AB")},
        FingerprintCase{"Sha1", "sha-1 " + pairs(20), std::nullopt, "sha-1 " + pairs(20, "AB")},
        FingerprintCase{"Sha512", "sha-512 " + pairs(64), std::nullopt, "sha-512 " + pairs(64, "AB")},
        FingerprintCase{"Md5", "md5 " + pairs(16), error::Kind::ErrUnsupportedFingerprintAlgorithm, ""},
        FingerprintCase{"NoValue", "sha-256", error::Kind::ErrSessionDescriptionInvalidFingerprint, ""},
        FingerprintCase{"WrongLength", "sha-256 " + pairs(31), error::Kind::ErrSessionDescriptionInvalidFingerprint,
                        ""},
        FingerprintCase{"NotHex", "sha-256 " + pairs(32, "zz"), error::Kind::ErrSessionDescriptionInvalidFingerprint,
                        ""},
        FingerprintCase{"NoColons", "sha-256 " + std::string(96, 'a'),
                        error::Kind::ErrSessionDescriptionInvalidFingerprint, ""}),
    [](const auto& info) { return info.param.name; });

// An empty `role` means that the pair must be refused.
struct RoleCase {
  std::string name;
  Setup local;
  Setup remote;
  std::optional<Role> role;
};

class Roles : public ::testing::TestWithParam<RoleCase> {};

TEST_P(Roles, FollowTheSetupAttributes) {
  const auto& p = GetParam();
  auto r = negotiate_role(p.local, p.remote);
  if (p.role) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *p.role);
  } else {
    EXPECT_FALSE(r);
  }
}

// The active side starts the handshake and so is the DTLS client; the passive side is the server.
// actpass leaves the choice to the other side, so actpass against active makes us the server. Two
// equal values settle nothing, and holdconn makes no connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, Roles,
    ::testing::Values(RoleCase{"OffererActpassAnswerActive", Setup::actpass, Setup::active, Role::server},
                      RoleCase{"OffererActpassAnswerPassive", Setup::actpass, Setup::passive, Role::client},
                      RoleCase{"AnswererActive", Setup::active, Setup::actpass, Role::client},
                      RoleCase{"AnswererPassive", Setup::passive, Setup::actpass, Role::server},
                      RoleCase{"ActiveAgainstPassive", Setup::active, Setup::passive, Role::client},
                      RoleCase{"BothActpass", Setup::actpass, Setup::actpass, std::nullopt},
                      RoleCase{"BothActive", Setup::active, Setup::active, std::nullopt},
                      RoleCase{"BothPassive", Setup::passive, Setup::passive, std::nullopt},
                      RoleCase{"Holdconn", Setup::active, Setup::holdconn, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// An answer takes the opposite of a fixed offer. For actpass it picks active, which makes the
// answerer the client.
TEST(Setup, AnswersAndParses) {
  EXPECT_EQ(answer_setup(Setup::actpass).value(), Setup::active);
  EXPECT_EQ(answer_setup(Setup::active).value(), Setup::passive);
  EXPECT_EQ(answer_setup(Setup::passive).value(), Setup::active);
  EXPECT_FALSE(answer_setup(Setup::holdconn));
  EXPECT_EQ(parse_setup("actpass").value(), Setup::actpass);
  EXPECT_EQ(parse_setup("passive").value(), Setup::passive);
  // Wrong in both case and trailing newline. The error shows the newline escaped, so peer text
  // cannot break the message over two lines.
  auto bad = parse_setup("Active\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Other DTLS Err: unknown setup attribute \"Active\\n\"");
}

}  // namespace
}  // namespace qs::dtls
