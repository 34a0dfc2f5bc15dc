/*
 * Pins the byte-level behaviour of Packet and of the typed header extension values. Two
 * parameterised suites cover the wire format: one requires parse followed by serialize to
 * reproduce its input exactly, the other requires malformed bytes to fail with an exact message.
 * The single tests read fields, or edit a packet through its setters and then compare the
 * serialised bytes or a re-parsed copy.
 */
#include "transport/rtp/packet.h"

#include <gtest/gtest.h>

#include "tests/transport/rtp/hex.h"
#include "transport/rtp/extensions.h"

namespace qs::rtp {
namespace {

using test::hex;
using test::to_hex;

// `name` becomes the suffix of the generated test's name, so it must be unique in the suite and
// hold only characters GoogleTest accepts there, which rules out spaces and dashes.
struct RoundTrip {
  const char* name;
  const char* bytes;
};

class RtpRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RtpRoundTrip, ParsesAndSerialisesToTheSameBytes) {
  const auto bytes = hex(GetParam().bytes);
  auto p = Packet::parse(bytes);
  ASSERT_TRUE(p) << p.error().to_string();
  auto out = p->serialize();
  ASSERT_TRUE(out) << out.error().to_string();
  // Compared as hex text so that a mismatch prints readable bytes.
  EXPECT_EQ(to_hex(*out), to_hex(bytes));
  // size() has to agree with what serialize() writes, including extension padding, CSRCs and
  // trailing padding.
  EXPECT_EQ(p->size(), bytes.size());
}

// The 16-bit number after the extension profile counts 32-bit words: in OneByteWithPadding, 0002
// covers the eight bytes from 11 on, which leaves 00 ff as payload. A one-byte element packs the
// id in the high nibble and the length minus one in the low nibble, so 11 announces id 1 with two
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Packets, RtpRoundTrip,
    ::testing::Values(
        RoundTrip{"Minimal", "80 60 0001 00000002 00000003"},
        RoundTrip{"WithPayloadAndMarker", "80 e0 ffff 12345678 cafebabe 01 02 03 04 05"},
        RoundTrip{"TwoCsrcs", "82 60 0001 00000002 00000003 11111111 22222222 aa"},
        // One-byte form: id 1 (2 bytes), a padding byte, id 3 (1 byte), trailing padding.
        RoundTrip{"OneByteWithPadding", "90 60 0001 00000002 00000003 bede 0002 11 aabb 00 30 cc 00 00 00 ff"},
        // One-byte form with the id-15 stop: the rest of the block is kept.
        RoundTrip{"OneByteStop", "90 60 0001 00000002 00000003 bede 0002 10 aa f5 12 34 56 78 00"},
        // Two-byte form with app bits 5: id 2 empty, id 200 with 3 bytes.
        RoundTrip{"TwoByte", "90 60 0001 00000002 00000003 1005 0002 02 00 c8 03 010203 00"},
        RoundTrip{"OtherProfile", "90 60 0001 00000002 00000003 abcd 0001 01020304 99"},
        RoundTrip{"EmptyExtensionBlock", "90 60 0001 00000002 00000003 bede 0000"},
        RoundTrip{"Padding", "a0 60 0001 00000002 00000003 01 02 00 00 03"},
        RoundTrip{"PaddingWithNonZeroBytes", "a0 60 0001 00000002 00000003 01 07 07 02"},
        RoundTrip{"EverythingAtOnce", "b1 ff 0102 03040506 0708090a 0b0c0d0e bede 0001 50 55 00 00 de ad 00 02"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Bad {
  const char* name;
  const char* bytes;
  // The whole message is compared, so rewording an error in the parser means changing it here too.
  const char* error;
};

class RtpParseError : public ::testing::TestWithParam<Bad> {};

TEST_P(RtpParseError, FailsWithAClearError) {
  auto p = Packet::parse(hex(GetParam().bytes));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), GetParam().error);
}

// Each case breaks one length or count. CsrcsCut announces three CSRCs and so needs 12 + 12 = 24
// bytes, but has 20. In OneByteElementPastBlock, 13 asks for four data bytes where the block has
// three left. In PaddingCountTooLarge the last byte claims three padding bytes, but only two bytes
// follow the header.
INSTANTIATE_TEST_SUITE_P(
    Packets, RtpParseError,
    ::testing::Values(
        Bad{"Empty", "", "RTP header size insufficient"},
        Bad{"ShortHeader", "80 60 0001 00000002 000000", "RTP header size insufficient"},
        Bad{"Version1", "40 60 0001 00000002 00000003", "Invalid packet version"},
        Bad{"CsrcsCut", "83 60 0001 00000002 00000003 11111111 22222222", "RTP header size insufficient"},
        Bad{"ExtensionHeaderCut", "90 60 0001 00000002 00000003 bede", "RTP header size insufficient for extension"},
        Bad{"ExtensionBlockCut", "90 60 0001 00000002 00000003 bede 0002 10 aa 00 00",
            "RTP header size insufficient for extension"},
        Bad{"OneByteElementPastBlock", "90 60 0001 00000002 00000003 bede 0001 13 aa bb cc",
            "RTP header size insufficient for extension"},
        Bad{"OneByteIdZeroWithLength", "90 60 0001 00000002 00000003 bede 0001 01 aa 00 00",
            "Other RTP Err: one-byte header extension element with id 0 and a nonzero length"},
        Bad{"TwoByteLengthPastBlock", "90 60 0001 00000002 00000003 1000 0001 01 05 aa bb",
            "RTP header size insufficient for extension"},
        Bad{"PaddingCountZero", "a0 60 0001 00000002 00000003 01 00", "wrong padding"},
        Bad{"PaddingCountTooLarge", "a0 60 0001 00000002 00000003 01 03", "wrong padding"},
        Bad{"PaddingWithoutBytes", "a0 60 0001 00000002 00000003",
            "Other RTP Err: padding bit set on a packet with nothing after the header"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtpPacket, FieldsAreReadFromTheirPlaces) {
  // b1 is binary 10 1 1 0001: version 2, padding bit, extension bit, one CSRC. ff is the marker
  // bit plus payload type 127.
  auto p = Packet::parse(hex("b1 ff 0102 03040506 0708090a 0b0c0d0e bede 0001 50 55 00 00 de ad 00 02"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, 127);
  EXPECT_EQ(p->header.sequence_number, 0x0102);
  EXPECT_EQ(p->header.timestamp, 0x03040506u);
  EXPECT_EQ(p->header.ssrc, 0x0708090au);
  EXPECT_EQ(p->header.csrc, std::vector<uint32_t>{0x0b0c0d0e});
  EXPECT_EQ(p->header.extension_form(), ExtensionForm::OneByte);
  ASSERT_TRUE(p->header.extension(5));
  EXPECT_EQ(to_hex(*p->header.extension(5)), "55");
  EXPECT_EQ(to_hex(p->payload), "dead");
  // The count byte belongs to `padding`, and neither padding byte shows up in `payload`.
  EXPECT_EQ(to_hex(p->padding), "0002");
}

TEST(RtpPacket, SettingAnExtensionKeepsEverythingElse) {
  auto p = Packet::parse(hex("90 60 0001 00000002 00000003 bede 0002 11 aabb 00 30 cc 00 00 00 ff"));
  ASSERT_TRUE(p);
  const uint8_t seq[2] = {0x12, 0x34};
  ASSERT_TRUE(p->header.set_extension(3, seq));  // replaced in place, padding before it kept
  ASSERT_TRUE(p->header.set_extension(4, seq));  // appended
  auto out = p->serialize();
  ASSERT_TRUE(out);
  // The elements now take 4 + 3 + 3 = 10 bytes, zero-filled to 12, so the word count rises from 2
  // to 3. The payload deliberately begins with 00, which would expose a block length that is off
  // by even one byte.
  EXPECT_EQ(to_hex(*out), "90600001 00000002 00000003 bede0003 11aabb00 31123441 12340000 00ff");
  auto back = Packet::parse(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.sequence_number, 1);
  EXPECT_EQ(back->payload, (std::vector<uint8_t>{0x00, 0xff}));
  EXPECT_EQ(to_hex(*back->header.extension(1)), "aabb");
}

// The one-byte form can carry ids 1 to 14 and lengths 1 to 16. Id 15 is reserved there, and an
// empty value has no encoding because the length is stored minus one, so both need the two-byte
// form.
TEST(RtpPacket, FirstExtensionPicksTheForm) {
  Packet p;
  p.header.payload_type = 96;
  const uint8_t one[1] = {7};
  ASSERT_TRUE(p.header.set_extension(14, one));
  EXPECT_EQ(p.header.extension_form(), ExtensionForm::OneByte);
  Packet q;
  ASSERT_TRUE(q.header.set_extension(15, one));
  EXPECT_EQ(q.header.extension_form(), ExtensionForm::TwoByte);
  Packet r;
  ASSERT_TRUE(r.header.set_extension(1, {}));
  EXPECT_EQ(r.header.extension_form(), ExtensionForm::TwoByte);
}

TEST(RtpPacket, OneByteBlockMovesToTwoByteForALargeElement) {
  Packet p;
  const uint8_t small[2] = {1, 2};
  ASSERT_TRUE(p.header.set_extension(1, small));
  // 17 bytes is one more than a one-byte element can hold, which forces the switch; element 1,
  // stored earlier, must survive it.
  std::vector<uint8_t> big(17, 9);
  ASSERT_TRUE(p.header.set_extension(2, big));
  EXPECT_EQ(p.header.extension_form(), ExtensionForm::TwoByte);
  auto out = p.serialize();
  ASSERT_TRUE(out);
  auto back = Packet::parse(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_hex(*back->header.extension(1)), "0102");
  EXPECT_EQ(back->header.extension(2)->size(), 17u);
}

TEST(RtpPacket, ExtensionErrors) {
  Packet p;
  const uint8_t one[1] = {1};
  // Id 0 marks padding inside a block, so no element may use it.
  EXPECT_FALSE(p.header.set_extension(0, one));
  // 256 is one past what the two-byte form's 8-bit length can express, so no form fits.
  std::vector<uint8_t> huge(256, 0);
  EXPECT_FALSE(p.header.set_extension(3, huge));
  auto other = Packet::parse(hex("90 60 0001 00000002 00000003 abcd 0001 01020304"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->header.set_extension(1, one).error().to_string(),
            "header extension id must be 0 without one- or two-byte extensions");
  // A one-byte element that no longer fits its form fails on serialising.
  Packet q;
  ASSERT_TRUE(q.header.set_extension(1, one));
  // Writing to `data` directly bypasses set_extension, which would have changed the form, so
  // serialize() has to check the length itself.
  q.header.extensions[0].data.assign(20, 0);
  EXPECT_EQ(q.serialize().error().to_string(), "one-byte header extension payload must be at most 16 bytes");
}

TEST(RtpPacket, RemovingTheLastExtensionDropsTheBlock) {
  Packet p;
  const uint8_t v[2] = {1, 2};
  ASSERT_TRUE(p.header.set_extension(1, v));
  EXPECT_TRUE(p.header.remove_extension(1));
  // The second removal returns false because no element with that id is left.
  EXPECT_FALSE(p.header.remove_extension(1));
  EXPECT_FALSE(p.header.has_extension);
  // 12 bytes is the bare fixed header: the four-byte extension header must go along with the last
  // element.
  EXPECT_EQ(p.serialize()->size(), 12u);
}

TEST(RtpPacket, SetPaddingWritesZerosAndTheCount) {
  Packet p;
  p.payload = {1, 2, 3};
  p.set_padding(5);
  // The first byte is a0, version 2 with the padding bit set. The five padding bytes include the
  // count itself: four zeros, then 05, for 12 + 3 + 5 = 20 bytes.
  EXPECT_EQ(to_hex(*p.serialize()), "a0000000 00000000 00000000 01020300 00000005");
  p.set_padding(0);
  EXPECT_EQ(p.serialize()->size(), 15u);
}

TEST(HeaderExtensionValues, ReadAndWrite) {
  EXPECT_EQ(TransportCcExtension::parse(hex("1234"))->sequence, 0x1234);
  EXPECT_FALSE(TransportCcExtension::parse(hex("12")));
  EXPECT_EQ(to_hex(TransportCcExtension{0xabcd}.bytes()), "abcd");
  // Two 12-bit fields share the three bytes: 001 is the minimum and 002 the maximum. 0x1000 below
  // needs 13 bits and is refused.
  auto pd = PlayoutDelay::parse(hex("001002"));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->min_delay, 1);
  EXPECT_EQ(pd->max_delay, 2);
  EXPECT_EQ(to_hex(*(PlayoutDelay{0, 0}.bytes())), "000000");
  EXPECT_FALSE((PlayoutDelay{0x1000, 0}.bytes()));
  // NTP time has 32 fraction bits and this value has 18, so one second, 1 << 32, shifts right by
  // 14 to 1 << 18, the same number as 0x040000 on the next line.
  EXPECT_EQ(AbsSendTime::from_ntp(uint64_t(1) << 32).value, 1u << 18);
  EXPECT_EQ(AbsSendTime::parse(hex("040000"))->value, 0x040000u);
  // 0x85 is the voice flag in the top bit plus level 5 in the low seven bits, which is why level
  // 128 cannot be written.
  auto level = AudioLevel::parse(hex("85"));
  ASSERT_TRUE(level);
  EXPECT_TRUE(level->voice);
  EXPECT_EQ(level->level, 5);
  EXPECT_FALSE((AudioLevel{false, 128}.bytes()));
}

}  // namespace
}  // namespace qs::rtp

namespace qs::rtp {
namespace {

TEST(RtpPacket, LongPaddingInsideTheBlockRoundTrips) {
  // 70000 padding bytes before one element: more than 16 bits can count.
  std::vector<uint8_t> bytes = test::hex("90 60 0001 00000002 00000003 bede 445d");
  // The zeros go between the extension header and the element, so they count as padding in front
  // of it.
  bytes.resize(bytes.size() + 70000, 0);
  bytes.insert(bytes.end(), {0x10, 0xaa, 0x00, 0x00});
  // 16 is the fixed header plus the extension header. The block is 70000 + 4 = 70004 bytes, or
  // 17501 words, which is 0x445d.
  ASSERT_EQ((bytes.size() - 16) / 4, 0x445du);
  auto p = Packet::parse(bytes);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->header.extensions.size(), 1u);
  // A 16-bit counter would wrap to 70000 - 65536 = 4464 here, and the packet would serialise too
  // short.
  EXPECT_EQ(p->header.extensions[0].padding_before, 70000u);
  EXPECT_EQ(*p->serialize(), bytes);
}

}  // namespace
}  // namespace qs::rtp
