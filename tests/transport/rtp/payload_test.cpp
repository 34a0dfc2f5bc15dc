/*
 * Checks that H.264, H.265 and Opus frames are cut into RTP payloads of limited size and that the
 * video units come back unchanged. Some tests call a payloader directly; others go through a
 * Packetizer, which adds sequence numbers, timestamps and the marker. The depayload helper then
 * serialises, parses and rejoins those packets. Several expected payloads are spelled out in hex,
 * so a header change shows even if sender and receiver change alike. Units from split_annex_b are
 * views into the input, which must stay alive while they are read.
 */
#include "transport/rtp/payload.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/transport/rtp/hex.h"
#include "tests/transport/rtp/openh264_source.h"

namespace qs::rtp {
namespace {

using test::hex;
using test::to_hex;

// Copies the views into owned bytes, so that they can be compared with a depayloader's output and
// filtered one by one.
std::vector<Bytes> copies(const std::vector<std::span<const uint8_t>>& spans) {
  std::vector<Bytes> out;
  for (auto s : spans) out.emplace_back(s.begin(), s.end());
  return out;
}

// Sends the packets through serialisation and parsing and depayloads them.
template <class Depayloader>
std::vector<Bytes> depayload(const std::vector<Packet>& packets) {
  // One depayloader serves the whole list, because a fragmented unit is built up over several
  // pushes.
  Depayloader d;
  std::vector<Bytes> nals;
  for (const auto& p : packets) {
    auto wire = p.serialize();
    EXPECT_TRUE(wire);
    auto back = Packet::parse(*wire);
    EXPECT_TRUE(back);
    // EXPECT is used because ASSERT needs a function that returns void. A packet that fails here
    // adds no units and the loop goes on to the next one.
    auto got = d.push(back->payload);
    EXPECT_TRUE(got) << got.error().to_string();
    if (got) nals.insert(nals.end(), got->begin(), got->end());
  }
  return nals;
}

// The type sits in the low five bits of the first byte, so b must not be empty. For example 0x65
// gives 5.
uint8_t h264_type(const Bytes& b) { return b[0] & 0x1F; }

TEST(H264, RealAccessUnitsSurviveTheRoundTrip) {
  const auto units = test::encode_h264(640, 480, 3, 8'000'000);
  ASSERT_EQ(units.size(), 3u);
  // Numbering starts just before the wrap: six packets take 65530 to 65535 and a seventh would get
  // 0, which the uint16_t expected_seq follows.
  Packetizer packetizer({.max_payload_size = 1148, .payload_type = 102, .ssrc = 0xabc, .first_timestamp = 1000},
                        std::make_unique<H264Payloader>(), Sequencer(65530));
  uint16_t expected_seq = 65530;
  bool saw_stap = false, saw_fu = false;
  for (size_t i = 0; i < units.size(); ++i) {
    auto packets = packetizer.packetize(units[i], 3000);
    ASSERT_TRUE(packets) << packets.error().to_string();
    ASSERT_FALSE(packets->empty());
    for (size_t k = 0; k < packets->size(); ++k) {
      const Packet& p = (*packets)[k];
      EXPECT_LE(p.payload.size(), 1148u);
      EXPECT_EQ(p.header.payload_type, 102);
      EXPECT_EQ(p.header.ssrc, 0xabcu);
      // All packets of one access unit share its timestamp; the duration of 3000 is added only for
      // the next unit.
      EXPECT_EQ(p.header.timestamp, 1000u + 3000u * i);
      EXPECT_EQ(p.header.sequence_number, expected_seq++);
      EXPECT_EQ(p.header.marker, k + 1 == packets->size());
      saw_stap |= (p.payload[0] & 0x1F) == 24;
      saw_fu |= (p.payload[0] & 0x1F) == 28;
    }
    auto expected = copies(split_annex_b(units[i]));
    // The payloader leaves out access unit delimiters (type 9) and filler data (type 12), so they
    // cannot come back.
    std::erase_if(expected, [](const Bytes& n) { return h264_type(n) == 9 || h264_type(n) == 12; });
    EXPECT_EQ(depayload<H264Depayloader>(*packets), expected) << "access unit " << i;
    if (i == 0) {
      ASSERT_GE(expected.size(), 3u);
      EXPECT_EQ(h264_type(expected[0]), 7);
      EXPECT_EQ(h264_type(expected[1]), 8);
      EXPECT_EQ(h264_type(expected.back()), 5);
    }
  }
  EXPECT_TRUE(saw_stap);
  EXPECT_TRUE(saw_fu);
}

TEST(H264, LengthPrefixedInputGivesTheSamePayloads) {
  const auto units = test::encode_h264(320, 240, 1, 2'000'000);
  ASSERT_EQ(units.size(), 1u);
  Bytes prefixed;
  for (auto nal : split_annex_b(units[0])) {
    const uint32_t n = uint32_t(nal.size());
    // The length is written as four bytes, most significant first.
    prefixed.insert(prefixed.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    prefixed.insert(prefixed.end(), nal.begin(), nal.end());
  }
  H264Payloader annex_b;
  H264Payloader length_prefixed(NalFormat::LengthPrefixed);
  auto a = annex_b.payload(1148, units[0]);
  auto b = length_prefixed.payload(1148, prefixed);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  // The last length now promises one byte more than is left, which must fail rather than give a
  // short unit.
  prefixed.pop_back();
  EXPECT_FALSE(length_prefixed.payload(1148, prefixed));
}

// The IDR's own header byte is folded into the two FU-A header bytes, which leaves 2999 bytes to
// carry at up to 1146 per payload, hence three fragments. The delimiter and the filler unit in the
// stream add no payload.
TEST(H264, ParameterSetsGoTogetherAndLargeUnitsInFragments) {
  const Bytes sps = hex("67 42e01f 8c8d40");
  const Bytes pps = hex("68 ce3c80");
  Bytes idr(3000, 0xab);
  idr[0] = 0x65;
  const Bytes stream = join_annex_b({hex("09 f0"), sps, pps, idr, hex("0c ffff")});
  H264Payloader p;
  auto payloads = p.payload(1148, stream);
  ASSERT_TRUE(payloads);
  ASSERT_EQ(payloads->size(), 4u);  // STAP-A, then three FU-A fragments
  // 0x78 is NRI 3 with type 24; then each set follows its two-byte size, 0007 for the SPS and 0004
  // for the PPS.
  EXPECT_EQ(to_hex((*payloads)[0]), "78000767 42e01f8c 8d400004 68ce3c80");
  const Bytes& first = (*payloads)[1];
  EXPECT_EQ(first[0], 0x7c);  // NRI of the IDR, type 28
  EXPECT_EQ(first[1], 0x85);  // start, type 5
  EXPECT_EQ((*payloads)[2][1], 0x05);
  EXPECT_EQ((*payloads)[3][1], 0x45);  // end
  EXPECT_EQ(first.size(), 1148u);
  // Parameter sets that do not fit together go alone.
  auto small = p.payload(10, join_annex_b({sps, pps}));
  // Joined they would need 1 + 2 + 7 + 2 + 4 = 16 bytes against a limit of 10.
  ASSERT_TRUE(small);
  ASSERT_EQ(small->size(), 2u);
  EXPECT_EQ((*small)[0], sps);
  // No room for a fragment.
  EXPECT_FALSE(p.payload(2, join_annex_b({idr})));
}

TEST(H265, ParameterSetsAggregateAndLargeUnitsFragment) {
  const Bytes vps = hex("4001 0c01ffff");
  const Bytes sps = hex("4201 0101");
  const Bytes pps = hex("4401 c172");
  Bytes idr(5000);
  // The fixed seed gives the same body on every run. A body that held 00 00 01 would be read as
  // two units.
  std::mt19937 rng(3);
  for (auto& b : idr) b = uint8_t(rng());
  idr[0] = 0x26;  // type 19 (IDR_W_RADL)
  idr[1] = 0x01;
  const Bytes aud = hex("4601 50");
  Packetizer packetizer({.max_payload_size = 1148, .payload_type = 126, .ssrc = 5},
                        std::make_unique<H265Payloader>(), Sequencer(0));
  auto packets = packetizer.packetize(join_annex_b({aud, vps, sps, pps, idr}), 3000);
  ASSERT_TRUE(packets);
  // One aggregate plus the IDR: each fragment spends 3 of 1148 bytes on headers, and the 4998
  // bytes after the unit header need five pieces of at most 1145. The delimiter is left out.
  ASSERT_EQ(packets->size(), 1u + 5u);
  EXPECT_EQ(to_hex((*packets)[0].payload), "60010006 40010c01 ffff0004 42010101 00044401 c172");
  EXPECT_EQ((*packets)[1].payload[0] >> 1 & 0x3F, 49);
  // The third byte holds the start bit 0x80, the end bit 0x40 and the original type in the low six
  // bits.
  EXPECT_EQ((*packets)[1].payload[2], 0x80 | 19);
  EXPECT_EQ((*packets)[5].payload[2], 0x40 | 19);
  for (const auto& p : *packets) EXPECT_LE(p.payload.size(), 1148u);
  EXPECT_EQ(depayload<H265Depayloader>(*packets), (std::vector<Bytes>{vps, sps, pps, idr}));
}

struct DepayloadError {
  const char* name;
  bool h265;
  const char* payload;
  const char* error;
};

class DepayloaderErrors : public ::testing::TestWithParam<DepayloadError> {};

TEST_P(DepayloaderErrors, FailWithAClearError) {
  const auto& c = GetParam();
  // Each case gets a new depayloader, so no earlier fragment can supply the missing start.
  auto result = c.h265 ? H265Depayloader().push(hex(c.payload)) : H264Depayloader().push(hex(c.payload));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), c.error);
}

// In H264StapHalfSize the first unit is read whole, and the single byte after it is too short for
// another two-byte size, hence size(2) against buffer(1). The FuWithoutStart rows have the start
// bit clear. The names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DepayloaderErrors,
    ::testing::Values(
        DepayloadError{"H264Empty", false, "", "packet is not large enough"},
        DepayloadError{"H264StapOverrun", false, "78 0005 6742", "STAP-A declared size(5) is larger than buffer(2)"},
        DepayloadError{"H264StapEmptyUnit", false, "78 0000", "Other RTP Err: aggregation packet with an empty NAL unit"},
        DepayloadError{"H264StapHalfSize", false, "78 0001 67 00", "STAP-A declared size(2) is larger than buffer(1)"},
        DepayloadError{"H264FuWithoutStart", false, "7c 05 aabb", "Other RTP Err: FU-A fragment without its start"},
        DepayloadError{"H264FuShort", false, "7c", "packet is not large enough"},
        DepayloadError{"H264FuB", false, "7d 85 aa", "nalu type 29 is currently not handled"},
        DepayloadError{"H264TypeZero", false, "00 11", "nalu type 0 is currently not handled"},
        DepayloadError{"H265Short", true, "26", "packet is not large enough"},
        DepayloadError{"H265Paci", true, "6401 aa", "nalu type 50 is currently not handled"},
        DepayloadError{"H265FuWithoutStart", true, "6201 13 aa", "Other RTP Err: H.265 FU fragment without its start"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H264Depayloader, JoinsFragmentsAndRecoversAfterAnError) {
  H264Depayloader d;
  // A fragment that does not finish a unit is a success with an empty list, not an error.
  EXPECT_TRUE(d.push(hex("7c 85 0102"))->empty());
  EXPECT_TRUE(d.push(hex("7c 05 0304"))->empty());
  auto done = d.push(hex("7c 45 05"));
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 1u);
  // The first byte is rebuilt from both headers: 0x60 from 0x7c and type 5 from 0x85 give 0x65.
  EXPECT_EQ(to_hex((*done)[0]), "65010203 0405");
  EXPECT_FALSE(d.push(hex("7c 45 05")));  // no start any more
  auto single = d.push(hex("41 9a"));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 1u);
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  // The 0xaa before the first start code is dropped, and zeros after a unit are not counted as
  // part of it.
  const auto stream = hex("aa 00000001 6701 000001 6802 0000 00000001 6503 00");
  auto units = split_annex_b(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(to_hex(units[0]), "6701");
  EXPECT_EQ(to_hex(units[1]), "6802");
  EXPECT_EQ(to_hex(units[2]), "6503");
  const auto no_start_code = hex("6501 02");
  auto bare = split_annex_b(no_start_code);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(to_hex(bare[0]), "650102");
  EXPECT_TRUE(split_annex_b({}).empty());
  const auto only_start_codes = hex("000001 000001");
  EXPECT_TRUE(split_annex_b(only_start_codes).empty());
}

TEST(Opus, PacketizerWithSkipKeepsTimestampsInStep) {
  Packetizer p({.max_payload_size = 1200, .payload_type = 111, .ssrc = 9, .clock_rate = 48000, .first_timestamp = 100},
               std::make_unique<OpusPayloader>(), Sequencer(7));
  auto a = p.packetize(hex("fc ff fe"), 480);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].header.timestamp, 100u);
  EXPECT_EQ((*a)[0].header.sequence_number, 7);
  EXPECT_TRUE((*a)[0].header.marker);
  EXPECT_EQ((*a)[0].header.payload_type, 111);
  // Skipping moves the timestamp but uses no sequence number, so the next packet is number 8 at
  // 1540.
  p.skip(960);
  auto b = p.packetize(hex("fc"), 480);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0].header.timestamp, 100u + 480u + 960u);
  EXPECT_EQ((*b)[0].header.sequence_number, 8);
  // An empty Opus packet sends nothing but its time passes.
  auto empty = p.packetize({}, 480);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(p.next_timestamp(), 100u + 480u + 960u + 480u + 480u);
  // Too large: an error and nothing changes.
  Bytes big(1201, 1);
  EXPECT_EQ(p.packetize(big, 480).error().to_string(), "packet too big");
  EXPECT_EQ(p.next_timestamp(), 100u + 480u + 960u + 480u + 480u);
  // Only the two packets really sent, 7 and 8, used up numbers.
  EXPECT_EQ(p.next_sequence(), 9);
}

TEST(Sequencer, WrapsAround) {
  Sequencer s(65535);
  EXPECT_EQ(s.next(), 65535);
  EXPECT_EQ(s.next(), 0);
  // Random starts differ over a few draws (the chance of four equal draws is nil).
  std::set<uint16_t> starts;
  for (int i = 0; i < 4; ++i) starts.insert(Sequencer::random().peek());
  EXPECT_GT(starts.size(), 1u);
}

}  // namespace
}  // namespace qs::rtp
