// The media task's reports: the `host-video` message and its once-a-second
// check, the FlexFEC share controller and the frame statistics lines.
#include <gtest/gtest.h>

#include "host/stream/media_reports.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"

namespace qs::host::stream {
namespace {

using namespace std::chrono_literals;

// The tests drive the media task's reporting code with made-up instants, all offsets from this
// one, so nothing waits in real time and results can be compared exactly. The first group builds
// `host-video` messages from a frame's times and a transport view, then checks when one is due.
// The second feeds packet and loss counts to the share controller through atomics that both sides
// write. The last pushes frames into the statistics and reads the outcome mainly from the captured
// log, where each test uses its own session name.
const Instant kT0{std::chrono::hours(5)};

// Leaves 2 ms before encoding and 5.5 ms in it, so a report 10 ms after capture has 2.5 ms left
// for the send queue. The 12500 bytes are 100 kbit, which the bit rate in the minute line depends
// on.
FrameFacts frame_at(Instant captured) {
  FrameFacts f;
  f.captured_at = captured;
  f.encode_started_at = captured + 2ms;
  f.encoded_at = captured + 7500us;
  f.encoder = "x264";
  f.bytes = 12500;
  return f;
}

std::string json(const protocol::ControlMessage& m) {
  std::string out;
  m.serialize(out);
  return out;
}

TEST(HostVideo, RtpReportCarriesTimesShareAndTransportRate) {
  TransportView t;
  t.fec_share = 20;
  t.path_rate_kbps = 3000;
  const auto m = host_video_message(kT0 + 10ms, frame_at(kT0), t);
  // Comparing the whole text also pins the field order and the number format. The rate includes
  // the repair share: 3000 × 120 / 100 = 3600.
  EXPECT_EQ(json(protocol::ControlMessage{m}),
            R"({"type":"host-video","frameAgeMs":10.0,"captureQueueMs":2.0,"encodeMs":5.5,"sendQueueMs":2.5,)"
            R"("encoder":"x264","transport":"rtp","fecPercent":20,"transportKbps":3600,"sendBacklogKb":0.0})");
}

TEST(HostVideo, NoShareAndNoPathLimitLeaveTheirFieldsOut) {
  const auto m = host_video_message(kT0 + 10ms, frame_at(kT0), TransportView{});
  EXPECT_FALSE(m.fec_percent);
  EXPECT_FALSE(m.transport_kbps);
  EXPECT_EQ(m.transport, "rtp");
}

TEST(HostVideo, TheTransportRateSaturatesBeforeTheDivision) {
  TransportView t;
  t.fec_share = 50;
  // One below the largest 32-bit value, so adding 50 % must overflow. The product is held at
  // 4294967295 and then divided; wrapping would give 42949669 instead.
  t.path_rate_kbps = 4294967294u;
  EXPECT_EQ(host_video_message(kT0, frame_at(kT0), t).transport_kbps, 42949672u);  // 4294967295 / 100
}

TEST(HostVideo, ShardModeReportsParityShardRateAndBacklog) {
  TransportView t;
  t.shards = true;
  t.fec_share = 30;  // not used for shards
  t.parity_percent = 20;
  // Reported as it stands, without parity added on top: 5000 stays 5000, not 6000.
  t.shard_rate_kbps = 5000;
  t.send_backlog_bytes = 2048;
  const auto m = host_video_message(kT0 + 10ms, frame_at(kT0), t);
  EXPECT_EQ(m.transport, "datachannel");
  EXPECT_EQ(m.fec_percent, 20);
  EXPECT_EQ(m.transport_kbps, 5000u);
  EXPECT_EQ(m.send_backlog_kb, 2.0);
}

TEST(HostVideo, NegativeStepsAreZero) {
  FrameFacts f = frame_at(kT0);
  f.encode_started_at = kT0 - 1ms;
  f.encoded_at = kT0 - 2ms;
  // The steps come out as -1, -1 and -3 ms and are raised to zero, while the frame age keeps its
  // sign.
  const auto m = host_video_message(kT0 - 5ms, f, TransportView{});
  EXPECT_EQ(m.frame_age_ms, -5.0);
  EXPECT_EQ(m.capture_queue_ms, 0.0);
  EXPECT_EQ(m.encode_ms, 0.0);
  EXPECT_EQ(m.send_queue_ms, 0.0);
}

TEST(HostVideoReports, AtMostOnceASecondFromThePipelineStart) {
  HostVideoReports r(kT0);
  EXPECT_FALSE(r.check(kT0 + 999ms, frame_at(kT0), {}, true));
  EXPECT_TRUE(r.check(kT0 + 1s, frame_at(kT0), {}, true));
  EXPECT_FALSE(r.check(kT0 + 1s + 999ms, frame_at(kT0), {}, true));
  // No control channel: skipped, and the second starts again.
  EXPECT_FALSE(r.check(kT0 + 2s, frame_at(kT0), {}, false));
  // The skipped check at 2 s still counts as the start of a new second, so this one, 999 ms later,
  // is too early.
  EXPECT_FALSE(r.check(kT0 + 2s + 999ms, frame_at(kT0), {}, true));
  EXPECT_TRUE(r.check(kT0 + 3s, frame_at(kT0), {}, true));
  r.restart(kT0 + 3s + 500ms);
  // A full second after the last report, but only 500 ms after the restart, which is what counts.
  EXPECT_FALSE(r.check(kT0 + 4s, frame_at(kT0), {}, true));
}

// ---- FlexFEC share ----

struct TargetCase {
  double ratio;
  std::uint8_t target;
};
std::string describe(const TargetCase& c) { return fmt::format("{} gives {}", c.ratio, c.target); }
class ShareTarget : public ::testing::TestWithParam<TargetCase> {};
TEST_P(ShareTarget, StepsOfTenPerTwoAndAHalfPercent) {
  EXPECT_EQ(FecShare::target_for(GetParam().ratio), GetParam().target);
}
// The ratio is rounded to the nearest 2.5 % step, halves upwards: 0.0374 is 1.496 steps and gives
// 20, 0.0375 is 1.5 and gives 30. Large finite ratios stop at 50, but infinity and NaN fall to the
// lowest share.
INSTANTIATE_TEST_SUITE_P(Table, ShareTarget,
                         ::testing::Values(TargetCase{0, 10}, TargetCase{0.0124, 10}, TargetCase{0.0125, 20},
                                           TargetCase{0.02, 20}, TargetCase{0.0374, 20}, TargetCase{0.0375, 30},
                                           TargetCase{0.0625, 40}, TargetCase{0.0874, 40}, TargetCase{0.0875, 50},
                                           TargetCase{1, 50}, TargetCase{5, 50},
                                           TargetCase{std::numeric_limits<double>::infinity(), 10},
                                           TargetCase{std::numeric_limits<double>::quiet_NaN(), 10}),
                         test::DescribedName{});

struct FecShareController : ::testing::Test {
  cc::PathHandles path;
  std::atomic<std::uint32_t> nacked{0};
  // Starts at 0 while the controller itself starts at 10, so a test can tell whether an update
  // published a share.
  std::atomic<std::uint8_t> fec_share{0};
  FecShare share{kT0};
  Instant now = kT0;

  // One update interval: `sent` packets, `lost` reported, then the update a
  // second later.
  std::optional<std::uint8_t> interval(std::uint32_t sent, std::uint32_t lost) {
    share.packets_sent(sent);
    nacked += lost;
    now += 1s;
    return share.update(now, nacked, path, fec_share);
  }
};

TEST_F(FecShareController, TwoPercentLossRaisesTheShareToTwentyAtOnce) {
  EXPECT_EQ(share.share(), 10);
  EXPECT_EQ(interval(1000, 20), 20);
  EXPECT_EQ(fec_share.load(), 20);
  // The update takes the losses and clears the sent count, so the next ratio covers its own
  // interval only.
  EXPECT_EQ(nacked.load(), 0u);
  EXPECT_EQ(share.media_sent(), 0u);
}

TEST_F(FecShareController, FallsOneStepAfterTenQuietIntervalsInARow) {
  ASSERT_EQ(interval(1000, 100), 50);
  std::vector<std::uint8_t> shares;
  for (int i = 0; i < 40; ++i) {
    interval(1000, 0);
    shares.push_back(fec_share.load());
  }
  // Index 8 is the ninth quiet interval and index 9 the tenth, where the share first falls. Rises
  // skip steps, falls go ten at a time.
  EXPECT_EQ(shares[8], 50);
  EXPECT_EQ(shares[9], 40);
  EXPECT_EQ(shares[18], 40);
  EXPECT_EQ(shares[19], 30);
  EXPECT_EQ(shares[29], 20);
  EXPECT_EQ(shares[39], 10);
  // At the target the count restarts.
  for (int i = 0; i < 20; ++i) interval(1000, 0);
  EXPECT_EQ(fec_share.load(), 10);
}

TEST_F(FecShareController, AnUpdateAtTheTargetRestartsTheCount) {
  ASSERT_EQ(interval(1000, 100), 50);
  for (int i = 0; i < 9; ++i) interval(1000, 0);
  // A ratio of 0.1 asks for the current 50 and wipes out the nine quiet intervals before it.
  // Otherwise the next quiet one would already lower the share.
  interval(1000, 100);  // at the target
  for (int i = 0; i < 9; ++i) interval(1000, 0);
  EXPECT_EQ(fec_share.load(), 50);
  interval(1000, 0);
  EXPECT_EQ(fec_share.load(), 40);
}

TEST_F(FecShareController, LossesWhileThePathQueuesAreDiscarded) {
  path.state.start(kT0, 8000);
  // Falls inside the interval that the update at one second closes.
  path.state.last_overuse = kT0 + 500ms;
  EXPECT_FALSE(interval(1000, 100));
  EXPECT_EQ(nacked.load(), 0u);  // taken and dropped
  EXPECT_EQ(share.share(), 10);
  EXPECT_EQ(fec_share.load(), 0);
}

TEST_F(FecShareController, NothingSentLeavesTheShareAndUpdatesWaitASecond) {
  EXPECT_FALSE(interval(0, 50));
  EXPECT_EQ(share.share(), 10);
  share.packets_sent(100);
  nacked = 50;
  // Nearly two seconds after the controller was made, yet refused: the update with nothing sent
  // restarted the second too.
  EXPECT_FALSE(share.update(now + 999ms, nacked, path, fec_share));
  EXPECT_EQ(nacked.load(), 50u);  // not taken yet
  EXPECT_EQ(share.update(now + 1s, nacked, path, fec_share), 50);
}

// ---- frame statistics ----

TEST(FrameStats, MinuteLineWithPercentilesGapsAndRate) {
  test::log_lines();
  const std::string line = "video, last minute:";
  const std::size_t before = test::count_logged(line);
  FrameStats stats("s-1", kT0);
  const FrameStats::Capture capture{30, 1920, 1080};
  // Frames every 16 ms, every 10th late by 100 ms (a gap over two frames at
  // 30 fps) and then 40 ms old when sent; the others 5 ms old.
  Instant captured = kT0;
  // Ten frames span 9 × 16 + 100 = 244 ms, so the minute is over after about 2460 frames; the
  // bound only ends the loop if no line comes.
  for (int i = 0; i < 10000 && test::count_logged(line) == before; ++i) {
    const bool late = i % 10 == 9;
    captured += late ? 100ms : 16ms;
    FrameFacts f = frame_at(captured);
    f.keyframe = i % 600 == 0;
    stats.frame(captured + (late ? 40ms : 5ms), f, capture);
  }
  EXPECT_EQ(test::count_logged(line), before + 1);
  EXPECT_TRUE(test::logged(" fps at 1920x1080 (target 30), "));
  // One frame in ten is 40 ms old, which puts the 95th percentile among the late ones and the
  // median among the others.
  EXPECT_TRUE(test::logged(" gaps over two frames (worst 100 ms), frame age p50 5 p95 40 max 40 ms, encode p95 5.5 ms, "));
  EXPECT_TRUE(test::logged("session=\"s-1\""));
}

TEST(FrameStats, AfterAPipelineStartOneFrameIsItsOwnPercentiles) {
  test::log_lines();
  FrameStats stats("s-2", kT0);
  const FrameStats::Capture capture{60, 1280, 720};
  FrameFacts f = frame_at(kT0);
  f.keyframe = true;
  stats.frame(kT0, f, capture);
  stats.restart(kT0 + 30s);
  stats.frame(kT0 + 60s + 12ms, frame_at(kT0 + 60s), capture);
  // The restart keeps the minute's totals: the earlier keyframe is counted, the gap runs from the
  // first capture, and two frames of 100 kbit over 60 s make 3 kbit/s.
  EXPECT_TRUE(test::logged("video, last minute: 0.0 fps at 1280x720 (target 60), 1 gaps over two frames (worst 60000 ms), "
                           "frame age p50 12 p95 12 max 12 ms, encode p95 5.5 ms, 3 kbit/s, 1 keyframes"));
}

TEST(FrameStats, NoLineBeforeAFrameComesAtTheMinute) {
  test::log_lines();
  FrameStats stats("s-4", kT0);
  stats.frame(kT0, frame_at(kT0), {30, 1, 1});
  stats.frame(kT0 + 59s, frame_at(kT0 + 59s), {30, 1, 1});
  EXPECT_FALSE(test::logged("session=\"s-4\""));
}

TEST(FrameStats, TenSecondCountRestarts) {
  FrameStats stats("s-3", kT0);
  const FrameStats::Capture capture{30, 1, 1};
  for (int i = 0; i < 10; ++i) stats.frame(kT0 + std::chrono::seconds(i), frame_at(kT0), capture);
  EXPECT_EQ(stats.frames_sent(), 10u);
  // The frame that completes the ten seconds closes the count and is not carried into the next
  // one.
  stats.frame(kT0 + 10s, frame_at(kT0), capture);
  EXPECT_EQ(stats.frames_sent(), 0u);
}

}  // namespace
}  // namespace qs::host::stream
