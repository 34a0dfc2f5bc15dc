/*
 * Checks the outgoing audio path in three layers: cutting interleaved stereo samples into 10 ms
 * Opus packets, summarising stage timings, and pacing packets onto a track. The sender tests run
 * the sender task on a virtual clock, so a test pushes samples, lets the loop settle and then
 * compares the recorded packets and their send times exactly. Starting the sender moves the
 * consumer side of the queue into the task, so a test starts it once. Audio pushed before that
 * start stays queued, which the fresh-start test relies on.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "host/audio/opus_encoder.h"
#include "host/audio/sender.h"
#include "host/audio/timing.h"
#include "tests/host/audio/audio_loop.h"
#include "tests/host/audio/tone.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"

namespace qs::host::audio {
namespace {

using namespace std::chrono_literals;

// A frame is one left and one right sample, hence the doubling. Whole blocks are appended until
// there is enough and the surplus is cut, so the frame count need not be a multiple of the block
// length.
std::vector<std::int16_t> tone_frames(std::uint64_t frames, float& phase) {
  std::vector<std::int16_t> out;
  while (out.size() < frames * 2) {
    auto b = synthetic_block(true, phase);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.resize(frames * 2);
  return out;
}

TEST(OpusEncoder, CutsAnyAmountIntoTenMillisecondPackets) {
  auto enc = OpusEncoder::create();
  ASSERT_TRUE(enc) << enc.error().to_string();
  float phase = 0;
  std::vector<OpusPacket> out;
  // 240 frames are 5 ms at 48 kHz, half a packet. The encoder has to hold them back and still
  // report success.
  ASSERT_TRUE(enc->encode(tone_frames(240, phase), out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(enc->encode(tone_frames(240, phase), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].duration, 10ms);
  // 1000 frames make two packets of 480 and leave 40 over. The output vector is appended to, so it
  // now holds 1 + 2 packets, and the 40 frames count as 80 pending samples because both channels
  // are counted.
  ASSERT_TRUE(enc->encode(tone_frames(1000, phase), out));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(enc->pending_samples(), 80u);
  // A reset drops the unfinished packet, so old samples cannot end up in front of whatever is
  // encoded next.
  ASSERT_TRUE(enc->reset());
  EXPECT_EQ(enc->pending_samples(), 0u);
}

TEST(OpusEncoder, ToneSurvivesARoundTripThroughLibopus) {
  auto enc = OpusEncoder::create();
  ASSERT_TRUE(enc);
  float phase = 0;
  std::vector<OpusPacket> out;
  // One second is exactly 100 packets of 480 frames, so nothing stays pending and the decoded
  // length can be compared exactly.
  ASSERT_TRUE(enc->encode(tone_frames(48000, phase), out));
  ASSERT_EQ(out.size(), 100u);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (auto& p : out) payloads.push_back(p.data);
  auto pcm = tones::decode_opus(payloads);
  ASSERT_EQ(pcm.size(), 48000u * 2);
  EXPECT_NEAR(tones::tone_frequency(pcm), 440.0, 2.0);
  // The peak is about a tenth of the 16-bit full scale. The codec is lossy, so the tolerance is
  // wide, but silence or a wrongly scaled signal would still fail.
  EXPECT_NEAR(tones::left_peak(pcm), 3276, 400);
}

// ---- the timing probe ----

struct SummaryCase {
  std::string name;
  std::vector<double> values;
  std::string json;
};
std::string describe(const SummaryCase& c) { return c.name; }
class TimingSummary : public testing::TestWithParam<SummaryCase> {};
TEST_P(TimingSummary, NearestRank) { EXPECT_EQ(timing_summary(GetParam().values), GetParam().json); }

// Counts down from n, so the values arrive in descending order and the summary cannot pass by
// taking them as they come.
std::vector<double> one_to(int n) {
  std::vector<double> v;
  for (int i = n; i >= 1; --i) v.push_back(i);
  return v;
}

// The rank is the percentile times the count, rounded up, and the value at that rank is taken as
// it is. With 4 values p95 is rank 3.8, so the 4th; with 20 it is exactly the 19th. Nothing is
// interpolated: the median of 0.25 and 1.5 is 0.25, not 0.875. An empty list gives null instead of
// zeros.
INSTANTIATE_TEST_SUITE_P(Cases, TimingSummary,
                         testing::Values(SummaryCase{"empty", {}, "null"},
                                         SummaryCase{"three", one_to(3), R"({"max":3.0,"p50":2.0,"p95":3.0,"samples":3})"},
                                         SummaryCase{"four", one_to(4), R"({"max":4.0,"p50":2.0,"p95":4.0,"samples":4})"},
                                         SummaryCase{"twenty", one_to(20),
                                                     R"({"max":20.0,"p50":10.0,"p95":19.0,"samples":20})"},
                                         SummaryCase{"fractions", {0.25, 1.5}, R"({"max":1.5,"p50":0.25,"p95":1.5,"samples":2})"}),
                         test::DescribedName{});

TEST(AudioTiming, EmptyReportAndTheKeptValuesCap) {
  AudioTiming empty;
  EXPECT_EQ(empty.report(),
            R"({"block_enqueue_to_rtp_handoff":null,"blocks":0,"opus_encode":null,"pacing_wait":null,"packets":0,)"
            R"("pcm_queue":null,"rtp_handoff":null,"sampling":"first 4096 observations per stage","segments":0,"unit":"ms"})");
  AudioTiming t;
  // The block counter keeps going past the cap while the kept values stop at 4096. Both numbers
  // appear in the report, so the two must not be derived from each other.
  for (int i = 0; i < 5000; ++i) t.block(1.0);
  const std::string r = t.report();
  EXPECT_NE(r.find(R"("blocks":5000)"), std::string::npos);
  EXPECT_NE(r.find(R"("pcm_queue":{"max":1.0,"p50":1.0,"p95":1.0,"samples":4096})"), std::string::npos);
  // An end that lies before its start gives zero, not a negative duration.
  EXPECT_EQ(elapsed_ms(Instant{} + 2s, Instant{} + 1s), 0.0);
  // Fractions of a millisecond are kept: 1500 µs is 1.5.
  EXPECT_EQ(elapsed_ms(Instant{}, Instant{} + 1500us), 1.5);
}

struct SwitchCase {
  const char* value;
  bool on;
};
// An empty value is spelled out, since it would otherwise leave nothing to read in the
// description.
std::string describe(const SwitchCase& c) { return std::string("value ") + (*c.value ? c.value : "empty"); }
class SenderSwitchValues : public testing::TestWithParam<SwitchCase> {};
TEST_P(SenderSwitchValues, OnlyExactlyOne) {
  ::setenv("QUILLSTONE_AUDIO_TIMING", GetParam().value, 1);
  ::setenv("QUILLSTONE_AUDIO_FRESH_START", GetParam().value, 1);
  // The environment is read during this call and the result is kept in a local, so the variables
  // can be removed before the checks. Removing them first also keeps a failed expectation from
  // leaking them into later tests.
  const auto s = sender_switches();
  ::unsetenv("QUILLSTONE_AUDIO_TIMING");
  ::unsetenv("QUILLSTONE_AUDIO_FRESH_START");
  EXPECT_EQ(s.timing, GetParam().on);
  EXPECT_EQ(s.fresh_start, GetParam().on);
}
// The comparison is exact: a word such as "true" or a trailing space leaves the switch off, as
// does an empty value.
INSTANTIATE_TEST_SUITE_P(Cases, SenderSwitchValues,
                         testing::Values(SwitchCase{"1", true}, SwitchCase{"true", false}, SwitchCase{"1 ", false},
                                         SwitchCase{"", false}),
                         test::DescribedName{});

// ---- the sender on the virtual clock ----

struct Sent {
  rtp::Packet packet;
  Instant at;
};

// Stands in for the network track and stamps each packet with the virtual time of the write. A
// packet is recorded before the refusal is returned, so refused packets appear in the list too.
struct RecordingTrack final : AudioTrack {
  explicit RecordingTrack(Clock& c) : clock(c) {}
  Clock& clock;
  std::vector<Sent> sent;
  bool refuse = false;
  Result<void> write_rtp(const rtp::Packet& p) override {
    sent.push_back({p, clock.now()});
    if (refuse) return fail("the track is closed");
    return {};
  }
};

// The inputs are taken by value so that the coroutine frame owns them across suspensions. The flag
// is set only after the awaited sender has finished, and the pointer must stay valid until then;
// the fixture holds it.
Task<void> run_and_mark(AudioSenderInputs in, bool* ended) {
  auto task = audio::run_audio_sender(std::move(in));
  co_await std::move(task);
  *ended = true;
}

class Sender : public testing::Test {
 protected:
  void SetUp() override { test::log_lines(); }
  // Settling runs the new task up to its first wait without moving the clock, so a block pushed
  // next is taken at the current virtual time.
  void start(SenderSwitches switches = {}) {
    AudioSenderInputs in;
    in.capture.queue = std::move(sides_.consumer);
    in.track = track_;
    in.rtp = rtp_;
    in.stop = stop_;
    in.clock = &clock_;
    in.switches = switches;
    loop_.spawn(run_and_mark(std::move(in), &ended_));
    loop_.settle();
  }
  // Pushes a block that ends now and lets the sender take it.
  void push(std::uint64_t frames, std::int16_t value = 100) {
    // The vector holds both channels, so a push of 480 frames is 960 samples. Settling does not
    // advance the time; packets that have to wait for a slot stay unsent until the test advances
    // the loop.
    sides_.producer->push(std::vector<std::int16_t>(frames * 2, value));
    loop_.settle();
  }
  // Timestamps are compared relative to the first packet, because an RTP stream may start at any
  // value. The unsigned subtraction stays right when the 32-bit counter wraps.
  std::vector<std::uint32_t> timestamps() const {
    std::vector<std::uint32_t> out;
    for (const auto& s : track_->sent) out.push_back(s.packet.header.timestamp - track_->sent[0].packet.header.timestamp);
    return out;
  }
  std::vector<Duration> send_times() const {
    std::vector<Duration> out;
    for (const auto& s : track_->sent) out.push_back(s.at - t0_);
    return out;
  }

  // The clock has to be declared before the loop, the queue, the track and the start time, which
  // are all initialised from it in declaration order.
  VirtualClock clock_;
  AudioLoop loop_{clock_};
  QueueSides sides_ = make_queue(clock_);
  std::shared_ptr<RecordingTrack> track_ = std::make_shared<RecordingTrack>(clock_);
  std::shared_ptr<AudioRtp> rtp_ = make_audio_rtp(111, 0x5eed);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  Instant t0_ = clock_.now();
  bool ended_ = false;
};

TEST_F(Sender, OnTimeBlocksGiveOnePacketEachTenMillisecondsApart) {
  start();
  for (int i = 0; i < 5; ++i) {
    // 480 frames are 10 ms at 48 kHz, one whole packet, so the timestamp step equals the frame
    // count.
    push(480);
    loop_.advance(10ms);
  }
  ASSERT_EQ(track_->sent.size(), 5u);
  EXPECT_EQ(timestamps(), (std::vector<std::uint32_t>{0, 480, 960, 1440, 1920}));
  EXPECT_EQ(send_times(), (std::vector<Duration>{0ms, 10ms, 20ms, 30ms, 40ms}));
  for (std::size_t i = 1; i < track_->sent.size(); ++i) {
    // Sequence numbers have 16 bits. Narrowing the difference makes the step from 65535 to 0 count
    // as 1 as well.
    EXPECT_EQ(static_cast<std::uint16_t>(track_->sent[i].packet.header.sequence_number -
                                         track_->sent[i - 1].packet.header.sequence_number),
              1);
  }
  EXPECT_EQ(track_->sent[0].packet.header.payload_type, 111);
  EXPECT_EQ(track_->sent[0].packet.header.ssrc, 0x5eedu);
}

TEST_F(Sender, HalfBlocksWaitForTheirSecondHalf) {
  start();
  push(240);
  EXPECT_TRUE(track_->sent.empty());
  EXPECT_FALSE(rtp_->ticks_origin);  // alignment waits for the first packet
  loop_.advance(5ms);
  // Completes the 480 frames of one packet, and the tick counter moves by a whole packet, not by
  // the size of this push.
  push(240);
  ASSERT_EQ(track_->sent.size(), 1u);
  EXPECT_EQ(rtp_->ticks, 480u);
}

TEST_F(Sender, BigBlockIsPacedOverItsSlots) {
  start();
  // Three packets' worth arrives at once. The first goes out immediately and the others wait for
  // their 10 ms slots, so a large block does not become a burst.
  push(1440);
  EXPECT_EQ(track_->sent.size(), 1u);
  loop_.advance(10ms);
  EXPECT_EQ(track_->sent.size(), 2u);
  loop_.advance(10ms);
  EXPECT_EQ(send_times(), (std::vector<Duration>{0ms, 10ms, 20ms}));
}

TEST_F(Sender, LostFramesStartANewSegmentAlignedToTheCaptureClock) {
  start();
  push(480);  // captured at t0 − 10 ms: tick 0
  loop_.advance(10ms);
  // Two blocks go stale in the queue before the sender can take them.
  sides_.producer->push(std::vector<std::int16_t>(960, 1));
  sides_.producer->push(std::vector<std::int16_t>(960, 1));
  clock_.advance(150ms);
  push(480);  // first_frame 1440, captured 160 ms after the first block
  ASSERT_EQ(track_->sent.size(), 2u);
  // The step follows the capture time and not the frame count: 160 ms at 48 ticks each is 7680,
  // whereas the 1440 frames pushed before this block would have given 1440. The receiver sees the
  // lost time as a gap.
  EXPECT_EQ(timestamps()[1], 160u * 48u);
  EXPECT_EQ(send_times()[1], 160ms);  // a new segment sends at once
}

struct LateCase {
  std::string name;
  Duration gap;  // between the pushes of two contiguous blocks
  bool new_segment;
};
std::string describe(const LateCase& c) { return c.name; }
// Combines the sender fixture with parameters through WithParamInterface, since the fixture
// already derives from the plain test class.
class SenderLate : public Sender, public testing::WithParamInterface<LateCase> {};

TEST_P(SenderLate, ContiguousBlockStartsASegmentOnlyWhenLateOver100Ms) {
  start();
  push(480);
  loop_.advance(GetParam().gap);
  push(480);
  ASSERT_EQ(track_->sent.size(), 2u);
  const std::uint32_t continued = 480;
  // A block is due 10 ms after the one before, so a gap of 160 ms means 150 ms late. Past the
  // limit the timestamp jumps by the whole gap, 160 × 48 = 7680; below it the step stays at 480
  // although the packet is sent later.
  const auto late_ticks = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(GetParam().gap).count() * 48);
  EXPECT_EQ(timestamps()[1], GetParam().new_segment ? late_ticks : continued);
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderLate,
                         testing::Values(LateCase{"on time", 10ms, false}, LateCase{"50 ms late", 60ms, false},
                                         LateCase{"150 ms late", 160ms, true}, LateCase{"1.2 s late", 1210ms, true}),
                         test::DescribedName{});

TEST_F(Sender, FarBehindRestartsTheScheduleSlightlyBehindKeepsIt) {
  start();
  push(480);  // slot 0, next slot 10 ms
  loop_.advance(25ms);
  push(480);  // 15 ms past the next slot's end: sent now, next slot 35 ms
  loop_.advance(15ms);
  push(480);  // at 40 ms, 5 ms behind the 35 ms slot: sent now, next slot 45 ms
  loop_.advance(1ms);
  push(480);  // at 41 ms: waits for 45 ms
  loop_.advance(10ms);
  // The last entry tells the two rules apart. A 5 ms lag keeps the schedule, so the next slot
  // after 35 ms is 45 ms; had the lag restarted it at 40 ms, the last packet would have left at 50
  // ms.
  EXPECT_EQ(send_times(), (std::vector<Duration>{0ms, 25ms, 40ms, 45ms}));
}

TEST_F(Sender, StopDuringThePacingSleepEndsWithoutWriting) {
  start();
  push(960);
  ASSERT_EQ(track_->sent.size(), 1u);
  // The second packet is waiting for its slot at this point. The flag has to be looked at after
  // the sleep and before the write, or that packet would still go out.
  stop_->store(true);
  loop_.advance(10ms);
  EXPECT_EQ(track_->sent.size(), 1u);
  EXPECT_TRUE(ended_);
  // The queue's consumer side went with the task.
  EXPECT_TRUE(sides_.producer->push(std::vector<std::int16_t>(960, 0)));
}

TEST_F(Sender, RefusedPacketsAreCountedAndTheQueueCloseEndsTheTask) {
  start();
  track_->refuse = true;
  push(480);
  EXPECT_EQ(track_->sent.size(), 1u);
  // Destroying the producer closes the queue, and this is what ends the task here; the stop flag
  // is not touched.
  sides_.producer.reset();
  loop_.settle();
  EXPECT_TRUE(ended_);
}

TEST_F(Sender, FreshStartDropsWhatWasQueuedBefore) {
  // No sender runs yet, so this block stays in the queue. With the fresh-start switch set it is
  // thrown away at the start, and only audio pushed afterwards is sent.
  push(480);
  start(SenderSwitches{false, true});
  EXPECT_TRUE(track_->sent.empty());
  push(480);
  EXPECT_EQ(track_->sent.size(), 1u);
}

TEST_F(Sender, MinuteLinesOnTheVirtualClock) {
  start();
  loop_.advance(60s);
  EXPECT_TRUE(test::logged("audio, last minute: nothing captured"));
  push(480, 0);
  loop_.advance(59s + 990ms);
  push(480, 0);
  loop_.advance(20ms);
  push(480, 0);
  // The blocks at 60 s and 119.99 s belong to the second minute; the one at 120.01 s comes after
  // it and is not counted. Two blocks are 20 ms, which prints as 0.0 s, and samples that are all
  // zero have a peak of minus infinity in decibels.
  EXPECT_TRUE(test::logged("audio, last minute: 0.0 s captured, 2 packets sent, peak -inf dBFS"));
}

TEST_F(Sender, TimingProbeReportsWhenTheSenderEnds) {
  start(SenderSwitches{true, false});
  push(480);
  loop_.advance(10ms);
  push(480);
  // The probe reports at the end of the task, so the queue is closed before the log is searched.
  sides_.producer.reset();
  loop_.settle();
  ASSERT_TRUE(ended_);
  bool found = false;
  for (const auto& l : test::log_lines().lines()) {
    if (l.find("audio timing probe (not network delivery or playout)") == std::string::npos) continue;
    // The backslashes are part of the searched text, because the report's quotes appear escaped in
    // the log line. The two blocks follow each other without a gap and so form one segment.
    if (l.find(R"(\"blocks\":2,)") != std::string::npos && l.find(R"(\"segments\":1,)") != std::string::npos &&
        l.find(R"(\"packets\":2,)") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(Sender, TheToneSentAsRtpDecodesAt440Hz) {
  start();
  float phase = 0;
  // The phase runs on from block to block, which keeps the sine continuous; a jump at a block edge
  // would add zero crossings and shift the measured frequency.
  for (int i = 0; i < 100; ++i) {
    sides_.producer->push(synthetic_block(true, phase));
    loop_.settle();
    loop_.advance(10ms);
  }
  ASSERT_EQ(track_->sent.size(), 100u);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (const auto& s : track_->sent) payloads.push_back(s.packet.payload);
  auto pcm = tones::decode_opus(payloads);
  EXPECT_NEAR(tones::tone_frequency(pcm), 440.0, 2.0);
}

}  // namespace
}  // namespace qs::host::audio
