/*
 * Checks how encoded frames become RTP packets or erasure-coded shards, and how fast either may
 * leave. The packetizer tests feed hand-built Annex-B units and inspect headers, payload types and
 * the sequence and timestamp counters, which carry on from frame to frame. The pacing tests
 * compute a wire rate from the caps, then a plan that spreads a frame's packets over time. The
 * shard tests drive the backlog rate control with chosen instants instead of a running clock,
 * first alone, then inside the sender, then through the shared media values that its decisions
 * change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/session/shared.h"
#include "host/stream/video_packetizer.h"
#include "transport/rtp/extensions.h"

namespace qs::host::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// An hour past the zero instant, so that tests can subtract a few milliseconds and still hold a
// time after it.
const Instant t0 = Instant{} + std::chrono::hours(1);

// An Annex-B access unit: SPS, PPS and one slice of `slice` bytes.
Bytes h264_frame(std::size_t slice) {
  // 21 bytes come before the slice data, so h264_frame(2000) is 2021 bytes long.
  Bytes b = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
  // The filler runs from 1 to 251 and has no zero byte, so it cannot form a start code that would
  // split the slice.
  for (std::size_t i = 0; i < slice; ++i) b.push_back(std::uint8_t(i % 251 + 1));
  return b;
}

// A field left unset means the feature was not negotiated: no H.265 payload type, or no
// playout-delay extension on the packets.
VideoRtpParams params(bool hevc = true, bool playout = true) {
  VideoRtpParams p;
  p.ssrc = 0x1234;
  p.h264_payload_type = 102;
  if (hevc) p.h265_payload_type = 126;
  if (playout) p.playout_delay_id = 5;
  return p;
}

TEST(VideoRtp, PacketsOfAFrame) {
  // Both counters start near their limits. The four packets take the sequence numbers 65534,
  // 65535, 0 and 1, which leaves 2 as the next.
  VideoRtpPacketizer pk(params(), 65534, 0xFFFFFF00);
  std::vector<rtp::Packet> out;
  const Bytes f = h264_frame(3000);
  ASSERT_TRUE(pk.packetize({f, false, true, t0}, out));
  // STAP-A with SPS and PPS, then the slice in FU-A fragments.
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& p = out[i];
    EXPECT_LE(p.payload.size(), kMaxVideoPayload);
    EXPECT_EQ(p.header.marker, i == 3);
    EXPECT_EQ(p.header.payload_type, 102);
    EXPECT_EQ(p.header.ssrc, 0x1234u);
    EXPECT_EQ(p.header.sequence_number, std::uint16_t(65534 + i));
    EXPECT_EQ(p.header.timestamp, 0xFFFFFF00u);
    EXPECT_TRUE(p.header.csrc.empty());
    auto ext = p.header.extension(5);
    ASSERT_TRUE(ext);
    // The extension packs a 12-bit minimum and a 12-bit maximum delay into three bytes; zeros ask
    // for no playout delay.
    EXPECT_EQ(Bytes(ext->begin(), ext->end()), (Bytes{0, 0, 0}));
    auto bytes = p.serialize();
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0x90);  // version 2, extension, no padding, no CSRC
  }
  // The low five bits of the first H.264 payload byte are the type: 24 is STAP-A, 28 is FU-A.
  EXPECT_EQ(out[0].payload[0] & 0x1F, 24);
  EXPECT_EQ(out[1].payload[0] & 0x1F, 28);
  EXPECT_EQ(pk.next_sequence(), 2);
}

TEST(VideoRtp, TimestampsFollowCaptureAndNeverGoBack) {
  VideoRtpPacketizer pk(params(), 0, 0xFFFFFFF0);
  // The first capture instant seen becomes the base and maps to the starting timestamp itself.
  // Later ones add 90 ticks per millisecond.
  EXPECT_EQ(pk.timestamp_for(t0), 0xFFFFFFF0u);
  EXPECT_EQ(pk.timestamp_for(t0 + milliseconds(1)), 0xFFFFFFF0u + 90);  // wraps
  // 16.666667 ms × 90 is just over 1500 ticks and is cut to 1500. The two calls after this one
  // give earlier instants and must repeat this value, since the timestamp holds at the latest one
  // reached.
  EXPECT_EQ(pk.timestamp_for(t0 + nanoseconds(16'666'667)), std::uint32_t(0xFFFFFFF0u + 1500));
  EXPECT_EQ(pk.timestamp_for(t0 + milliseconds(5)), std::uint32_t(0xFFFFFFF0u + 1500));  // earlier: same
  EXPECT_EQ(pk.timestamp_for(t0 - milliseconds(5)), std::uint32_t(0xFFFFFFF0u + 1500));  // before the base
  // 400 days are about 3.5e16 ns. Multiplying that by 90000 directly would overflow 64 bits, so
  // the conversion has to avoid this product and wrap only in the final 32-bit value.
  EXPECT_EQ(pk.timestamp_for(t0 + std::chrono::hours(24 * 400)),
            std::uint32_t(0xFFFFFFF0u + std::uint64_t(90000) * 3600 * 24 * 400));
}

TEST(VideoRtp, H265NeedsNegotiationAndIsNormalised) {
  VideoRtpPacketizer without(params(false), 10, 0);
  std::vector<rtp::Packet> out;
  // A VPS and an IDR slice with untidy framing: a three-byte start code, extra zeros between the
  // units and a zero at the end. None of these zeros may show up in the payloads.
  const Bytes f = {0, 0, 1, 0x40, 0x01, 0xAA, 0, 0, 0, 0, 0, 1, 0x26, 0x01, 0xBB, 0xCC, 0};
  auto r = without.packetize({f, true, true, t0}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "H.265 was not negotiated with this viewer");
  EXPECT_TRUE(out.empty());
  // A refused frame uses up no sequence number, so the receiver sees no gap.
  EXPECT_EQ(without.next_sequence(), 10);

  VideoRtpPacketizer with(params(true, false), 10, 0);
  ASSERT_TRUE(with.packetize({f, true, true, t0}, out));
  ASSERT_EQ(out.size(), 2u);  // the VPS alone (no other parameter set), then the slice
  EXPECT_EQ(out[0].payload, (Bytes{0x40, 0x01, 0xAA}));
  EXPECT_EQ(out[1].payload, (Bytes{0x26, 0x01, 0xBB, 0xCC}));
  EXPECT_EQ(out[1].header.payload_type, 126);
  EXPECT_FALSE(out[0].header.has_extension);
}

TEST(VideoRtp, LargeH265SliceIsFragmented) {
  VideoRtpPacketizer pk(params(), 0, 0);
  Bytes f = {0, 0, 0, 1, 0x26, 0x01};
  // The NAL unit is 5002 bytes with its two-byte header, too large for one payload.
  f.resize(f.size() + 5000, 0x55);
  std::vector<rtp::Packet> out;
  ASSERT_TRUE(pk.packetize({f, true, true, t0}, out));
  ASSERT_EQ(out.size(), 5u);
  for (const auto& p : out) {
    EXPECT_LE(p.payload.size(), kMaxVideoPayload);
    // H.265 keeps the type in the six bits above the lowest one of the first byte; 49 marks a
    // fragmentation unit.
    EXPECT_EQ((p.payload[0] >> 1) & 0x3F, 49);
  }
}

// Rates are worked out in hundredths with whole-number division, so results fall slightly below
// the plain figure. The target and the transport cap bound the total with repair included, while
// the path rate, after the payload ratio, bounds the media alone and the repair share comes on
// top: 4500 becomes 4950.
TEST(Pacing, WireRate) {
  PacingInputs in;
  in.bitrate_target_kbps = 8000;
  in.fec_share = 10;
  // No path rate, no cap: L = 800000, L / 110 = 7272, R = 110 × 7272 / 100.
  EXPECT_EQ(pacing_rate_kbps(in), 7999u);
  in.path_rate_kbps = 5000;
  in.payload_ratio_permille = 900;  // P = 4500
  EXPECT_EQ(pacing_rate_kbps(in), 4950u);
  in.payload_ratio_permille = 1001;  // P = 5005: 110 × 5005 / 100
  EXPECT_EQ(pacing_rate_kbps(in), 5505u);
  in.transport_cap_kbps = 2000;
  in.path_rate_kbps = cc::kNoCap;
  EXPECT_EQ(pacing_rate_kbps(in), 1999u);  // 110 × (200000 / 110) / 100 = 110 × 1818 / 100
  in.bitrate_target_kbps = 0;
  EXPECT_EQ(pacing_rate_kbps(in), 0u);
  PacingInputs huge;
  huge.bitrate_target_kbps = cc::kNoCap;
  // The largest target must come out as kNoCap / 100, not as a small wrapped number.
  EXPECT_EQ(pacing_rate_kbps(huge), std::uint32_t(std::uint64_t(cc::kNoCap) / 100));
}

struct PacingCase {
  const char* name;
  std::size_t packets, bytes;
  std::uint32_t rate_kbps, fps;
  double span_ms;
  std::size_t groups;
};

// The plain tests named Pacing form a suite of their own, because GoogleTest registers this one
// with its prefix, as Frames/Pacing.
class Pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, Plan) {
  const auto& c = GetParam();
  PacingInputs in;
  in.bitrate_target_kbps = c.rate_kbps;
  in.fps_target = c.fps;
  const auto plan = pacing_plan(c.packets, c.bytes, in);
  const double span_ms = std::chrono::duration<double, std::milli>(plan.span).count();
  // The tolerance of 1e-6 ms is one nanosecond, which leaves room for a span rounded to clock
  // ticks.
  EXPECT_NEAR(span_ms, c.span_ms, 1e-6);
  EXPECT_EQ(plan.groups, c.groups);
}

// A frame is sent at twice the rate: 100000 bytes are 800000 bits, which take 50 ms at 16000 kbps.
// The span stops at three quarters of the frame interval: 2000 kbps would need 200 ms, but 60 fps
// allows 12.5. Groups are 16 packets, rounded up, so 90 packets make 6; a single group or a rate
// of zero gives no span.
INSTANTIATE_TEST_SUITE_P(
    Frames, Pacing,
    ::testing::Values(PacingCase{"sixteen_packets_no_pause", 16, 18000, 8000, 60, 0, 1},
                      PacingCase{"seventeen_packets", 17, 19000, 8000, 60, 19000 * 8.0 / (8000 * 2.0), 2},
                      PacingCase{"keyframe_100k_at_8mbit_10fps", 90, 100000, 8000, 10, 50, 6},
                      PacingCase{"capped_by_frame_interval", 90, 100000, 2000, 60, 12.5, 6},
                      PacingCase{"fps_zero_counts_as_one", 90, 100000, 100, 0, 750, 6},
                      PacingCase{"no_rate_no_pause", 90, 100000, 0, 60, 0, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pacing, OnlyEverySixteenthPacketWaits) {
  // Each group starts a third of the span after the one before. The last starts at 20 ms, not 30,
  // so its packets still have a share of the span to themselves.
  PacingPlan plan{milliseconds(30), 3};
  EXPECT_EQ(plan.offset_of(0), Duration{});
  EXPECT_EQ(plan.offset_of(15), Duration{});
  EXPECT_EQ(plan.offset_of(16), milliseconds(10));
  EXPECT_EQ(plan.offset_of(31), milliseconds(10));
  EXPECT_EQ(plan.offset_of(32), milliseconds(20));
}

TEST(Shards, CaptureMicros) {
  // A capture from before the start counts as 0 rather than wrapping to a huge value.
  EXPECT_EQ(capture_micros(t0, t0 - milliseconds(1)), 0u);
  EXPECT_EQ(capture_micros(t0, t0 + nanoseconds(1'234'567'891)), 1'234'567u);
  // 5000 s exceed 32 bits of microseconds, so the value wraps to 705032704.
  EXPECT_EQ(capture_micros(t0, t0 + std::chrono::seconds(5000)), std::uint32_t(5'000'000'000ull));
}

// The backlog rate control, step by step on a virtual time line.
TEST(ShardRate, CongestionDropsUntilAKeyframeCanGo) {
  ShardRateControl rc;
  rc.start(t0, 8000);
  EXPECT_EQ(rc.low_water(), 49152u);
  EXPECT_EQ(rc.high_water(), 262144u);
  // Backlog past the high-water mark: congested, 0.7×, dropped.
  auto d = rc.on_frame(t0 + milliseconds(10), 300000, false, 8000);
  EXPECT_FALSE(d.send);
  EXPECT_EQ(d.cap_kbps, 5600u);
  EXPECT_TRUE(rc.congested());
  // Still above low water: dropped, no keyframe asked.
  d = rc.on_frame(t0 + milliseconds(20), 60000, false, 8000);
  EXPECT_FALSE(d.send);
  EXPECT_FALSE(d.want_keyframe);
  // An empty cap_kbps means that this step left the rate as it was.
  EXPECT_FALSE(d.cap_kbps);
  // Drained, not a keyframe: dropped, keyframe asked once.
  d = rc.on_frame(t0 + milliseconds(30), 1000, false, 8000);
  // Delta frames refer to frames that were dropped, so an empty backlog is not enough to resume:
  // only a keyframe can be decoded from here.
  EXPECT_FALSE(d.send);
  EXPECT_TRUE(d.want_keyframe);
  d = rc.on_frame(t0 + milliseconds(40), 1000, false, 8000);
  EXPECT_FALSE(d.send);
  EXPECT_FALSE(d.want_keyframe);
  // The keyframe goes; under 1 s since the change: no growth yet.
  d = rc.on_frame(t0 + milliseconds(50), 1000, true, 8000);
  EXPECT_TRUE(d.send);
  EXPECT_FALSE(rc.congested());
  EXPECT_FALSE(d.cap_kbps);
  // 1 s after the change: 5600 × 1.08 + 250 = 6298.
  d = rc.on_frame(t0 + milliseconds(1010), 0, false, 8000);
  EXPECT_EQ(d.cap_kbps, 6298u);
  // Growth stops at the ceiling.
  for (int i = 2; i < 10; ++i) d = rc.on_frame(t0 + milliseconds(1010 * i), 0, false, 8000);
  // From 6298 the steps are about 7051 and 7865, and the next would pass 8000, so the remaining
  // rounds check that the rate stays there.
  EXPECT_EQ(rc.rate_kbps(), 8000u);
}

TEST(ShardRate, BetweenTheMarksEasesOffEvery200ms) {
  ShardRateControl rc;
  rc.start(t0, 4000);
  auto d = rc.on_frame(t0 + milliseconds(199), 100000, false, 4000);
  EXPECT_TRUE(d.send);
  EXPECT_FALSE(d.cap_kbps);
  d = rc.on_frame(t0 + milliseconds(200), 100000, false, 4000);
  // 4000 × 0.85 = 3400. Frames still go out between the two marks; only the rate drops.
  EXPECT_EQ(d.cap_kbps, 3400u);
  for (int i = 2; i < 40; ++i) d = rc.on_frame(t0 + milliseconds(200 * i), 100000, false, 4000);
  // Eight more cuts would already bring 3400 under 1000, so the later rounds show that the floor
  // holds.
  EXPECT_EQ(rc.rate_kbps(), ShardRateControl::kFloorKbps);
}

TEST(ShardRate, CeilingFollowsTheTarget) {
  ShardRateControl rc;
  rc.start(t0, 6000);
  auto d = rc.on_frame(t0, 0, false, 3000);
  // A lower target takes effect at once, even with no time gone by since the start.
  EXPECT_EQ(d.cap_kbps, 3000u);
  d = rc.on_frame(t0, 0, false, 500);  // never below the floor
  EXPECT_EQ(d.cap_kbps, 1000u);
}

TEST(Shards, SenderEpisodes) {
  ShardSender s(t0);
  EXPECT_FALSE(s.leave_for_rtp());
  const Bytes f = h264_frame(2000);
  auto out = s.on_frame({f, false, true, t0 + microseconds(1500)}, t0, 0, 8000, 20);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->decision.send);
  // 20 percent of two data shards is less than one, yet one whole parity shard is sent.
  ASSERT_EQ(out->messages.size(), 3u);  // 2021 bytes: k = 2, m = 1
  auto h = fec::ShardHeader::parse(out->messages[0]);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->frame_sequence, 0u);
  EXPECT_EQ(h->capture_time_us, 1500u);
  EXPECT_TRUE(h->keyframe);
  // A dropped frame takes no sequence number.
  out = s.on_frame({f, false, false, t0}, t0 + milliseconds(10), 400000, 8000, 20);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->decision.send);
  EXPECT_TRUE(out->messages.empty());
  EXPECT_EQ(s.next_frame_sequence(), 1u);
  // Leaving reports true just once per episode, so a caller can act on the change without keeping
  // a flag of its own.
  EXPECT_TRUE(s.leave_for_rtp());
  EXPECT_FALSE(s.leave_for_rtp());
  // A new episode starts the rate control afresh.
  out = s.on_frame({f, false, true, t0}, t0 + milliseconds(20), 0, 8000, 20);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->decision.send);
  // The drop had cut the rate to 5600 and left the control congested; neither carries over into
  // the new episode.
  EXPECT_EQ(s.rate().rate_kbps(), 8000u);
  // The frame sequence does carry on across episodes: the one frame sent earlier had number 0.
  EXPECT_EQ(fec::ShardHeader::parse(out->messages[0])->frame_sequence, 1u);
}

TEST(Shards, SharedValuesFollowTheEpisode) {
  session::MediaControls media;
  cc::PathHandles path;
  media.bitrate_target_kbps = 8000;
  media.fps_target = 60;
  media.fec_share = 10;
  path.path_rate_kbps = 5000;
  path.payload_ratio_permille = 900;
  const PacingInputs in = pacing_inputs(media, path);
  EXPECT_EQ(pacing_rate_kbps(in), 4950u);
  EXPECT_EQ(in.fps_target, 60u);

  ShardSender s(t0);
  // Cleared first, so that a true seen later can only come from the calls under test.
  media.keyframe_wanted->store(false);
  EXPECT_FALSE(leave_shard_mode(s, media));
  EXPECT_FALSE(media.keyframe_wanted->load());
  const Bytes f = h264_frame(100);
  auto out = s.on_frame({f, false, false, t0}, t0, 300000, 8000, 20);  // congested at once
  ASSERT_TRUE(out);
  apply_shard_decision(out->decision, media);
  EXPECT_EQ(media.transport_cap_kbps.load(), 5600u);
  // The backlog is gone but this is a delta frame, so the decision asks for a keyframe and
  // applying it must raise the shared flag.
  out = s.on_frame({f, false, false, t0}, t0 + milliseconds(5), 0, 8000, 20);
  ASSERT_TRUE(out);
  apply_shard_decision(out->decision, media);
  EXPECT_TRUE(media.keyframe_wanted->load());
  media.keyframe_wanted->store(false);
  // Leaving lifts the cap that the episode had set, which would otherwise keep holding the bitrate
  // down, and asks for a fresh keyframe.
  EXPECT_TRUE(leave_shard_mode(s, media));
  EXPECT_EQ(media.transport_cap_kbps.load(), cc::kNoCap);
  EXPECT_TRUE(media.keyframe_wanted->load());
}

}  // namespace
}  // namespace qs::host::stream
