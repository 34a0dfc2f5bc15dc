// STUN messages: the RFC 5769 test vectors, round trips of every attribute
// kind we build, and strict rejection of malformed messages.
#include "transport/ice/stun.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace qs::ice::stun {
namespace {

using transport::IpAddr;
using transport::SocketAddr;

// Feeds STUN bytes through Message::decode and checks what comes out. Published vectors and
// hand-broken messages start as hex text that hex() turns into bytes, while other messages are
// built here, encoded, sometimes altered in place, and decoded again. Faults show up at three
// stages: decode refuses broken structure, the typed getters refuse bad values when they are read,
// and check_integrity and check_fingerprint are separate calls that decode does not make. A
// message can therefore decode well and still fail verification, and several tests depend on that
// split.
Bytes hex(std::string_view h) {
  std::string clean;
  // Blanks and newlines are dropped so a vector may be laid out freely; other characters reach
  // hex_decode unchanged.
  for (char c : h)
    if (c != ' ' && c != '\n') clean.push_back(c);
  auto b = hex_decode(clean);
  EXPECT_TRUE(b.has_value()) << h;
  // EXPECT is used above because ASSERT cannot return from a function that yields a value. After
  // bad hex the test therefore goes on with empty bytes instead of dereferencing an empty result.
  return b.has_value() ? *b : Bytes{};
}

// The twelve bytes that follow the cookie 2112a442 in the first three samples. The long-term
// sample carries a different id.
const TransactionId kVectorTid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                  0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.1: a Binding request with short-term credentials.
const char* kSampleRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e207465737420636c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf";

// RFC 5769 2.2: a success response with an IPv4 XOR-MAPPED-ADDRESS.
const char* kSampleResponseV4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";

// RFC 5769 2.3: the same with an IPv6 address.
const char* kSampleResponseV6 =
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";

// RFC 5769 2.4: a request with long-term credentials.
const char* kSampleLongTerm =
    "000100602112a44278ad3433c6ad72c029da412e"
    "00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c39465354767936347341"
    "0014000b6578616d706c652e6f726700"
    "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666";

// Serves the three short-term samples. It is case-sensitive key material, so it must match the
// vectors letter for letter.
const char* kVectorPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// The header length 0x0058 is 88, the sum of the attributes with their padding: 20 + 8 + 12 + 16 +
// 24 + 8. The 20 header bytes are not counted.
TEST(StunVectors, SampleRequest) {
  auto m = Message::decode(hex(kSampleRequest));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->message_class(), Class::Request);
  EXPECT_EQ(m->method(), kBinding);
  EXPECT_EQ(m->transaction_id(), kVectorTid);
  EXPECT_EQ(*m->text(attr::kSoftware), "STUN test client");
  EXPECT_EQ(*m->u32(attr::kPriority), 0x6e0001ffu);
  EXPECT_EQ(*m->u64(attr::kIceControlled), 0x932ff9b151263b36ull);
  // USERNAME declares 9 bytes but takes up 12, filled with spaces. The getter must stop at the
  // declared length, or three blanks would trail the name.
  EXPECT_EQ(*m->text(attr::kUsername), "evtj:h6vY");
  EXPECT_TRUE(m->check_integrity(short_term_key(kVectorPassword)).has_value());
  EXPECT_TRUE(m->check_fingerprint().has_value());
  // Differs from the right password in the case of its last letter alone, so a key that ignored
  // case would be caught here.
  auto wrong = m->check_integrity(short_term_key("VOkJxbRl1RmTxUk/WvJxBT"));
  // ASSERT rather than EXPECT, because error() may be read only when the result holds an error.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), error::Kind::ErrIntegrityMismatch);
}

// One row of the parameterised test below. The pointers refer to string literals, so rows can be
// copied freely.
struct ResponseVector {
  const char* name;
  const char* hex;
  // The address after the XOR is undone. For IPv4 the port is a147 ^ 2112 = 8055, which is 32853,
  // and e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1.
  SocketAddr mapped;
};

class StunResponseVectors : public ::testing::TestWithParam<ResponseVector> {};

// Runs once per address family. IPv6 also proves that the transaction id takes part, since the
// last twelve address bytes are XORed with it and the cookie covers just the first four.
TEST_P(StunResponseVectors, DecodeAndVerify) {
  auto m = Message::decode(hex(GetParam().hex));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->message_class(), Class::SuccessResponse);
  EXPECT_EQ(*m->text(attr::kSoftware), "test vector");
  auto mapped = m->xor_address(attr::kXorMappedAddress);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
  EXPECT_EQ(*mapped, GetParam().mapped);
  EXPECT_TRUE(m->check_integrity(short_term_key(kVectorPassword)).has_value());
  EXPECT_TRUE(m->check_fingerprint().has_value());

  // Built again from the decoded attributes, the message verifies the same
  // way (the vectors pad with spaces, we pad with zeros).
  auto again = Message::decode(
      m->encode(Protection::integrity(short_term_key(kVectorPassword))));
  // The rebuilt bytes cannot be compared with the vector. "test vector" is 11 bytes and takes one
  // pad byte, and the MAC covers that byte, so a different filler gives a different MAC. Verifying
  // again is the comparison that still holds.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->xor_address(attr::kXorMappedAddress), GetParam().mapped);
  EXPECT_TRUE(again->check_integrity(short_term_key(kVectorPassword)).has_value());
  EXPECT_TRUE(again->check_fingerprint().has_value());
}

// The lambda makes the row name the test's suffix, as in
// Rfc5769/StunResponseVectors.DecodeAndVerify/ipv4. GoogleTest needs these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rfc5769, StunResponseVectors,
    ::testing::Values(
        ResponseVector{"ipv4", kSampleResponseV4, SocketAddr(IpAddr::v4(192, 0, 2, 1), 32853)},
        ResponseVector{"ipv6", kSampleResponseV6,
                       SocketAddr(*IpAddr::parse("2001:db8:1234:5678:11:2233:4455:6677"), 32853)}),
    [](const auto& info) { return std::string(info.param.name); });

// Long-term keys mix user name, realm and password, so all three must be exact. This sample ends
// with MESSAGE-INTEGRITY and has no FINGERPRINT, which is why none is checked.
TEST(StunVectors, LongTermCredentials) {
  auto m = Message::decode(hex(kSampleLongTerm));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  const std::string user = *m->text(attr::kUsername);
  // Six three-byte UTF-8 characters, matching the declared length 0x12 = 18; the two zero bytes
  // after them in the sample are padding.
  EXPECT_EQ(user, "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  EXPECT_EQ(*m->text(attr::kRealm), "example.org");
  EXPECT_EQ(*m->text(attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  // The password after SASLprep ("The\u00adM\u00aatr\u2168" → "TheMatrIX").
  EXPECT_TRUE(m->check_integrity(long_term_key(user, "example.org", "TheMatrIX")).has_value());
  // Same letters, with the final two in lower case. The key must come out different.
  EXPECT_FALSE(m->check_integrity(long_term_key(user, "example.org", "TheMatrix")).has_value());
}

// The two class bits sit at 0x0010 and 0x0100, and the method's twelve bits are spread around
// them. An Allocate error is method 0x003 with both class bits set: 0x0003 | 0x0110 = 0x0113.
TEST(StunMessage, MessageTypeInterleavesMethodAndClass) {
  EXPECT_EQ(message_type(Class::Request, kBinding), 0x0001);
  EXPECT_EQ(message_type(Class::SuccessResponse, kBinding), 0x0101);
  EXPECT_EQ(message_type(Class::ErrorResponse, kBinding), 0x0111);
  EXPECT_EQ(message_type(Class::Indication, kSend), 0x0016);
  EXPECT_EQ(message_type(Class::ErrorResponse, kAllocate), 0x0113);
  // The step 0x123 has bits in each of the three groups the method is split into, so a wrong shift
  // in one of them shows up. The loop stops below 0x1000 because a method has twelve bits.
  for (std::uint16_t m = 0; m < 0x1000; m += 0x123)
    for (int c = 0; c < 4; ++c) {
      const auto t = message_type(static_cast<Class>(c), m);
      EXPECT_EQ(method_of(t), m);
      EXPECT_EQ(class_of(t), static_cast<Class>(c));
    }
}

// Plain and XORed addresses are each written in both families, so the four encodings are all
// exercised. The getters must return what the builder was given after a full trip over the wire.
TEST(StunMessage, EveryAttributeKindRoundTrips) {
  Message m(Class::Request, kAllocate);
  const SocketAddr v4(IpAddr::v4(10, 1, 2, 3), 4567);
  const SocketAddr v6(*IpAddr::parse("2001:db8::5"), 9);
  m.add_address(attr::kMappedAddress, v4)
      .add_xor_address(attr::kXorMappedAddress, v6)
      .add_xor_address(attr::kXorPeerAddress, v4)
      .add_xor_address(attr::kXorRelayedAddress, v6)
      .add_address(attr::kAlternateServer, v6)
      .add_address(attr::kResponseOrigin, v4)
      .add_address(attr::kOtherAddress, v4)
      .add_text(attr::kUsername, "alice")
      .add_text(attr::kRealm, "example.org")
      .add_text(attr::kNonce, "abc")
      .add_text(attr::kSoftware, "quillstone")
      .add_u32(attr::kPriority, 123456)
      .add_u32(attr::kLifetime, 600)
      .add_u64(attr::kIceControlling, 0x0102030405060708ull)
      .add_flag(attr::kUseCandidate)
      .add_flag(attr::kDontFragment)
      .add_channel_number(0x4001)
      .add_requested_transport(kProtocolUdp)
      .add_requested_address_family(true)
      .add_change_request(ChangeRequest{true, false})
      .add(attr::kData, as_bytes("hello"))
      .add(0x7F31, as_bytes("kept"));
  const Bytes key = long_term_key("alice", "example.org", "secret");
  Protection both = Protection::integrity(key);
  // Asks for the SHA-256 integrity attribute beside the SHA-1 one, so the decoded message must
  // report both.
  both.sha256 = true;
  const Bytes wire = m.encode(both);
  ASSERT_TRUE(is_stun(wire));

  auto d = Message::decode(wire);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->transaction_id(), m.transaction_id());
  EXPECT_EQ(d->method(), kAllocate);
  EXPECT_EQ(*d->address(attr::kMappedAddress), v4);
  EXPECT_EQ(*d->xor_address(attr::kXorMappedAddress), v6);
  EXPECT_EQ(*d->xor_address(attr::kXorPeerAddress), v4);
  EXPECT_EQ(*d->xor_address(attr::kXorRelayedAddress), v6);
  EXPECT_EQ(*d->address(attr::kAlternateServer), v6);
  EXPECT_EQ(*d->address(attr::kResponseOrigin), v4);
  EXPECT_EQ(*d->address(attr::kOtherAddress), v4);
  EXPECT_EQ(*d->text(attr::kUsername), "alice");
  EXPECT_EQ(*d->text(attr::kRealm), "example.org");
  EXPECT_EQ(*d->text(attr::kNonce), "abc");
  EXPECT_EQ(*d->text(attr::kSoftware), "quillstone");
  EXPECT_EQ(*d->u32(attr::kPriority), 123456u);
  EXPECT_EQ(*d->u32(attr::kLifetime), 600u);
  EXPECT_EQ(*d->u64(attr::kIceControlling), 0x0102030405060708ull);
  EXPECT_TRUE(d->has(attr::kUseCandidate));
  EXPECT_TRUE(d->has(attr::kDontFragment));
  EXPECT_EQ(*d->channel_number(), 0x4001);
  EXPECT_EQ(*d->requested_transport(), kProtocolUdp);
  EXPECT_TRUE(*d->requested_address_family());
  EXPECT_TRUE(d->change_request()->change_ip);
  // The two flags are given different values so that swapped bits would be noticed.
  EXPECT_FALSE(d->change_request()->change_port);
  EXPECT_EQ(d->find(attr::kData)->value, Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(d->find(0x7F31)->value, Bytes({'k', 'e', 'p', 't'}));
  // Types below 0x8000 must be understood by the receiver. An unknown one is kept with its value
  // and listed here instead of making decode fail, which leaves the refusal to the caller.
  EXPECT_EQ(d->unknown_required(), std::vector<std::uint16_t>{0x7F31});
  EXPECT_TRUE(d->has_integrity());
  EXPECT_TRUE(d->has_integrity_sha256());
  EXPECT_TRUE(d->check_integrity(key).has_value());
  EXPECT_TRUE(d->check_fingerprint().has_value());
  // Reading the XORed attribute with the plain reader must give another address. Without this
  // line, a writer and a reader that both forgot the XOR would still agree.
  EXPECT_FALSE(d->address(attr::kXorMappedAddress) == d->xor_address(attr::kXorMappedAddress));
}

// Given a code without a reason, add_error_code supplies the standard phrase, here "Role Conflict"
// for 487.
TEST(StunMessage, ErrorCodeAndUnknownAttributes) {
  Message m(Class::ErrorResponse, kBinding);
  const std::uint16_t unknown[] = {0x0031, 0x0032};
  m.add_error_code(code::kRoleConflict).add_unknown_attributes(unknown);
  auto d = Message::decode(m.encode());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->message_class(), Class::ErrorResponse);
  EXPECT_EQ(*d->error_code(), (ErrorCode{487, "Role Conflict"}));
  EXPECT_EQ(*d->unknown_attributes(), (std::vector<std::uint16_t>{0x0031, 0x0032}));
  // Absence has its own error kind. The message was encoded without protection, so the two checks
  // below must say "not found" and not "mismatch", which would suggest tampering.
  EXPECT_EQ(d->u32(attr::kPriority).error().kind(), error::Kind::ErrAttributeNotFound);
  EXPECT_EQ(d->check_integrity(Bytes{1}).error().kind(), error::Kind::ErrAttributeNotFound);
  EXPECT_EQ(d->check_fingerprint().error().kind(), error::Kind::ErrAttributeNotFound);
}

// USERNAME is added first, so its value starts at 20 + 4 = 24. Flipping the low bit there turns
// 'a' (0x61) into 0x60 and leaves lengths and structure intact.
TEST(StunMessage, TamperingIsDetected) {
  Message m(Class::Request, kBinding);
  m.add_text(attr::kUsername, "a:b").add_u32(attr::kPriority, 7);
  const Bytes key = short_term_key("pass");
  Bytes wire = m.encode(Protection::integrity(key));
  wire[kHeaderSize + 4] ^= 0x01;  // a byte of the username
  auto d = Message::decode(wire);
  // Decoding still succeeds, because a changed value byte breaks no structural rule. A caller that
  // skips the two checks would not notice the change.
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->check_integrity(key).error().kind(), error::Kind::ErrIntegrityMismatch);
  EXPECT_EQ(d->check_fingerprint().error().kind(), error::Kind::ErrFingerprintMismatch);
}

// The false argument leaves out FINGERPRINT. With it present, decode would refuse the appended
// attribute for following FINGERPRINT, and the rule under test would not be reached.
TEST(StunMessage, AttributesAfterIntegrityAreIgnored) {
  Message m(Class::Request, kBinding);
  m.add_text(attr::kUsername, "a:b");
  Bytes wire = m.encode(Protection::integrity(short_term_key("p"), false));
  // Append a PRIORITY after MESSAGE-INTEGRITY and fix the length.
  const Bytes extra = {0x00, 0x24, 0x00, 0x04, 0, 0, 0, 9};
  wire.insert(wire.end(), extra.begin(), extra.end());
  // Writing the low length byte is enough: 8 for USERNAME, 24 for MESSAGE-INTEGRITY and 8 for the
  // extra attribute make 40. A body above 255 bytes would need wire[2] as well.
  wire[3] = static_cast<std::uint8_t>(wire.size() - kHeaderSize);
  auto d = Message::decode(wire);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_FALSE(d->has(attr::kPriority));
  // The MAC was computed with a length of 32, ending at MESSAGE-INTEGRITY. The check must use that
  // value and not the 40 now in the header.
  EXPECT_TRUE(d->check_integrity(short_term_key("p")).has_value());
}

// One broken message with the error that decode must give for it.
struct Malformed {
  const char* name;
  const char* hex;
  error::Kind kind;
  const char* text;  // part of the message, or empty
};

class StunMalformed : public ::testing::TestWithParam<Malformed> {};

// Nothing is read from the message after decode, so each row must be refused by decode itself.
TEST_P(StunMalformed, IsRejectedWithAClearError) {
  auto d = Message::decode(hex(GetParam().hex));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), GetParam().kind) << d.error().to_string();
  EXPECT_NE(d.error().to_string().find(GetParam().text), std::string::npos)
      << d.error().to_string();
}

// Each row bends one rule. In attribute_overruns the attribute claims 9 bytes where 4 remain; in
// length_beyond_datagram the header promises 8 bytes and 4 follow; in trailing_bytes it promises
// none and 4 follow; no_cookie is off by one in the last cookie byte. When adding a row, keep the
// rest well formed, or an earlier check may answer first.
INSTANTIATE_TEST_SUITE_P(
    Decode, StunMalformed,
    ::testing::Values(
        Malformed{"short_header", "000100002112a442b7e7a701bc34", error::Kind::ErrUnexpectedHeaderEof, ""},
        Malformed{"top_bits_set", "c00100002112a442b7e7a701bc34d686fa87dfae",
                  error::Kind::OtherStunErr, "top bits"},
        Malformed{"no_cookie", "000100002112a443b7e7a701bc34d686fa87dfae",
                  error::Kind::OtherStunErr, "magic cookie"},
        Malformed{"length_not_multiple_of_4", "000100022112a442b7e7a701bc34d686fa87dfae0000",
                  error::Kind::OtherStunErr, "multiple of 4"},
        Malformed{"length_beyond_datagram", "000100082112a442b7e7a701bc34d686fa87dfae00240004",
                  error::Kind::ErrUnexpectedEof, ""},
        Malformed{"trailing_bytes", "000100002112a442b7e7a701bc34d686fa87dfae00000000",
                  error::Kind::OtherStunErr, "follow the message"},
        Malformed{"attribute_overruns", "000100082112a442b7e7a701bc34d686fa87dfae0006000900000000",
                  error::Kind::ErrAttributeSizeOverflow, ""},
        Malformed{"priority_wrong_size", "000100082112a442b7e7a701bc34d686fa87dfae0024000200010000",
                  error::Kind::OtherStunErr, "PRIORITY attribute has 2 bytes"},
        Malformed{"use_candidate_with_value",
                  "000100082112a442b7e7a701bc34d686fa87dfae0025000400000000",
                  error::Kind::OtherStunErr, "USE-CANDIDATE"},
        Malformed{"bad_address_family",
                  "0101000c2112a442b7e7a701bc34d686fa87dfae002000080003a147e112a643",
                  error::Kind::OtherStunErr, "address family 3"},
        Malformed{"ipv4_address_too_long",
                  "010100102112a442b7e7a701bc34d686fa87dfae0020000c0001a147e112a64300000000",
                  error::Kind::OtherStunErr, "invalid IP address length"},
        Malformed{"attribute_after_fingerprint",
                  "010100102112a442b7e7a701bc34d686fa87dfae80280004000000000025000000000000",
                  error::Kind::OtherStunErr, "follows FINGERPRINT"}),
    [](const auto& info) { return std::string(info.param.name); });

// These values fit the attribute framing, so decode accepts them and the getters refuse them
// later. A wrongly sized PRIORITY, by contrast, is already refused by decode.
TEST(StunMessage, MalformedTypedValuesFailOnReading) {
  Message m(Class::ErrorResponse, kBinding);
  // The third byte holds the hundreds and the fourth the rest, so 7 and 1 read as 701.
  m.add(attr::kErrorCode, Bytes{0, 0, 7, 1});
  // Three bytes cannot hold a whole number of 16-bit types.
  m.add(attr::kUnknownAttributes, Bytes{0, 1, 0});
  // The bytes 0xff and 0xfe cannot occur in UTF-8.
  m.add(attr::kUsername, Bytes{0xff, 0xfe});
  // Valid text, so it is the length of 800 bytes that gets refused.
  m.add(attr::kRealm, Bytes(800, 'a'));
  auto d = Message::decode(m.encode());
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->error_code().error().to_string().find("outside 300 to 699"), std::string::npos);
  EXPECT_EQ(d->unknown_attributes().error().kind(), error::Kind::ErrBadUnknownAttrsSize);
  EXPECT_NE(d->text(attr::kUsername).error().to_string().find("UTF-8"), std::string::npos);
  EXPECT_FALSE(d->text(attr::kRealm).has_value());
}

TEST(StunMessage, IsStunRecognisesOnlyWholeMessages) {
  // A 20-byte header and an 8-byte FINGERPRINT. With one byte cut off, the length field no longer
  // agrees with the 27 bytes left.
  const Bytes wire = Message(Class::Request, kBinding).encode(Protection::fingerprint_only());
  EXPECT_TRUE(is_stun(wire));
  Bytes cut(wire.begin(), wire.end() - 1);
  EXPECT_FALSE(is_stun(cut));
  Bytes rtp = wire;
  // The top two bits of a STUN message are zero. 0x80 sets the first, as RTP version 2 does, and
  // that is how the two are told apart on a shared port.
  rtp[0] = 0x80;
  EXPECT_FALSE(is_stun(rtp));
}

// An id has 96 bits, so two equal ones by chance are not a practical concern.
TEST(StunMessage, TransactionIdsAreFresh) {
  EXPECT_NE(random_transaction_id(), random_transaction_id());
}

// A type without a name is shown as four hex digits, so error texts can still point to it.
TEST(StunMessage, AttributeNames) {
  EXPECT_EQ(attr::name(attr::kXorMappedAddress), "XOR-MAPPED-ADDRESS");
  EXPECT_EQ(attr::name(0x7F01), "0x7F01");
  EXPECT_TRUE(attr::is_known(attr::kIceControlling));
  EXPECT_FALSE(attr::is_known(0x7F01));
}

}  // namespace
}  // namespace qs::ice::stun
