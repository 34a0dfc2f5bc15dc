/*
 * Checks digests, HMAC, constant-time comparison and Ed25519 against published values and against
 * inputs that must be refused. One parameterised test runs the digest and HMAC rows of a table,
 * choosing the function by a flag in the row. The Ed25519 tests share one seed, public key and
 * signature, kept as hex and decoded at each use, and spoil one of them at a time to see it
 * refused.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "tests/support/case_name.h"

namespace qs::crypto {
namespace {

// Takes only well-formed hex: an odd number of digits or a foreign character leaves no value to
// take.
Bytes hex(std::string_view text) { return hex_decode(text).value(); }

// Published vectors: FIPS 180 and RFC 1321 for the digests, RFC 2202 and
// RFC 4231 ("Jefe") for HMAC.
struct DigestCase {
  // Becomes the name of the test case through describe, so it should differ from row to row.
  std::string_view label;
  Hash hash;
  // Chooses hmac over digest. An empty key could not serve as the mark, because one of the rows is
  // an HMAC with an empty key.
  bool keyed;
  std::string_view key;
  std::string_view data;
  // Lower-case hex, since it is compared with the output of hex_encode as text.
  std::string_view want_hex;
};
std::string describe(const DigestCase& c) { return std::string(c.label); }

class DigestVectors : public testing::TestWithParam<DigestCase> {};

TEST_P(DigestVectors, MatchThePublishedValue) {
  const DigestCase& c = GetParam();
  // Both functions give a result that may hold an error, so one check below serves either path.
  const auto out = c.keyed ? hmac(c.hash, as_bytes(c.key), as_bytes(c.data)) : digest(c.hash, as_bytes(c.data));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(hex_encode(*out), c.want_hex);
  // Ties digest_size to the real output, for example 32 bytes for the 64 hex digits of SHA-256.
  // Keyed rows have their length checked by the hex text alone.
  if (!c.keyed) {
    EXPECT_EQ(out->size(), digest_size(c.hash));
  }
}

constexpr std::string_view kJefeData = "what do ya want for nothing?";

INSTANTIATE_TEST_SUITE_P(
    Crypto, DigestVectors,
    testing::Values(
        DigestCase{"md5 abc", Hash::md5, false, "", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        DigestCase{"sha1 abc", Hash::sha1, false, "", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        DigestCase{"sha224 abc", Hash::sha224, false, "", "abc",
                   "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        DigestCase{"sha256 abc", Hash::sha256, false, "", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"sha384 abc", Hash::sha384, false, "", "abc",
                   "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                   "8086072ba1e7cc2358baeca134c825a7"},
        DigestCase{"sha512 abc", Hash::sha512, false, "", "abc",
                   "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        DigestCase{"sha256 of nothing", Hash::sha256, false, "", "",
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"hmac sha1 jefe", Hash::sha1, true, "Jefe", kJefeData,
                   "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        DigestCase{"hmac sha256 jefe", Hash::sha256, true, "Jefe", kJefeData,
                   "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // An empty key is a valid HMAC key (a STUN password may be empty).
        DigestCase{"hmac sha256 empty key", Hash::sha256, true, "", "",
                   "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}),
    qs::test::DescribedName{});

TEST(Sha256, FixedSizeFormAgreesWithTheGeneralOne) {
  const auto fixed = sha256(as_bytes("abc"));
  // The fixed form gives its bytes without a result around them; they are copied into Bytes so
  // that the two can be compared.
  EXPECT_EQ(Bytes(fixed.begin(), fixed.end()), digest(Hash::sha256, as_bytes("abc")).value());
}

TEST(EqualConstantTime, SameLengthAndBytesOnly) {
  EXPECT_TRUE(equal_constant_time(as_bytes("abc"), as_bytes("abc")));
  // Two empty inputs count as equal.
  EXPECT_TRUE(equal_constant_time({}, {}));
  // Differs in the last byte only, and the "xbc" case below in the first only, so a comparison
  // that misses either end is caught.
  EXPECT_FALSE(equal_constant_time(as_bytes("abc"), as_bytes("abd")));
  // A prefix of the other input must not pass: the length counts as well as the shared bytes.
  EXPECT_FALSE(equal_constant_time(as_bytes("abc"), as_bytes("ab")));
  EXPECT_FALSE(equal_constant_time(as_bytes("xbc"), as_bytes("abc")));
}

// RFC 8032, section 7.1, test 2 (a one-byte message).
constexpr std::string_view kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// Derived from kSeed. Both are 64 hex digits, so 32 bytes, and the signature below has 128 digits,
// so 64 bytes.
constexpr std::string_view kPublic = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(Ed25519, SignsAndDerivesTheKeyOfThePublishedVector) {
  const Bytes message{0x72};
  EXPECT_EQ(ed25519_public_key(hex(kSeed)).value(), hex(kPublic));
  // Ed25519 signatures are deterministic, so signing can be compared with a fixed value and not
  // just verified.
  EXPECT_EQ(ed25519_sign(hex(kSeed), message).value(), hex(kSignature));
  EXPECT_TRUE(ed25519_verify(hex(kPublic), message, hex(kSignature)));
}

TEST(Ed25519, RefusesWhatDoesNotMatch) {
  const Bytes message{0x72};
  Bytes tampered = hex(kSignature);
  // Flips a single bit and keeps the length at 64 bytes, so the refusal must come from the
  // signature check itself.
  tampered[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(hex(kPublic), message, tampered));
  EXPECT_FALSE(ed25519_verify(hex(kPublic), Bytes{0x73}, hex(kSignature)));
  Bytes short_key = hex(kPublic);
  // Leaves 31 bytes; a key of the wrong length must be refused like a signature that does not
  // match.
  short_key.pop_back();
  EXPECT_FALSE(ed25519_verify(short_key, message, hex(kSignature)));
  Bytes short_signature = hex(kSignature);
  short_signature.pop_back();
  EXPECT_FALSE(ed25519_verify(hex(kPublic), message, short_signature));
}

TEST(Ed25519, SeedOfTheWrongLengthIsAnError) {
  Bytes seed = hex(kSeed);
  // Leaves 31 bytes. Signing and deriving the public key must both fail on it, and signing says
  // why.
  seed.pop_back();
  const auto signature = ed25519_sign(seed, Bytes{0x72});
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().to_string(), "an Ed25519 seed is 32 bytes");
  EXPECT_FALSE(ed25519_public_key(seed));
}

}  // namespace
}  // namespace qs::crypto
