// DCEP messages byte for byte, the reliability mapping and the refusals.
#include <gtest/gtest.h>

#include "transport/datachannel/dcep.h"

namespace qs::datachannel {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes `head` by value so a braced header can be extended and returned. The text goes in raw,
// with no terminator or length: the caller writes the lengths in the header by hand, and they
// count bytes, so "é" needs 2.
Bytes with_text(Bytes head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

// One OPEN seen from both ends: the middle fields are what open_message is given, and `wire` is
// the exact encoding expected for them.
struct OpenCase {
  const char* name;
  Reliability reliability;
  uint16_t priority;
  std::string label;
  std::string protocol;
  Bytes wire;
};

class OpenBytes : public ::testing::TestWithParam<OpenCase> {};

// Parses the table's bytes, not the encoder's output, so that a mistake made the same way in
// encoding and parsing cannot cancel out.
TEST_P(OpenBytes, EncodeAndParseExactly) {
  const OpenCase& c = GetParam();
  OpenMessage m = open_message(c.reliability, c.priority, c.label, c.protocol);
  auto wire = encode(m);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, c.wire);
  auto parsed = parse_dcep(c.wire);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  ASSERT_TRUE(std::holds_alternative<OpenMessage>(*parsed));
  EXPECT_EQ(std::get<OpenMessage>(*parsed), m);
  // The limit must survive its mapping to a channel type and a 32-bit parameter. The Lifetime row
  // has type 0x02 and parameter 0x00011170, which is 70000 ms again; an unordered channel adds
  // 0x80 to the type, as in 0x81 for no retransmissions.
  EXPECT_EQ(reliability_of(m), c.reliability);
}

// The viewer's four channels, and the other channel types.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenBytes,
    ::testing::Values(
        OpenCase{"Exchange", {}, 256, "exchange", "",
                 with_text({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x08, 0x00, 0x00}, "exchange")},
        OpenCase{"MotionUnorderedNoRetransmits", {false, 0, std::nullopt}, 256, "motion-v1", "",
                 with_text({0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x09, 0x00, 0x00}, "motion-v1")},
        OpenCase{"Input", {}, 256, "input", "", with_text({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x00}, "input")},
        OpenCase{"Control", {}, 256, "control", "",
                 with_text({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x00}, "control")},
        OpenCase{"UnorderedReliable", {false, std::nullopt, std::nullopt}, 128, "u", "p",
                 with_text({0x03, 0x80, 0x00, 0x80, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x01}, "up")},
        OpenCase{"OrderedRetransmits", {true, 7, std::nullopt}, 512, "r", "",
                 with_text({0x03, 0x01, 0x02, 0x00, 0, 0, 0, 7, 0x00, 0x01, 0x00, 0x00}, "r")},
        OpenCase{"Lifetime", {true, std::nullopt, std::chrono::milliseconds(70000)}, 1024, "", "chat",
                 with_text({0x03, 0x02, 0x04, 0x00, 0x00, 0x01, 0x11, 0x70, 0x00, 0x00, 0x00, 0x04}, "chat")},
        OpenCase{"UnorderedLifetime", {false, std::nullopt, std::chrono::milliseconds(1)}, 256, "é", "",
                 with_text({0x03, 0x82, 0x01, 0x00, 0, 0, 0, 1, 0x00, 0x02, 0x00, 0x00}, "é")}),
    [](const auto& info) { return std::string(info.param.name); });

// An ACK is its type byte alone, so even one more byte is refused (the LongAck row below).
TEST(Dcep, Ack) {
  EXPECT_EQ(encode(AckMessage{}), (Bytes{0x02}));
  auto parsed = parse_dcep(Bytes{0x02});
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::holds_alternative<AckMessage>(*parsed));
}

// `error` is the whole text, compared exactly: rewording a message in the parser means changing
// its row here.
struct BadCase {
  const char* name;
  Bytes wire;
  const char* error;
};

class Refused : public ::testing::TestWithParam<BadCase> {};

TEST_P(Refused, WithAClearError) {
  auto parsed = parse_dcep(GetParam().wire);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().to_string(), GetParam().error);
}

// The lengths must fill the message exactly: LabelPastTheEnd needs 12 + 5 = 17 bytes but has 13,
// and TrailingBytes needs 13 but has 14. In LengthsOverflowTogether the sum 12 + 65535 + 65535 is
// 131082, which would wrap to 10 in 16 bits. For the UTF-8 rows, 0xff occurs in no valid text, and
// 0xc3 starts a two-byte character that 0x28 cannot continue.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        BadCase{"Empty", {}, "empty DCEP message"},
        BadCase{"UnknownType", {0x04}, "unknown DCEP message type 0x04"},
        BadCase{"LongAck", {0x02, 0x00}, "DATA_CHANNEL_ACK of 2 bytes (1 expected)"},
        BadCase{"ShortOpen", {0x03, 0x00, 0x01, 0x00, 0, 0, 0}, "DATA_CHANNEL_OPEN of 7 bytes is shorter than its 12-byte header"},
        BadCase{"UnknownChannelType", {0x03, 0x03, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown channel type 0x03"},
        BadCase{"LabelPastTheEnd", {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 5, 0, 0, 'a'},
                "DATA_CHANNEL_OPEN of 13 bytes does not hold its 5-byte label and 0-byte protocol exactly"},
        BadCase{"TrailingBytes", {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'},
                "DATA_CHANNEL_OPEN of 14 bytes does not hold its 1-byte label and 0-byte protocol exactly"},
        BadCase{"LengthsOverflowTogether", {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
                "DATA_CHANNEL_OPEN of 12 bytes does not hold its 65535-byte label and 65535-byte protocol exactly"},
        BadCase{"LabelNotUtf8", {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 1, 0, 0, 0xff}, "channel label is not valid UTF-8"},
        BadCase{"ProtocolNotUtf8", {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0xc3, 0x28},
                "channel protocol is not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reliability, Checks) {
  EXPECT_TRUE(check(Reliability{}));
  // Zero retransmissions is a real limit, distinct from nullopt, which means no limit.
  EXPECT_TRUE(check(Reliability{false, 0, std::nullopt}));
  auto both = check(Reliability{true, 3, std::chrono::milliseconds(10)});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "a channel limits either its retransmissions or its message lifetime, not both");
  // The lifetime travels in 32 bits, so 4294967296 ms is one too many. The cast comes before the
  // addition because UINT32_MAX + 1 in unsigned arithmetic would wrap to 0.
  EXPECT_FALSE(check(Reliability{true, std::nullopt, std::chrono::milliseconds(int64_t(UINT32_MAX) + 1)}));
  EXPECT_FALSE(check(Reliability{true, std::nullopt, std::chrono::milliseconds(-1)}));
}

// The wire parameter has 32 bits but the result stops at 65535. Plain truncation would turn 100000
// into 34464, a much tighter limit than the peer asked for.
TEST(Reliability, LargeRetransmitParameterSaturates) {
  OpenMessage m;
  m.channel_type = ChannelType::PartialReliableRexmitUnordered;
  m.reliability_parameter = 100000;
  EXPECT_EQ(reliability_of(m), (Reliability{false, 65535, std::nullopt}));
}

// The label length has 16 bits on the wire, so 65535 bytes is the most it can state; 65536 would
// be written as 0.
TEST(Dcep, OverlongLabelIsRefused) {
  OpenMessage m;
  m.label = std::string(65536, 'x');
  EXPECT_FALSE(encode(m));
}

}  // namespace
}  // namespace qs::datachannel
