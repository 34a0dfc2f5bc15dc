/*
 * Checks that RTCP compound packets parse into typed structures and serialise back to the same
 * bytes. Table-driven cases cover the packet types and the exact error texts, while the single
 * tests look at fields, derived values such as lost sequence numbers, and packets built by hand.
 * Padding is kept on the surrounding Packet and not in the typed body, so a body can be compared
 * without it. The length field in each header counts 32-bit words less one, which must be kept
 * right when a hex string is edited.
 */
#include "transport/rtp/rtcp.h"

#include <gtest/gtest.h>

#include "tests/transport/rtp/hex.h"

namespace qs::rtp::rtcp {
namespace {

using test::hex;
using test::to_hex;

// A transport-wide feedback packet: base 1, 20 statuses, reference time 256,
// feedback count 5; a run of five small deltas, a two-bit vector
// (large, lost, small, small, lost, lost, small), a one-bit vector of which
// only the first 8 symbols count, 12 delta bytes, P-bit padding of 2.
constexpr const char* kTwccFixture =
    "af cd 0009 fa17fa17 00000bb8 0001 0014 000100 05 2005 e141 b001 0102030405 ff38 060708 090a 0002";

struct RoundTrip {
  const char* name;
  const char* bytes;
};

class RtcpRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Comparing the bytes also covers parts that the typed fields could lose, such as padding, profile
// extensions and unused chunk bits.
TEST_P(RtcpRoundTrip, ParsesAndSerialisesToTheSameBytes) {
  const auto bytes = hex(GetParam().bytes);
  auto c = parse(bytes);
  ASSERT_TRUE(c) << c.error().to_string();
  auto out = serialize(*c);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(to_hex(*out), to_hex(bytes));
  // A value copy serialises the same (nothing hides in the parser).
  Compound copy = *c;
  EXPECT_EQ(copy, *c);
}

// The first byte holds version 2 in its top bits, then the padding bit 0x20 and a five-bit count
// or format, so 0xa1 is a padded packet with one report. In ReceiverReportPadded the length 0008
// means nine words, the last of them padding whose final byte gives its size of 4.
// TransportCcTwoLargeDeltas uses the extreme deltas 8000 and 7fff, that is -32768 and 32767.
INSTANTIATE_TEST_SUITE_P(
    Packets, RtcpRoundTrip,
    ::testing::Values(
        RoundTrip{"SenderReport",
                  "81c8000c 902f9e2e da8bd1fc dddddddd 22334455 00000001 00000020 "
                  "bc5e9a40 00ffffff 00000046 00000111 00001111 00002222"},
        RoundTrip{"SenderReportWithProfileExtension", "80c80007 902f9e2e da8bd1fc dddddddd 22334455 00000001 00000020 01020304"},
        RoundTrip{"ReceiverReport",
                  "81c90007 902f9e2e bc5e9a40 0a000005 00010046 00000111 00001111 00002222"},
        RoundTrip{"ReceiverReportPadded",
                  "a1c90008 902f9e2e bc5e9a40 0a000005 00010046 00000111 00001111 00002222 00000004"},
        RoundTrip{"SourceDescription", "81ca0003 902f9e2e 01036162 63000000"},
        RoundTrip{"SourceDescriptionTwoChunks", "82ca0004 11111111 01016100 22222222 02000000"},
        RoundTrip{"GoodbyeWithReason", "81cb0002 902f9e2e 03627965"},
        RoundTrip{"GoodbyeTwoSources", "82cb0002 11111111 22222222"},
        RoundTrip{"GenericNack", "81cd0003 902f9e2e 902f9e2e 00060003"},
        RoundTrip{"PictureLossIndication", "81ce0002 902f9e2e 902f9e2e"},
        RoundTrip{"FullIntraRequest", "84ce0004 902f9e2e 00000000 12345678 03000000"},
        RoundTrip{"TransportCcFeedback", kTwccFixture},
        // Alignment zeros without the P bit stay as the tail.
        RoundTrip{"TransportCcZeroTail", "8fcd0005 fa17fa17 00000bb8 0007 0001 000001 00 2001 0a 00"},
        RoundTrip{"TransportCcTwoLargeDeltas", "afcd0006 00000001 00000002 fffe 0002 000010 ff 4002 8000 7fff 0002"},
        RoundTrip{"Application", "80cc0002 902f9e2e 6e616d65"},
        RoundTrip{"ExtendedReport", "80cf0001 902f9e2e"},
        RoundTrip{"Remb", "8fce0005 902f9e2e 00000000 52454d42 0113c0de 12345678"},
        RoundTrip{"Compound", "80c90001 902f9e2e 81ca0003 902f9e2e 01036162 63000000 81ce0002 902f9e2e 902f9e2e"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Bad {
  const char* name;
  const char* bytes;
  const char* error;
};

class RtcpParseError : public ::testing::TestWithParam<Bad> {};

TEST_P(RtcpParseError, FailsWithAClearError) {
  auto c = parse(hex(GetParam().bytes));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), GetParam().error);
}

// In PliWithExtraBytes the length 0003 means 16 bytes, of which 12 follow the header.
// ReportBlockMissing announces one block but has room only for the SSRC. PaddingCountTooLarge
// claims 9 bytes in a packet of 8. NackPartialItem loses two bytes of its four-byte item to
// padding. SecondPacketBroken shows that one bad packet fails the whole compound, even after a
// good one.
INSTANTIATE_TEST_SUITE_P(
    Packets, RtcpParseError,
    ::testing::Values(
        Bad{"Empty", "", "empty compound packet"},
        Bad{"HeaderCut", "81c8", "header too small"},
        Bad{"Version1", "41c90001 902f9e2e", "Invalid packet version"},
        Bad{"LengthPastEnd", "81c90007 902f9e2e", "Packet too short to be read"},
        Bad{"ReportBlockMissing", "81c90001 902f9e2e", "Packet too short to be read"},
        Bad{"PaddingCountZero", "a0c90001 00000000", "wrong padding"},
        Bad{"PaddingCountTooLarge", "a0c90001 00000009", "wrong padding"},
        Bad{"PliWithExtraBytes", "81ce0003 902f9e2e 902f9e2e 00000000",
            "Other RTCP Err: picture loss indication of 12 bytes, expected 8"},
        Bad{"SdesItemCut", "81ca0002 902f9e2e 01036162", "Packet too short to be read"},
        Bad{"SdesNonZeroPadding", "81ca0003 902f9e2e 01036162 63000100",
            "Other RTCP Err: source description chunk with nonzero padding"},
        Bad{"GoodbyeJunkAfterReason", "81cb0003 902f9e2e 01620000 00000000",
            "Other RTCP Err: goodbye with bytes after its reason"},
        Bad{"NackPartialItem", "a1cd0003 902f9e2e 902f9e2e 00060002",
            "Other RTCP Err: generic NACK with a partial item"},
        Bad{"FirPartialEntry", "84ce0003 902f9e2e 00000000 12345678", "Other RTCP Err: full intra request with a partial entry"},
        Bad{"TwccChunksMissing", "8fcd0004 fa17fa17 00000bb8 0001 0014 00010005", "Packet too short to be read"},
        Bad{"SecondPacketBroken", "80c90001 902f9e2e 81c9", "header too small"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rtcp, TransportCcFixtureFields) {
  auto c = parse(hex(kTwccFixture));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  const auto* f = (*c)[0].as<TransportCcFeedback>();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sender_ssrc, 0xfa17fa17u);
  EXPECT_EQ(f->media_ssrc, 0xbb8u);
  EXPECT_EQ(f->base_sequence, 1);
  EXPECT_EQ(f->status_count, 20);
  EXPECT_EQ(f->reference_time, 256u);
  EXPECT_EQ(f->feedback_count, 5);
  ASSERT_EQ(f->chunks.size(), 3u);
  // Chunk 0x2005 has a clear top bit, so it is a run: the symbol 1 in the next two bits and the
  // length 5 in the low thirteen.
  EXPECT_EQ(std::get<RunLengthChunk>(f->chunks[0]), (RunLengthChunk{StatusSymbol::SmallDelta, 5}));
  EXPECT_TRUE(std::get<StatusVectorChunk>(f->chunks[1]).two_bit);
  EXPECT_FALSE(std::get<StatusVectorChunk>(f->chunks[2]).two_bit);
  // Only received packets have a delta. A small one takes one unsigned byte and a large one two
  // signed bytes, so ff38 reads as -200.
  EXPECT_EQ(f->deltas, (std::vector<int16_t>{1, 2, 3, 4, 5, -200, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(f->tail.empty());
  EXPECT_EQ(to_hex((*c)[0].padding), "0002");

  const auto statuses = f->statuses();
  ASSERT_EQ(statuses.size(), 20u);
  std::string shape;
  for (const auto& s : statuses) shape += char('0' + int(s.symbol));
  // The chunks give 5 + 7 + 8 = 20 symbols. The last vector has room for 14, and its remaining six
  // lie past the status count.
  EXPECT_EQ(shape, "11111201100111000000");
  EXPECT_EQ(statuses[5].sequence, 6);
  // Deltas are handed out in order to the received statuses: the sixth status takes the sixth
  // delta, and the lost one after it takes none.
  EXPECT_EQ(statuses[5].delta, std::optional<int16_t>(-200));
  EXPECT_EQ(statuses[6].delta, std::nullopt);
  EXPECT_EQ(statuses[13].delta, std::optional<int16_t>(10));
}

TEST(Rtcp, TransportCcDeltasMayRunShort) {
  // Two received statuses but one delta: the second counts without a time.
  auto c = parse(hex("8fcd0005 00000001 00000002 0001 0002 000000 00 2002 0500"));
  ASSERT_TRUE(c);
  const auto* f = (*c)[0].as<TransportCcFeedback>();
  ASSERT_TRUE(f);
  // The zeros after the first delta read as a second small delta of 0.
  EXPECT_EQ(f->deltas, (std::vector<int16_t>{5, 0}));
  // Here the symbols are large, so the two bytes left make a single delta of -32763 and the second
  // status has to go without.
  auto short_one = parse(hex("8fcd0005 00000001 00000002 0001 0002 000000 00 4002 8005"));
  ASSERT_TRUE(short_one);
  const auto* g = (*short_one)[0].as<TransportCcFeedback>();
  EXPECT_EQ(g->deltas, (std::vector<int16_t>{int16_t(0x8005)}));
  EXPECT_EQ(g->statuses()[1].delta, std::nullopt);
}

TEST(Rtcp, NackItemsAndLostNumbers) {
  GenericNack n;
  // Bit i of the mask stands for the number i + 1 after the first, modulo 65536. So {65535,
  // 0x0001} means 65535 and 0, and a full mask after 10 covers 10 to 26, which is 17 numbers.
  n.pairs = {{65535, 0x0001}, {10, 0xffff}};
  EXPECT_EQ(n.lost()[0], 65535);
  EXPECT_EQ(n.lost()[1], 0);
  EXPECT_EQ(n.lost().size(), 2u + 17u);
  const uint16_t lost[] = {100, 101, 116, 117, 5};
  auto pairs = GenericNack::pairs_for(lost);
  ASSERT_EQ(pairs.size(), 3u);
  // 101 is one after 100 and sets bit 0; 116 is sixteen after and sets bit 15. 117 is out of reach
  // of the mask and starts a new pair, as does 5.
  EXPECT_EQ(pairs[0], (NackPair{100, 0x8001}));
  EXPECT_EQ(pairs[1], (NackPair{117, 0}));
  EXPECT_EQ(pairs[2], (NackPair{5, 0}));
}

TEST(Rtcp, BuiltPacketsGetLengthCountAndPadding) {
  TransportCcFeedback f;
  f.base_sequence = 7;
  f.status_count = 1;
  f.chunks = {RunLengthChunk{StatusSymbol::SmallDelta, 1}};
  f.deltas = {10};
  ReceiverReport rr;
  rr.ssrc = 1;
  rr.reports.push_back(ReceptionReport{});
  rr.reports[0].set_lost_packets(-5);
  auto out = serialize({Packet(rr), Packet(f)});
  ASSERT_TRUE(out);
  // The loss of -5 is stored in 24 bits as fffffb. The feedback is 23 bytes long, so one padding
  // byte of value 1 fills the last word and the padding bit turns 8f into af.
  EXPECT_EQ(to_hex(*out),
            "81c90007 00000001 00000000 00fffffb 00000000 00000000 00000000 00000000 "
            "afcd0005 00000000 00000000 00070001 00000000 20010a01");
  auto back = parse(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].as<ReceiverReport>()->reports[0].lost_packets(), -5);
  // The added padding does not make the body differ from f.
  EXPECT_EQ(*(*back)[1].as<TransportCcFeedback>(), f);
}

TEST(Rtcp, SerialiseErrors) {
  ReceiverReport rr;
  // The count field has five bits, so 31 reports are the most that fit.
  rr.reports.resize(32);
  EXPECT_EQ(serialize({Packet(rr)}).error().to_string(), "too many reports");
  SourceDescription sd;
  // An item's length is a single byte, so 255 characters are the limit.
  sd.chunks.push_back(SdesChunk{1, {SdesItem{1, std::string(256, 'x')}}});
  EXPECT_EQ(serialize({Packet(sd)}).error().to_string(), "source description text too long");
  TransportCcFeedback f;
  f.status_count = 1;
  f.chunks = {RunLengthChunk{StatusSymbol::SmallDelta, 1}};
  // A small delta is one unsigned byte and 300 is above 255; it would need the large symbol.
  f.deltas = {300};
  EXPECT_EQ(serialize({Packet(f)}).error().to_string(), "delta exceeds the limit");
  Packet bad_padding(PictureLossIndication{});
  // The last padding byte must equal the padding's length, and here it says 3 for 2 bytes.
  bad_padding.padding = {0, 3};
  EXPECT_EQ(serialize({bad_padding}).error().to_string(), "wrong padding");
}

TEST(Rtcp, DestinationSsrcs) {
  auto c = parse(hex("84ce0004 902f9e2e 00000000 12345678 03000000 81cd0003 902f9e2e 0000abcd 00060003"));
  ASSERT_TRUE(c);
  // A full intra request names its targets in its entries, so the zero media SSRC is not reported.
  // The NACK has its target in the media SSRC itself.
  EXPECT_EQ((*c)[0].destination_ssrcs(), std::vector<uint32_t>{0x12345678});
  EXPECT_EQ((*c)[1].destination_ssrcs(), std::vector<uint32_t>{0xabcd});
}

}  // namespace
}  // namespace qs::rtp::rtcp
