// Decoder samples from NAL units (parameter sets apart and shared, the
// sample written once), Annex B streams cut into NAL units, and NAL units
// grouped into access units.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "viewer/media/h264.h"

namespace qs::viewer::h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;

SharedBytes b(Bytes v) { return SharedBytes(std::move(v)); }
// Copies the contents out so that units compare by value, independent of the buffer they share.
Bytes bytes(const SharedBytes& s) { return {s.span().begin(), s.span().end()}; }
std::vector<Bytes> all_bytes(const std::vector<SharedBytes>& v) {
  std::vector<Bytes> out;
  for (const auto& s : v) out.push_back(bytes(s));
  return out;
}

TEST(ToAvcc, AudSpsPpsIdrGivesTheSliceAndBothParameterSets) {
  // The H.264 type is the low five bits of the first byte: 0x09 is a delimiter (9), 0x67 an SPS
  // (7), 0x68 a PPS (8) and 0x65 an IDR slice (5). The slice alone reaches the sample, behind its
  // length of 3; the parameter sets come back apart and the delimiter is dropped.
  const std::vector<SharedBytes> au{b({0x09, 0xf0}), b({0x67, 0x42, 0x00}), b({0x68, 0xce}), b({0x65, 0x88, 0x84})};
  const auto out = to_avcc(au);
  EXPECT_EQ(out.sample, (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
  ASSERT_TRUE(out.sps && out.pps);
  EXPECT_EQ(out.sps->data(), au[1].data());  // the input's bytes, not a copy
  EXPECT_EQ(out.pps->data(), au[2].data());
  EXPECT_TRUE(out.sps->shares_buffer_with(au[1]));
}

TEST(ToAvcc, TheLastParameterSetOfEachKindWins) {
  const std::vector<SharedBytes> au{b({0x67, 1}), b({0x68, 1}), b({0x67, 2}), b({0x68, 2}), b({0x41, 5})};
  const auto out = to_avcc(au);
  EXPECT_EQ(out.sps->data(), au[2].data());
  EXPECT_EQ(out.pps->data(), au[3].data());
}

TEST(ToAvcc, KeepsOtherUnitsInOrderAndLeavesEmptyOnesOut) {
  // SEI (type 6), filler (type 12) and slice stay in the order given. The empty unit leaves no
  // trace, not even a length of zero.
  const std::vector<SharedBytes> au{b({0x06, 5, 1}), SharedBytes(), b({0x0c, 0xff}), b({0x41, 9})};
  const auto out = to_avcc(au);
  EXPECT_EQ(out.sample, (Bytes{0, 0, 0, 3, 0x06, 5, 1, 0, 0, 0, 2, 0x0c, 0xff, 0, 0, 0, 2, 0x41, 9}));
  EXPECT_FALSE(out.sps || out.pps);
  EXPECT_TRUE(to_avcc({}).sample.empty());
}

TEST(ToAvcc, LengthIsFourBytesBigEndian) {
  // 70000 is 0x00011170, too large for two bytes, so a short or little-endian length would show.
  // The first byte is set to 0x41 to make the unit an ordinary slice, which is kept in the sample.
  Bytes big(70000, 0xAB);
  big[0] = 0x41;
  const std::vector<SharedBytes> au{b(big)};
  const auto out = to_avcc(au);
  ASSERT_EQ(out.sample.size(), big.size() + 4);
  EXPECT_EQ(Bytes(out.sample.begin(), out.sample.begin() + 4), (Bytes{0x00, 0x01, 0x11, 0x70}));
}

TEST(ToHvcc, VpsSpsPpsSeiIdrGivesSeiAndIdr) {
  // H.265 has its type in bits 1 to 6 of the first byte, (byte >> 1) & 0x3f: 0x40, 0x42 and 0x44
  // are VPS, SPS and PPS (32 to 34), 0x46 is the delimiter (35), 0x4e an SEI (39) and 0x26 an IDR
  // slice (19).
  const std::vector<SharedBytes> au{b({0x40, 0x01, 1}), b({0x42, 0x01, 2}), b({0x44, 0x01, 3}),
                                    b({0x46, 0x01, 0x50}), b({0x4e, 0x01, 4}), b({0x26, 0x01, 0xaf})};
  const auto out = to_hvcc(au);
  EXPECT_EQ(out.sample, (Bytes{0, 0, 0, 3, 0x4e, 0x01, 4, 0, 0, 0, 3, 0x26, 0x01, 0xaf}));  // the delimiter dropped
  ASSERT_TRUE(out.vps && out.sps && out.pps);
  EXPECT_EQ(out.vps->data(), au[0].data());
  EXPECT_EQ(out.sps->data(), au[1].data());
  EXPECT_EQ(out.pps->data(), au[2].data());
}

struct NalCase {
  const char* name;
  Bytes stream;
  std::vector<Bytes> nals;
};

class NalUnits : public ::testing::TestWithParam<NalCase> {};

TEST_P(NalUnits, CutsAtStartCodes) { EXPECT_EQ(all_bytes(nal_units(GetParam().stream)), GetParam().nals); }

// Zeros in front of a start code are not part of the unit before it, which also covers the extra
// zero of a four-byte code. So the zeros after 7 go, while the two after 8 stay because the stream
// ends there. Two start codes in a row, or one at the very end, give an empty unit rather than
// none.
INSTANTIATE_TEST_SUITE_P(
    Streams, NalUnits,
    ::testing::Values(
        NalCase{"FourAndThreeByteStartCodes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
        NalCase{"EmptyUnitBetweenStartCodes", {0, 0, 1, 0, 0, 1, 0x65}, {{}, {0x65}}},
        NalCase{"TrailingZerosTrimmedExceptAtTheEnd",
                {0, 0, 1, 0x41, 7, 0, 0, 0, 0, 0, 1, 0x41, 8, 0, 0},
                {{0x41, 7}, {0x41, 8, 0, 0}}},
        NalCase{"BytesBeforeTheFirstStartCodeIgnored", {9, 9, 0, 0, 1, 0x41}, {{0x41}}},
        NalCase{"NoStartCodeNoUnit", {0x67, 0x42, 0x00, 0x1f}, {}},
        NalCase{"ShorterThanAStartCode", {0, 0}, {}},
        NalCase{"StartCodeAtTheEnd", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NalUnits, UnitsShareOneCopyOfTheStream) {
  const Bytes stream{0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2};
  const auto nals = nal_units(stream);
  ASSERT_EQ(nals.size(), 2u);
  EXPECT_TRUE(nals[0].shares_buffer_with(nals[1]));
  // The first unit begins at offset 3 of the stream. A different address shows that the units lie
  // in a copy and do not depend on the caller's vector.
  EXPECT_NE(nals[0].data(), stream.data() + 3);
}

// `sizes` counts the units that are kept, so empty input units are missing from it. A new group
// needs a picture in the current one: without a slice, even an SPS or a delimiter just joins.
struct GroupCase {
  const char* name;
  bool hevc;
  std::vector<Bytes> nals;
  std::vector<std::size_t> sizes;  // NAL units per access unit
};

class GroupAccessUnits : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupAccessUnits, Groups) {
  const auto& c = GetParam();
  std::vector<SharedBytes> in;
  for (const auto& n : c.nals) in.push_back(b(n));
  std::vector<std::size_t> sizes;
  for (const auto& g : group_access_units(in, c.hevc)) {
    EXPECT_FALSE(g.empty());
    sizes.push_back(g.size());
  }
  EXPECT_EQ(sizes, c.sizes);
}

INSTANTIATE_TEST_SUITE_P(
    Units, GroupAccessUnits,
    ::testing::Values(
        // Two slices of one picture (first_mb_in_slice != 0 on the second),
        // then an SPS opens the next access unit.
        GroupCase{"H264TwoSlicesThenSps",
                  false,
                  {{0x67, 1}, {0x68, 1}, {0x65, 0x88}, {0x65, 0x40}, {0x67, 1}, {0x68, 1}, {0x65, 0x88}},
                  {4, 3}},
        GroupCase{"H264NewPictureOpensAGroup", false, {{0x41, 0x9a}, {0x06, 1}, {0x41, 0x9a}, {0x41, 0x9a}}, {2, 1, 1}},
        GroupCase{"H264PpsAndSeiNeverOpen", false, {{0x41, 0x9a}, {0x68, 1}, {0x06, 1}, {0x01, 0x9a}}, {3, 1}},
        GroupCase{"H264DelimiterOpens", false, {{0x09, 0xf0}, {0x41, 0x9a}, {0x09, 0xf0}, {0x41, 0x9a}}, {2, 2}},
        GroupCase{"H264ShortSliceDoesNotOpen", false, {{0x41, 0x9a}, {0x41}}, {2}},
        GroupCase{"H264EmptyUnitsDropped", false, {{}, {0x41, 0x9a}, {}}, {1}},
        GroupCase{"H264NoPictureStaysOneGroup", false, {{0x67, 1}, {0x09, 1}, {0x67, 1}}, {3}},
        GroupCase{"H265PpsOpens",
                  true,
                  {{0x40, 1}, {0x42, 1}, {0x44, 1}, {0x26, 1, 0x80}, {0x44, 1}, {0x02, 1, 0x80}},
                  {4, 2}},
        GroupCase{"H265SecondSegmentStays", true, {{0x26, 1, 0x80}, {0x26, 1, 0x40}, {0x02, 1, 0x80}}, {2, 1}},
        GroupCase{"H265ShortVclDoesNotOpen", true, {{0x02, 1, 0x80}, {0x02, 1}}, {2}},
        GroupCase{"H265SeiDoesNotOpen", true, {{0x02, 1, 0x80}, {0x50, 1}, {0x4e, 1}}, {3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GroupAccessUnits, DropsTheEmptyUnitOfADoubleStartCode) {
  // The cutter reports the empty unit between the two start codes, and the grouping is the step
  // that removes it.
  const auto nals = nal_units(Bytes{0, 0, 1, 0, 0, 1, 0x65, 0x88});
  ASSERT_EQ(nals.size(), 2u);
  const auto groups = group_access_units(nals, false);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].size(), 1u);
  EXPECT_EQ(bytes(groups[0][0]), (Bytes{0x65, 0x88}));
}

}  // namespace
}  // namespace qs::viewer::h264
