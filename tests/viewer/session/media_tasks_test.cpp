/*
 * Checks how received RTP packets become frames, keyframe requests, per-second figures and audio
 * payloads. The VideoReceiver tests pass every instant in by hand: packets go in through
 * on_packet, and keyframe_request and second are then asked at chosen times. AudioOrder is stepped
 * through sequence numbers in the same way. The last two tests run the whole video and audio tasks
 * on a virtual clock, between a track the test writes into and a sink that records. There the
 * round trip, the frame age and the wish for a keyframe reach the video task through shared
 * atomics.
 */
#include "viewer/session/media_tasks.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/viewer/session/task_support.h"

namespace qs::viewer::session {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSsrc = 0x1234;

// H.264 single NAL unit packets: a slice that is not a keyframe, an IDR
// slice, a sequence parameter set.
rtp::Packet packet(std::uint16_t seq, std::uint32_t ts, bool marker, std::vector<std::uint8_t> payload,
                   std::uint8_t type = 102) {
  rtp::Packet p;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.marker = marker;
  p.header.payload_type = type;
  p.header.ssrc = kSsrc;
  p.payload = std::move(payload);
  return p;
}
// The marker closes a frame. Tests that pass false feed packets and bytes without ever completing
// one.
rtp::Packet delta(std::uint16_t seq, std::uint32_t ts, bool marker = true) {
  return packet(seq, ts, marker, {0x41, 0x9a, 0x00, 0x11});
}
rtp::Packet idr(std::uint16_t seq, std::uint32_t ts) { return packet(seq, ts, true, {0x65, 0x88, 0x84, 0x00}); }
rtp::Packet sps(std::uint16_t seq, std::uint32_t ts) { return packet(seq, ts, false, {0x67, 0x42, 0xc0, 0x1f}); }

const Instant t0 = Instant(std::chrono::hours(1));

TEST(VideoReceiver, KeyframeRequestsBackOffWithoutRoundTrip) {
  VideoReceiver r(false, t0);
  // No packet yet: the SSRC is unknown, so nothing goes out.
  EXPECT_FALSE(r.keyframe_request(false, 0, t0));
  r.on_packet(delta(1, 90), t0);
  std::vector<Duration> sent;
  for (Instant t = t0; t < t0 + 3800ms; t += 5ms)
    if (auto ssrc = r.keyframe_request(false, 0, t)) {
      EXPECT_EQ(*ssrc, kSsrc);
      sent.push_back(t - t0);
    }
  // The waits are 250, 500 and then 1000 ms for good, which puts the requests at 0, 250, 750,
  // 1750, 2750 and 3750 ms. The 5 ms steps hit these times exactly.
  EXPECT_EQ(sent, (std::vector<Duration>{0ms, 250ms, 750ms, 1750ms, 2750ms, 3750ms}));
}

TEST(VideoReceiver, RequestIntervalFollowsTheRoundTrip) {
  struct Case {
    std::uint32_t rtt_tenths, requests;
    Duration want;
  };
  // The round trip is in tenths of a millisecond. The base wait is twice the round trip plus 150
  // ms, but at least 250 ms: 2000 gives 2 * 200 + 150 = 550, and 499 gives 249.8, raised to 250.
  // It doubles after the second and third request and then stays, so three requests give 4 * 550 =
  // 2200. The largest round trip shows that the product needs more than 32 bits.
  for (auto c : {Case{0, 0, 250ms}, Case{0, 1, 250ms}, Case{0, 2, 500ms}, Case{0, 3, 1000ms}, Case{0, 40, 1000ms},
                 Case{2000, 0, 550ms}, Case{2000, 1, 550ms}, Case{2000, 3, 2200ms}, Case{499, 1, 250ms},
                 Case{4294967295u, 3, std::chrono::microseconds((2 * 4294967295ull + 1500) * 4 * 100)}})
    EXPECT_EQ(VideoReceiver::request_interval(c.rtt_tenths, c.requests), c.want) << c.rtt_tenths << " " << c.requests;
}

TEST(VideoReceiver, AKeyframeEndsTheRequestsAndTheWindowsWishStartsThem) {
  VideoReceiver r(false, t0);
  r.on_packet(delta(1, 90), t0);
  EXPECT_TRUE(r.keyframe_request(false, 0, t0));
  EXPECT_EQ(r.on_packet(idr(2, 180), t0 + 10ms).size(), 1u);
  EXPECT_FALSE(r.assembler().need_key);
  // A whole second has passed, far beyond any wait here, so the silence comes from need_key being
  // cleared and not from the back-off.
  EXPECT_FALSE(r.keyframe_request(false, 0, t0 + 1s));
  // The window's wish: at once, as the first of a new run.
  EXPECT_TRUE(r.keyframe_request(true, 0, t0 + 2s));
  EXPECT_TRUE(r.assembler().need_key);
  // The wait is 250 ms again. Had the wish counted as the second request of the old run, it would
  // be 500 ms.
  EXPECT_FALSE(r.keyframe_request(false, 0, t0 + 2s + 249ms));
  EXPECT_TRUE(r.keyframe_request(false, 0, t0 + 2s + 250ms));
}

TEST(VideoReceiver, TheRoundTripSetsTheAssemblersWait) {
  struct Case {
    std::uint32_t rtt_tenths;
    Duration want;
  };
  // A round trip of 100 ms gives a wait of 190 ms; 200 ms already reaches 300 ms, where even the
  // largest value stays. Zero means that no round trip is known, so the wait is 40 ms and the
  // figure is left empty.
  for (auto c : {Case{0, 40ms}, Case{1000, 190ms}, Case{2000, 300ms}, Case{4294967295u, 300ms}}) {
    VideoReceiver r(false, t0);
    auto s = r.second(t0 + 1s, c.rtt_tenths, kUnknownCell, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(r.assembler().gap_wait, c.want) << c.rtt_tenths;
    EXPECT_EQ(s->rtt_ms.has_value(), c.rtt_tenths != 0);
  }
}

TEST(VideoReceiver, LossIsJudgedOnlyFromTwentyExpectedPackets) {
  VideoReceiver r(false, t0);
  std::uint16_t seq = 100;
  // The sequence number moves on for a skipped packet as well, and that is what leaves a gap for
  // the receiver to count.
  auto feed = [&](int count, int skip_every, Instant at) {
    for (int i = 0; i < count; ++i, ++seq)
      if (skip_every == 0 || i % skip_every != 0) r.on_packet(delta(seq, 90 * seq, false), at);
  };
  feed(30, 0, t0);
  auto s = r.second(t0 + 1s, 0, kUnknownCell, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->loss, std::nullopt);  // the first second only marks where it starts
  feed(19, 0, t0 + 1s);
  s = r.second(t0 + 2s, 0, kUnknownCell, 0);
  EXPECT_EQ(s->loss, std::nullopt);  // 19 expected
  feed(20, 0, t0 + 2s);
  s = r.second(t0 + 3s, 0, kUnknownCell, 0);
  EXPECT_EQ(s->loss, 0.0);
  feed(40, 4, t0 + 3s);  // every fourth missing; the last one arrives
  s = r.second(t0 + 4s, 0, kUnknownCell, 0);
  ASSERT_TRUE(s->loss);
  // Of 40 packets those at 0, 4, ... 36 are missing, 10 in all, and 10 / 40 = 0.25. The very first
  // is missing too and still counts, because the expected number runs on from the second before.
  EXPECT_DOUBLE_EQ(*s->loss, 0.25);
  EXPECT_EQ(s->stats.loss, s->loss);
}

TEST(VideoReceiver, SecondFiguresAndTheirEmptyCases) {
  VideoReceiver r(false, t0);
  // Nothing is returned until a full second has passed, so a caller can ask as often as it likes.
  EXPECT_FALSE(r.second(t0 + 999ms, 0, kUnknownCell, 0));
  // A keyframe of two packets 20 ms apart: 20 ms in the assembler.
  r.on_packet(sps(1, 900), t0 + 100ms);
  auto frames = r.on_packet(idr(2, 900), t0 + 120ms);
  ASSERT_EQ(frames.size(), 1u);
  // The round trip and the frame age come in tenths of a millisecond: 500 becomes 50.0 ms and 123
  // becomes 12.3 ms.
  auto s = r.second(t0 + 1s, 500, 123, 7);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fps, 1u);
  EXPECT_EQ(s->kbps, 0u);  // 64 bits in a second
  EXPECT_EQ(s->stats.buffer_ms, 20.0);
  EXPECT_EQ(s->stats.host_frame_age_ms, 12.3);
  EXPECT_EQ(s->stats.rtt_ms, 50.0);
  EXPECT_EQ(s->stats.fec_recovered, 7u);
  EXPECT_EQ(s->stats.codec, Codec::H264);
  ASSERT_TRUE(s->stats.jitter_ms);

  // A second without frames: fps 0 and no buffering figure, but kbps.
  for (std::uint16_t i = 0; i < 250; ++i) r.on_packet(delta(3 + i, 1800, false), t0 + 1500ms);
  s = r.second(t0 + 2s, 0, kUnknownCell, 0);
  ASSERT_TRUE(s);
  // None of the 250 packets carries a marker, so no frame is completed. Their 4 payload bytes each
  // are counted on arrival all the same: 1000 bytes are 8000 bits, or 8 kbit/s.
  EXPECT_EQ(s->fps, 0u);
  EXPECT_EQ(s->stats.buffer_ms, std::nullopt);
  EXPECT_EQ(s->kbps, 8u);  // 1000 bytes
  EXPECT_EQ(s->stats.host_frame_age_ms, std::nullopt);
  EXPECT_EQ(s->stats.rtt_ms, std::nullopt);
}

TEST(VideoReceiver, JitterFollowsTheArrivalSpread) {
  // The video clock runs at 90 kHz, so 33 ms are 2970 ticks.
  VideoReceiver r(false, t0);
  // Packets 33 ms apart on the RTP clock arriving 33 ms apart: no jitter.
  for (int i = 0; i < 20; ++i) r.on_packet(delta(i, 2970 * i), t0 + i * 33ms);
  EXPECT_NEAR(r.jitter_ms(), 0, 1e-9);
  // One arriving 16 ms late adds 16 / 16.
  r.on_packet(delta(20, 2970 * 20), t0 + 20 * 33ms + 16ms);
  EXPECT_NEAR(r.jitter_ms(), 1.0, 1e-9);
}

TEST(VideoReceiver, PayloadType98IsH265OnlyWithHevc) {
  for (bool hevc : {false, true}) {
    VideoReceiver r(hevc, t0);
    // Without a marker both packets stay pending, where their codec can be read. The pending
    // frames are ordered by timestamp, so 90 comes before 180.
    r.on_packet(packet(1, 90, false, {0x26, 0x01, 0xaf}, kH265PayloadType), t0);
    r.on_packet(packet(2, 180, false, {0x41, 0x9a}, 102), t0);
    ASSERT_EQ(r.assembler().pending.size(), 2u);
    EXPECT_EQ(r.assembler().pending.begin()->second.codec, hevc ? Codec::H265 : Codec::H264);
    EXPECT_EQ(std::next(r.assembler().pending.begin())->second.codec, Codec::H264);
  }
}

TEST(AudioOrder, LostCountsGapsAndDropsLatePackets) {
  AudioOrder o;
  struct Step {
    std::uint16_t seq;
    std::optional<std::uint16_t> want;
  };
  // From 11 to 14 two packets are missing. From 14 to 75 it is 60, too long a gap to be reported
  // as loss, so the count is 0; from 75 to 126 it is 50 and still counts. Late and repeated
  // numbers give nullopt, and 65535 after 126 is taken as late, not as a jump ahead.
  for (auto s : {Step{10, 0}, Step{11, 0}, Step{14, 2}, Step{12, std::nullopt}, Step{14, std::nullopt},
                 Step{75, 0}, Step{126, 50}, Step{65535, std::nullopt}})
    EXPECT_EQ(o.accept(s.seq), s.want) << s.seq;
  // Across the wrap of the sequence numbers.
  AudioOrder w;
  for (auto s : {Step{65534, 0}, Step{65535, 0}, Step{1, 1}, Step{0, std::nullopt}, Step{2, 0}})
    EXPECT_EQ(w.accept(s.seq), s.want) << s.seq;
}

// A track the test writes packets into and whose RTCP it reads.
class ScriptedTrack final : public MediaTrack {
 public:
  ScriptedTrack() {
    auto [tx, rx] = unbounded_channel<rtp::Packet>();
    in = std::move(tx);
    packets_ = std::move(rx);
  }
  // Gives nullopt once the test has dropped `in` and the queue is empty, which is how the tasks
  // learn that the track has ended.
  Task<std::optional<rtp::Packet>> next_packet() override { return packets_.recv(); }
  Result<void> write_rtcp(rtp::rtcp::Compound packets) override {
    std::lock_guard lock(mu);
    rtcp.push_back(std::move(packets));
    return {};
  }
  std::size_t rtcp_count() {
    std::lock_guard lock(mu);
    return rtcp.size();
  }

  UnboundedSender<rtp::Packet> in;
  std::mutex mu;
  std::vector<rtp::rtcp::Compound> rtcp;

 private:
  Receiver<rtp::Packet> packets_;
};

TEST(VideoTask, FramesKeyframeRequestsAndStatsOnTheVirtualClock) {
  datachannel::testing::AsyncPair rt;  // its io_context and virtual clock
  auto track = std::make_shared<ScriptedTrack>();
  auto sink = std::make_shared<testing::RecordingSink>();
  auto rtt = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto age = std::make_shared<std::atomic<std::uint32_t>>(kUnknownCell);
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  auto [control_tx, control_rx] = unbounded_channel<protocol::ControlMessage>();
  Options options;
  auto quality = std::make_shared<QualityShared>(options, 60, 1080);
  Adaptation::Links links{control_tx, std::make_shared<std::atomic<std::uint64_t>>(3),
                          std::make_shared<std::atomic<std::uint32_t>>(1080),
                          std::make_shared<std::atomic<std::uint32_t>>(20000), quality};
  // Keeps hold of the cell, so the target in the statistics can be compared after the adaptation
  // has moved into the task.
  auto bitrate = links.bitrate_cell;
  Adaptation adaptation(options, 20000, links);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes everything as parameters: a coroutine copies its
  // parameters into its own frame, while captures would live in the lambda object.
  auto body = [](std::shared_ptr<MediaTrack> track, std::shared_ptr<Sink> sink, SharedU32 rtt, SharedU32 age,
                 SharedFlag wanted, Adaptation a, Clock* clock, std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
    co_await video_task(std::move(track), std::move(sink), std::move(rtt), std::move(age), std::move(wanted),
                        std::move(a), *clock);
    *ended = true;
  };
  TaskHandle task = TaskHandle::spawn(rt.ctx.get_executor(),
                                      body(track, sink, rtt, age, wanted, std::move(adaptation), &rt.clock, ended));

  // A frame that is not a keyframe: held back, and a PLI asks for one.
  track->in.send(delta(1, 3000));
  rt.advance(5ms);
  ASSERT_EQ(track->rtcp_count(), 1u);
  {
    std::lock_guard lock(track->mu);
    ASSERT_EQ(track->rtcp[0].size(), 1u);
    const auto* pli = track->rtcp[0][0].as<rtp::rtcp::PictureLossIndication>();
    ASSERT_TRUE(pli);
    EXPECT_EQ(pli->sender_ssrc, 0u);
    EXPECT_EQ(pli->media_ssrc, kSsrc);
  }
  rt.advance(300ms);
  EXPECT_EQ(track->rtcp_count(), 2u);  // 250 ms later

  // The keyframe and a frame after it reach the sink; requests stop.
  track->in.send(idr(2, 6000));
  track->in.send(delta(3, 9000));
  // With the 5 and 300 ms before, 1005 ms have now passed, so the first second has been reported
  // exactly once.
  rt.advance(700ms);
  EXPECT_EQ(track->rtcp_count(), 2u);
  {
    std::lock_guard lock(sink->mu);
    // Three packets were sent, but the first was no keyframe and came before one, so it is not
    // passed on.
    ASSERT_EQ(sink->frames.size(), 2u);
    EXPECT_TRUE(sink->frames[0].key);
  }
  ASSERT_EQ(sink->stats().size(), 1u);
  const VideoStats first = sink->stats()[0];
  EXPECT_EQ(first.fps, 2u);
  EXPECT_EQ(first.fec_recovered, 3u);
  EXPECT_EQ(first.target_kbps, bitrate->load());
  EXPECT_EQ(first.host_frame_age_ms, std::nullopt);

  // The window's wish for a keyframe goes out on the next tick.
  wanted->store(true);
  rt.advance(5ms);
  EXPECT_EQ(track->rtcp_count(), 3u);
  // The task takes the wish back when it acts on it, so one wish does not restart the requests on
  // every tick.
  EXPECT_FALSE(wanted->load());

  age->store(250);
  rt.advance(1s);
  ASSERT_EQ(sink->stats().size(), 2u);
  EXPECT_EQ(sink->stats()[1].host_frame_age_ms, 25.0);
  EXPECT_EQ(sink->stats()[1].buffer_ms, std::nullopt);

  // Dropping the sender ends the track, and video_task returns instead of waiting for more
  // packets.
  track->in.reset();
  rt.advance(5ms);
  EXPECT_TRUE(ended->load());
}

TEST(AudioTask, PassesPayloadsInOrderWithTheLostCount) {
  datachannel::testing::AsyncPair rt;
  auto track = std::make_shared<ScriptedTrack>();
  auto sink = std::make_shared<testing::RecordingSink>();
  TaskHandle task = TaskHandle::spawn(rt.ctx.get_executor(), audio_task(track, sink));
  // 12 comes after 14 and is dropped. Between 14 and 74 there are 59 missing, again too many to
  // report, so 74 arrives with a count of 0.
  for (std::uint16_t seq : {10, 11, 14, 12, 74})
    track->in.send(packet(seq, 0, false, {std::uint8_t(seq)}, 111));
  // Packets already queued can still be read after the sender is gone, so all five are handled
  // before the task finishes.
  track->in.reset();
  rt.advance(1ms);
  EXPECT_TRUE(task.finished());
  std::lock_guard lock(sink->mu);
  std::vector<std::pair<std::uint8_t, std::uint16_t>> got;
  for (const auto& [payload, lost] : sink->audio_packets) got.emplace_back(payload[0], lost);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{10, 0}, {11, 0}, {14, 2}, {74, 0}}));
}

}  // namespace
}  // namespace qs::viewer::session
