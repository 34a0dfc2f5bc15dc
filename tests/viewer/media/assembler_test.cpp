// The assembler on plain instants: sequence extension across the wrap,
// reordering, duplicates, gap give-up and resume for both codecs, resets on
// jumps and on a stream without markers, key-frame gating, and the
// depacketising of single, aggregated and fragmented NAL units.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "viewer/media/assembler.h"

namespace qs::viewer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::uint64_t kBase = std::uint64_t(1) << 32;
const Instant t0 = Instant{} + std::chrono::hours(1);

SharedBytes b(Bytes v) { return SharedBytes(std::move(v)); }

// NAL units and payloads for both codecs, by role.
struct Codecs {
  Codec codec;
  Bytes idr;     // a key picture, one NAL unit
  Bytes slice;   // a non-key picture
  Bytes fu_start, fu_middle, fu_end;  // an IDR picture in three fragments
  std::size_t fu_head;                // bytes of fragmentation header
};

const Codecs kH264{Codec::H264, {0x65, 0x88, 0x80}, {0x41, 0x9a, 0x80},
                   {0x7C, 0x85, 0x88, 0x01}, {0x7C, 0x05, 0x02}, {0x7C, 0x45, 0x03}, 2};
// H.265: IDR_W_RADL is type 19 (first byte 0x26), TRAIL_R type 1 (0x02);
// FU payload header type 49 (0x62 0x01), FU header S|E|type.
const Codecs kH265{Codec::H265, {0x26, 0x01, 0xaf, 0x80}, {0x02, 0x01, 0xd0, 0x80},
                   {0x62, 0x01, 0x93, 0xaf, 0x01}, {0x62, 0x01, 0x13, 0x02}, {0x62, 0x01, 0x53, 0x03}, 3};

class AssemblerCodec : public ::testing::TestWithParam<Codecs> {};

// 65534, 65535, 0, 1 of one unit: one frame; the numbers keep rising.
TEST_P(AssemblerCodec, UnitAcrossTheSequenceWrap) {
  const Codecs& c = GetParam();
  Assembler a;
  const Bytes payloads[] = {c.fu_start, c.fu_middle, c.fu_middle, c.fu_end};
  const std::uint16_t seqs[] = {65534, 65535, 0, 1};
  std::vector<Frame> got;
  for (int i = 0; i < 4; ++i) {
    got = a.push(seqs[i], 900, i == 3, b(payloads[i]), c.codec, t0 + milliseconds(i));
    if (i < 3) {
      EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(a.highest, kBase + 65534 + std::uint64_t(i));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].key);
  EXPECT_EQ(got[0].timestamp, 900u);
  EXPECT_EQ(got[0].codec, c.codec);
  EXPECT_EQ(got[0].released_at, t0 + milliseconds(3));
  ASSERT_EQ(got[0].nals.size(), 1u);
  Bytes expected(c.fu_start.begin(), c.fu_start.begin() + long(c.fu_head) - 1);
  expected[0] = c.idr[0];
  if (c.codec == Codec::H265) expected[1] = c.fu_start[1];
  for (const Bytes* p : {&c.fu_start, &c.fu_middle, &c.fu_middle, &c.fu_end})
    expected.insert(expected.end(), p->begin() + long(c.fu_head), p->end());
  EXPECT_EQ(Bytes(got[0].nals[0].span().begin(), got[0].nals[0].span().end()), expected);
  EXPECT_EQ(a.next, kBase + 65538);
  EXPECT_TRUE(a.pending.empty());
  EXPECT_EQ(a.released, 1u);
  EXPECT_DOUBLE_EQ(a.assembly_ms, 3.0);
  EXPECT_FALSE(a.need_key);
}

// After a key frame, a unit arriving backwards is released by its first packet.
TEST_P(AssemblerCodec, ReverseOrderReleasesOnTheLastMissingPacket) {
  const Codecs& c = GetParam();
  Assembler a;
  ASSERT_EQ(a.push(10, 1, true, b(c.idr), c.codec, t0).size(), 1u);
  EXPECT_TRUE(a.push(13, 2, true, b(c.fu_end), c.codec, t0).empty());
  EXPECT_TRUE(a.push(12, 2, false, b(c.fu_middle), c.codec, t0).empty());
  auto got = a.push(11, 2, false, b(c.fu_start), c.codec, t0 + milliseconds(5));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(a.assembly_ms, 5.0);
  EXPECT_EQ(a.released, 2u);
}

// The first packet accepted fixes `next`: earlier packets of its unit are
// dropped, and the broken unit yields nothing.
TEST_P(AssemblerCodec, FirstPacketFixesNext) {
  const Codecs& c = GetParam();
  Assembler a;
  EXPECT_TRUE(a.push(13, 2, true, b(c.fu_end), c.codec, t0).empty());
  EXPECT_EQ(a.next, kBase + 14);  // the lone end fragment made an empty unit
  EXPECT_TRUE(a.push(12, 2, false, b(c.fu_middle), c.codec, t0).empty());
  EXPECT_TRUE(a.push(11, 2, false, b(c.fu_start), c.codec, t0).empty());
  EXPECT_TRUE(a.pending.empty());
  EXPECT_EQ(a.accepted, 1u);
  EXPECT_EQ(a.received, 3u);
  EXPECT_EQ(a.skipped, 0u);  // an empty unit is dropped silently
}

// A lost middle packet: nothing until a later unit ends; then the wait, the
// give-up, skipped units until the next key frame.
TEST_P(AssemblerCodec, GapGivenUpAfterTheWaitThenResumesAtAKeyFrame) {
  const Codecs& c = GetParam();
  Assembler a;
  ASSERT_EQ(a.push(100, 1, true, b(c.idr), c.codec, t0).size(), 1u);
  EXPECT_TRUE(a.push(101, 2, false, b(c.fu_start), c.codec, t0).empty());
  // 102 is lost.
  EXPECT_TRUE(a.push(103, 2, true, b(c.fu_end), c.codec, t0).empty());
  EXPECT_FALSE(a.gap_since);  // no later unit has ended yet
  EXPECT_TRUE(a.release(t0 + milliseconds(500)).empty());
  EXPECT_TRUE(a.push(104, 3, true, b(c.slice), c.codec, t0 + milliseconds(10)).empty());
  EXPECT_EQ(a.gap_since, t0 + milliseconds(10));
  EXPECT_TRUE(a.release(t0 + milliseconds(49)).empty());
  EXPECT_EQ(a.gaps, 0u);
  EXPECT_TRUE(a.release(t0 + milliseconds(50)).empty());
  EXPECT_EQ(a.gaps, 1u);
  EXPECT_EQ(a.skipped, 2u);  // the gap, and the non-key unit 104 after it
  EXPECT_TRUE(a.need_key);
  EXPECT_EQ(a.next, kBase + 105);
  EXPECT_TRUE(a.pending.empty());
  EXPECT_TRUE(a.push(105, 4, true, b(c.slice), c.codec, t0 + milliseconds(60)).empty());
  EXPECT_EQ(a.skipped, 3u);
  auto got = a.push(106, 5, true, b(c.idr), c.codec, t0 + milliseconds(70));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].key);
  EXPECT_EQ(a.push(107, 6, true, b(c.slice), c.codec, t0 + milliseconds(80)).size(), 1u);
  EXPECT_EQ(a.released, 3u);
}

// Broken units in a row (a middle packet of each lost, as when a full
// queue drops the tail of every burst): each gap is timed from when a later
// unit ended, not from the give-up before it, so the key frame behind them
// comes out one wait after the last broken unit instead of a wait per unit
// later, and the delay does not pile up.
TEST_P(AssemblerCodec, GapsInARowAreTimedFromWhenALaterUnitEnded) {
  const Codecs& c = GetParam();
  Assembler a;
  a.gap_wait = milliseconds(100);
  ASSERT_EQ(a.push(1, 1, true, b(c.idr), c.codec, t0).size(), 1u);
  // Units 2-5 at t0 + 10 ... 40 ms, their middle fragments lost.
  std::uint16_t seq = 2;
  for (std::uint32_t ts = 2; ts <= 5; ++ts) {
    const Instant at = t0 + milliseconds(10 * (ts - 1));
    EXPECT_TRUE(a.push(seq, ts, false, b(c.fu_start), c.codec, at).empty());
    EXPECT_TRUE(a.push(seq + 2, ts, true, b(c.fu_end), c.codec, at).empty());
    seq += 3;
  }
  EXPECT_TRUE(a.push(seq, 6, true, b(c.idr), c.codec, t0 + milliseconds(50)).empty());
  EXPECT_TRUE(a.push(seq + 1, 7, true, b(c.slice), c.codec, t0 + milliseconds(60)).empty());
  // Unit 3 ended at t0 + 20: unit 2 is given up at t0 + 120; unit 5's gap
  // opened when the key frame ended, at t0 + 50.
  std::vector<Frame> got;
  for (int ms = 60; ms <= 600 && got.empty(); ms += 5) got = a.release(t0 + milliseconds(ms));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].key);
  EXPECT_EQ(got[0].timestamp, 6u);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(got[0].released_at - t0).count(), 150);
  EXPECT_EQ(got[1].timestamp, 7u);
  EXPECT_EQ(a.gaps, 4u);
  EXPECT_TRUE(a.pending.empty());
}

// A give-up that finds nowhere to resume: the next wait starts with the
// release after it, so the same gap is not given up again on every release.
TEST_P(AssemblerCodec, GiveUpWithNowhereToResumeWaitsAgain) {
  const Codecs& c = GetParam();
  Assembler a;
  ASSERT_EQ(a.push(1, 1, true, b(c.idr), c.codec, t0).size(), 1u);
  // 2 (the start of unit 2) lost; 3 continues it, 4 ends it.
  EXPECT_TRUE(a.push(3, 2, false, b(c.fu_middle), c.codec, t0 + milliseconds(10)).empty());
  EXPECT_TRUE(a.push(4, 2, true, b(c.fu_end), c.codec, t0 + milliseconds(10)).empty());
  EXPECT_TRUE(a.release(t0 + milliseconds(49)).empty());
  EXPECT_EQ(a.gaps, 0u);
  EXPECT_TRUE(a.release(t0 + milliseconds(50)).empty());
  EXPECT_EQ(a.gaps, 1u);
  EXPECT_EQ(a.next, kBase + 2);
  EXPECT_TRUE(a.release(t0 + milliseconds(55)).empty());
  EXPECT_TRUE(a.release(t0 + milliseconds(94)).empty());
  EXPECT_EQ(a.gaps, 1u);
  EXPECT_TRUE(a.release(t0 + milliseconds(95)).empty());
  EXPECT_EQ(a.gaps, 2u);
}

// A lost first packet of a unit: the resume point is the next packet that
// begins a NAL unit after the hole; packets that continue a fragment are not.
TEST_P(AssemblerCodec, ResumesOnlyWhereANalUnitBegins) {
  const Codecs& c = GetParam();
  Assembler a;
  a.gap_wait = milliseconds(0);
  ASSERT_EQ(a.push(1, 1, true, b(c.idr), c.codec, t0).size(), 1u);
  // 2 (start of unit ts 2) lost; 3 is a middle fragment, 4 its end.
  EXPECT_TRUE(a.push(3, 2, false, b(c.fu_middle), c.codec, t0).empty());
  // The end of unit 2 is a later marker than nothing at `next`: with no wait
  // the gap is given up, but no packet begins a NAL unit yet.
  EXPECT_TRUE(a.push(4, 2, true, b(c.fu_end), c.codec, t0).empty());
  EXPECT_EQ(a.next, kBase + 2);
  const auto gaps = a.gaps;
  EXPECT_GE(gaps, 1u);
  auto got = a.push(5, 3, true, b(c.idr), c.codec, t0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].timestamp, 3u);
  EXPECT_EQ(a.next, kBase + 6);
  EXPECT_TRUE(a.pending.empty());
}

TEST_P(AssemblerCodec, KeyFrameGatesTheStart) {
  const Codecs& c = GetParam();
  Assembler a;
  EXPECT_TRUE(a.push(1, 1, true, b(c.slice), c.codec, t0).empty());
  EXPECT_TRUE(a.push(2, 2, true, b(c.slice), c.codec, t0).empty());
  EXPECT_EQ(a.skipped, 2u);
  auto got = a.push(3, 3, true, b(c.idr), c.codec, t0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].key);
  got = a.push(4, 4, true, b(c.slice), c.codec, t0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].key);
  EXPECT_EQ(a.released, 2u);
  EXPECT_EQ(a.gaps, 0u);
}

TEST_P(AssemblerCodec, DuplicateIsStoredOnceAndDoesNotRelease) {
  const Codecs& c = GetParam();
  Assembler a;
  ASSERT_EQ(a.push(1, 1, true, b(c.idr), c.codec, t0).size(), 1u);
  EXPECT_TRUE(a.push(3, 2, false, b(c.slice), c.codec, t0).empty());
  EXPECT_TRUE(a.push(4, 3, true, b(c.slice), c.codec, t0).empty());  // starts the wait
  EXPECT_EQ(a.gap_since, t0);
  EXPECT_TRUE(a.push(4, 3, true, b(c.slice), c.codec, t0 + milliseconds(100)).empty());
  EXPECT_EQ(a.pending.size(), 2u);
  EXPECT_EQ(a.accepted, 3u);
  EXPECT_EQ(a.received, 4u);
  EXPECT_EQ(a.gaps, 0u);  // the duplicate did not run the release
  a.release(t0 + milliseconds(100));
  // The hole at 2, then unit 2 from 3, which has lacked its end since unit 3
  // ended at t0: both waits have run out.
  EXPECT_EQ(a.gaps, 2u);
  EXPECT_TRUE(a.pending.empty());
}

// 4097 behind the highest: too old. 4097 ahead: a new stream.
TEST_P(AssemblerCodec, JumpsBeyondTheWindow) {
  const Codecs& c = GetParam();
  Assembler a;
  ASSERT_EQ(a.push(5000, 1, true, b(c.idr), c.codec, t0).size(), 1u);
  a.loss_mark = 7;
  EXPECT_TRUE(a.push(5000 - 4097, 1, true, b(c.idr), c.codec, t0).empty());
  EXPECT_EQ(a.accepted, 1u);
  EXPECT_EQ(a.gaps, 0u);
  EXPECT_TRUE(a.push(5001, 2, false, b(c.fu_start), c.codec, t0).empty());  // left pending
  const std::uint16_t ahead = 5001 + 4097;
  EXPECT_TRUE(a.push(ahead, 3, true, b(c.slice), c.codec, t0).empty());
  EXPECT_EQ(a.gaps, 1u);
  EXPECT_EQ(a.skipped, 2u);  // the reset, and the non-key unit it started with
  EXPECT_FALSE(a.loss_mark);
  EXPECT_EQ(a.accepted, 1u);
  EXPECT_TRUE(a.need_key);
  EXPECT_EQ(a.highest, kBase + ahead);
  EXPECT_EQ(a.next, kBase + ahead + 1);
  EXPECT_TRUE(a.pending.empty());
  EXPECT_EQ(a.push(ahead + 1, 4, true, b(c.idr), c.codec, t0).size(), 1u);
}

// No packet ever carries the marker: the pending packets stay bounded, the
// assembler restarting whenever the window from `next` is full.
TEST_P(AssemblerCodec, MarkerlessStreamStaysBounded) {
  const Codecs& c = GetParam();
  Assembler a;
  std::size_t most = 0;
  std::uint16_t seq = 60000;
  for (int i = 0; i < 3 * 4097 + 10; ++i, ++seq) {
    EXPECT_TRUE(a.push(seq, std::uint32_t(i), false, b(c.slice), c.codec, t0 + milliseconds(i)).empty());
    most = std::max(most, a.pending.size());
    ASSERT_LE(*a.highest - *a.next, Assembler::kWindow);
  }
  EXPECT_EQ(most, Assembler::kWindow + 1);
  EXPECT_EQ(a.gaps, 3u);
  EXPECT_EQ(a.skipped, 3u);
  EXPECT_TRUE(a.need_key);
  EXPECT_EQ(a.released, 0u);
  // Once markers come back the stream plays again from a key frame, within
  // one window of packets at the latest.
  std::vector<Frame> got;
  int sent = 0;
  for (; sent < 2 * 4097 && got.empty(); ++sent, ++seq) {
    const bool key = sent % 100 == 0;
    got = a.push(seq, std::uint32_t(50000 + sent), true, b(key ? c.idr : c.slice), c.codec,
                 t0 + std::chrono::seconds(100) + milliseconds(10 * sent));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].key);
  EXPECT_LE(sent, 4097 + 100);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AssemblerCodec, ::testing::Values(kH264, kH265),
                         [](const auto& info) { return std::string(debug_name(info.param.codec)); });

TEST(Codec, DebugNames) {
  EXPECT_STREQ(debug_name(Codec::H264), "H264");
  EXPECT_STREQ(debug_name(Codec::H265), "H265");
}

TEST(Assembler, StartsEmptyWaitingForAKeyFrame) {
  Assembler a;
  EXPECT_FALSE(a.next || a.highest || a.loss_mark || a.gap_since);
  EXPECT_EQ(a.gap_wait, milliseconds(40));
  EXPECT_TRUE(a.need_key);
  EXPECT_EQ(a.received + a.released + a.skipped + a.gaps + a.accepted, 0u);
  EXPECT_TRUE(a.release(t0).empty() && a.pending.empty());
}

// Extension: the candidate closest to the highest, the lower one on a tie.
TEST(Assembler, ExtensionPicksTheClosestCandidate) {
  Assembler a;
  a.push(0, 1, false, b({0x41}), Codec::H264, t0);
  EXPECT_EQ(a.highest, kBase);
  a.push(65535, 1, false, b({0x41}), Codec::H264, t0);  // just behind, across the wrap
  EXPECT_EQ(a.highest, kBase);
  EXPECT_EQ(a.received, 2u);
  EXPECT_EQ(a.pending.size(), 1u);  // behind `next`: dropped
  a.push(32768, 1, false, b({0x41}), Codec::H264, t0);  // a tie: the lower one, too old
  EXPECT_EQ(a.highest, kBase);
  EXPECT_EQ(a.pending.size(), 1u);
}

std::vector<SharedBytes> depacketize_all(Codec codec, const std::vector<SharedBytes>& payloads) {
  std::vector<const SharedBytes*> ptrs;
  for (const auto& p : payloads) ptrs.push_back(&p);
  return depacketize(codec, ptrs);
}

TEST(Depacketize, StapASizesFiveZeroSevenTakeOnlyTheFirst) {
  const SharedBytes stap = b({0x18, 0x00, 0x05, 0x67, 1, 2, 3, 4, 0x00, 0x00, 0x00, 0x07, 0x68, 1, 2, 3, 4, 5, 6});
  const auto nals = depacketize_all(Codec::H264, {stap});
  ASSERT_EQ(nals.size(), 1u);
  EXPECT_EQ(nals[0], b({0x67, 1, 2, 3, 4}));
  EXPECT_TRUE(nals[0].shares_buffer_with(stap));
}

TEST(Depacketize, SingleAndAggregatedUnitsAreSlicesFragmentsCopies) {
  const SharedBytes single = b({0x65, 1, 2});
  const SharedBytes ap = b({0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0c, 0x00, 0x02, 0x42, 0x01});
  const SharedBytes fu1 = b({0x62, 0x01, 0x93, 9}), fu2 = b({0x62, 0x01, 0x53, 8});
  auto h264 = depacketize_all(Codec::H264, {single});
  ASSERT_EQ(h264.size(), 1u);
  EXPECT_TRUE(h264[0].shares_buffer_with(single));
  EXPECT_EQ(h264[0].data(), single.data());
  auto h265 = depacketize_all(Codec::H265, {ap, fu1, fu2});
  ASSERT_EQ(h265.size(), 3u);
  EXPECT_EQ(h265[0], b({0x40, 0x01, 0x0c}));
  EXPECT_EQ(h265[1], b({0x42, 0x01}));
  EXPECT_TRUE(h265[0].shares_buffer_with(ap) && h265[1].shares_buffer_with(ap));
  EXPECT_EQ(h265[2], b({0x26, 0x01, 9, 8}));
  EXPECT_FALSE(h265[2].shares_buffer_with(fu1));
  EXPECT_TRUE(holds_key_picture(Codec::H265, h265));
}

struct DepacketizeCase {
  const char* name;
  Codec codec;
  std::vector<Bytes> payloads;
  std::vector<Bytes> nals;
};

class DepacketizeCases : public ::testing::TestWithParam<DepacketizeCase> {};

TEST_P(DepacketizeCases, GivesTheNalUnits) {
  const auto& c = GetParam();
  std::vector<SharedBytes> in;
  for (const auto& p : c.payloads) in.push_back(b(p));
  std::vector<Bytes> got;
  for (const auto& n : depacketize_all(c.codec, in)) got.emplace_back(n.span().begin(), n.span().end());
  EXPECT_EQ(got, c.nals);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, DepacketizeCases,
    ::testing::Values(
        DepacketizeCase{"H264LostFuAStart", Codec::H264, {{0x7C, 0x05, 1}, {0x7C, 0x45, 2}}, {}},
        DepacketizeCase{"H264FuAUnfinished", Codec::H264, {{0x7C, 0x85, 1}, {0x7C, 0x05, 2}}, {}},
        DepacketizeCase{"H264FuARestartDropsUnfinished",
                        Codec::H264,
                        {{0x7C, 0x85, 1}, {0x5C, 0xC1, 2}},
                        {{0x41, 2}}},
        DepacketizeCase{"H264EmptyAndUnknownSkipped", Codec::H264, {{}, {0x00, 1}, {0x1E, 1}, {0x41, 7}}, {{0x41, 7}}},
        DepacketizeCase{"H264StapAOverlong", Codec::H264, {{0x18, 0x00, 0x02, 0x67, 1, 0x00, 0x09, 0x68}}, {{0x67, 1}}},
        DepacketizeCase{"H264ShortStapAAndFuA", Codec::H264, {{0x18, 0x00}, {0x1C}}, {}},
        DepacketizeCase{"H265ShortPayloadSkipped", Codec::H265, {{0x02}, {0x02, 0x01, 5}}, {{0x02, 0x01, 5}}},
        DepacketizeCase{"H265ApNeedsFourBytes", Codec::H265, {{0x60, 0x01, 0x00}}, {}},
        DepacketizeCase{"H265FuNeedsThreeBytes", Codec::H265, {{0x62, 0x01}}, {}},
        DepacketizeCase{"H265ReservedTypesIgnored", Codec::H265, {{0x64, 0x01, 0x80}, {0x7E, 0x01, 1}}, {}},
        DepacketizeCase{"H265LostFuStart", Codec::H265, {{0x62, 0x01, 0x13, 1}, {0x62, 0x01, 0x53, 2}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Depacketize, KeyPictureTypes) {
  for (int t = 0; t < 64; ++t) {
    const std::vector<SharedBytes> h265{b({std::uint8_t(t << 1), 0x01})};
    EXPECT_EQ(holds_key_picture(Codec::H265, h265), t >= 16 && t <= 21) << t;
  }
  for (int t = 0; t < 32; ++t) {
    const std::vector<SharedBytes> h264{b({std::uint8_t(t)})};
    EXPECT_EQ(holds_key_picture(Codec::H264, h264), t == 5) << t;
  }
  EXPECT_FALSE(holds_key_picture(Codec::H264, {SharedBytes()}));
}

TEST(Depacketize, BeginsNalUnit) {
  EXPECT_TRUE(begins_nal_unit(Codec::H264, b({0x41})));
  EXPECT_TRUE(begins_nal_unit(Codec::H264, b({0x18, 0, 1})));
  EXPECT_TRUE(begins_nal_unit(Codec::H264, b({0x7C, 0x85})));
  EXPECT_FALSE(begins_nal_unit(Codec::H264, b({0x7C, 0x05})));
  EXPECT_FALSE(begins_nal_unit(Codec::H264, b({0x7C})));
  EXPECT_FALSE(begins_nal_unit(Codec::H264, b({0x1D, 0x85})));
  EXPECT_FALSE(begins_nal_unit(Codec::H264, SharedBytes()));
  EXPECT_TRUE(begins_nal_unit(Codec::H265, b({0x60, 0x01})));
  EXPECT_TRUE(begins_nal_unit(Codec::H265, b({0x62, 0x01, 0x93})));
  EXPECT_FALSE(begins_nal_unit(Codec::H265, b({0x62, 0x01, 0x13})));
  EXPECT_FALSE(begins_nal_unit(Codec::H265, b({0x62, 0x01})));
  EXPECT_FALSE(begins_nal_unit(Codec::H265, b({0x64, 0x01, 0x80})));
}

}  // namespace
}  // namespace qs::viewer
