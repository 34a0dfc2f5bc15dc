/*
 * Checks audio capture in three parts: turning float samples into 16-bit stereo, the loop that
 * starts, watches and restarts a system audio stream, and the synthetic source used in its place.
 * Most tests call the thread bodies directly on the test's own thread and replace the sleep
 * function, so each sleep becomes the point where the script changes the fake or sets the stop
 * flag. Results are then read from the recorded sleeps, the fake's list of streams, the captured
 * log and the consumer side of the queue. Only the tests that call start_capture involve a second
 * thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "host/audio/capture.h"
#include "platform/fake/system_audio.h"
#include "tests/host/audio/audio_loop.h"
#include "tests/support/log_capture.h"

namespace qs::host::audio {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeAudioStream;

// Counts matching lines, not occurrences: each comparison adds 0 or 1, so a line holding the text
// twice still counts once.
std::size_t count_logged(const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : test::log_lines().lines()) n += l.find(text) != std::string::npos;
  return n;
}

// The shorter right buffer limits the output to two frames, so the third left value, -1.5, is
// dropped. Scaling is by 32767 with truncation towards zero: 0.5 gives 16383.5 and becomes 16383,
// 0.25 gives 8191.75 and becomes 8191, and 1.5 is clamped to 32767.
TEST(AudioSample, PlanarIsInterleavedOverTheShorterBuffer) {
  auto s = FakeAudioStream::planar({0.5f, 1.5f, -1.5f}, {-0.5f, 0.25f});
  EXPECT_EQ(audio::convert_audio_sample(s), (std::vector<std::int16_t>{16383, -16383, 32767, 8191}));
}

// Five values make two stereo frames, and the unpaired 0.1 is cut. The negative limit is -32767,
// not -32768, and NaN must come out as that lower limit.
TEST(AudioSample, InterleavedClampsAndCutsAnOddValue) {
  auto s = FakeAudioStream::interleaved({1.5f, -1.5f, 1.0f, -1.0f, 0.1f});
  EXPECT_EQ(audio::convert_audio_sample(s), (std::vector<std::int16_t>{32767, -32767, 32767, -32767}));
  auto nan = FakeAudioStream::interleaved({std::nanf(""), 0.0f});
  EXPECT_EQ(audio::convert_audio_sample(nan), (std::vector<std::int16_t>{-32767, 0}));
}

TEST(AudioSample, UnusableSamplesAreIgnored) {
  auto wrong_count = FakeAudioStream::interleaved({0.5f, 0.5f});
  wrong_count.buffers->reported_count = 2;
  EXPECT_TRUE(audio::convert_audio_sample(wrong_count).empty());
  EXPECT_TRUE(audio::convert_audio_sample(platform::AudioSampleBuffer{}).empty());
  platform::AudioSampleBuffer ragged = FakeAudioStream::interleaved({0.5f, 0.5f});
  ragged.buffers->buffers[0].data.push_back(0x7f);  // a trailing part shorter than a float
  // The stray byte is ignored while the two whole floats before it are still converted.
  EXPECT_EQ(audio::convert_audio_sample(ragged).size(), 2u);

  VirtualClock clock;
  auto sides = make_queue(clock);
  // The output type decides: the same data adds nothing as screen output, but one frame as audio,
  // since two interleaved values make one stereo frame.
  audio::on_audio_sample(*sides.producer, FakeAudioStream::interleaved({0.5f, 0.5f}), platform::OutputType::screen);
  EXPECT_EQ(sides.consumer.queue().total_frames(), 0u);
  audio::on_audio_sample(*sides.producer, FakeAudioStream::interleaved({0.5f, 0.5f}), platform::OutputType::audio);
  EXPECT_EQ(sides.consumer.queue().total_frames(), 1u);
}

// Runs the capture thread's body on the test's thread: every sleep is
// recorded and handed to `on_sleep`, which scripts what happens meanwhile.
class CaptureThread : public testing::Test {
 protected:
  void SetUp() override { test::log_lines(); }
  // Returns only once the capture loop ends, so on_sleep has to set stop_ at some point. The
  // producer is moved out of sides_, which limits a fixture to one run.
  void run(std::function<void(Duration, int)> on_sleep) {
    AudioContext ctx;
    ctx.system = &fake_;
    ctx.clock = &clock_;
    ctx.sleep = [&](Duration d) {
      // Recorded before the callback runs, so the number passed on counts from 1 and includes the
      // current sleep.
      sleeps_.push_back(d);
      on_sleep(d, static_cast<int>(sleeps_.size()));
    };
    audio::system_audio_thread(ctx, stop_, std::move(sides_.producer));
  }

  platform::fake::FakeSystemAudio fake_;
  VirtualClock clock_;
  // Must stay below clock_, because members are initialised in declaration order and make_queue
  // takes the clock.
  QueueSides sides_ = make_queue(clock_);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Duration> sleeps_;
};

TEST_F(CaptureThread, FailedStartsBackOffUpToOneSecondAndWarnRarely) {
  fake_.fail_starts(12, "the user declined");
  run([&](Duration d, int) {
    // The first retry also sleeps 100ms, so the length alone can't show success; the stream must
    // have started too.
    if (d == 100ms && fake_.last_stream() && fake_.last_stream()->started()) stop_->store(true);
  });
  // Twelve failures give ten steps from 100ms to 1000ms and two more at the cap. The last 100ms is
  // the wait while the thirteenth stream runs.
  const std::vector<Duration> expected{100ms, 200ms, 300ms, 400ms, 500ms, 600ms, 700ms, 800ms,
                                       900ms, 1000ms, 1000ms, 1000ms, 100ms};
  EXPECT_EQ(sleeps_, expected);
  EXPECT_EQ(count_logged("system audio capture: could not start system audio capture: the user declined; retrying"),
            1u);
  EXPECT_EQ(count_logged("system audio capture started"), 1u);
  // Each failed start leaves a stream behind as well: 12 failures and one success.
  ASSERT_EQ(fake_.streams().size(), 13u);
  EXPECT_TRUE(fake_.last_stream()->stopped());
  EXPECT_TRUE(fake_.last_stream()->released());
  // The thread dropped its producer reference; the stream's handler went with the stream.
  EXPECT_TRUE(sides_.consumer.queue().producer_closed());
}

TEST_F(CaptureThread, EveryHundredthFailureIsNotWarnedButEverySixtiethIs) {
  fake_.fail_starts(130, "no permission");
  run([&](Duration, int n) {
    // Stopping at sleep 125, short of the 130 scripted failures, means no start ever succeeds.
    if (n == 125) stop_->store(true);
  });
  EXPECT_EQ(count_logged("could not start system audio capture: no permission; retrying"), 3u);  // 1, 60, 120
}

TEST_F(CaptureThread, StreamStoppedWithAnErrorIsReplaced) {
  run([&](Duration, int n) {
    if (n == 1) {
      auto s = fake_.last_stream();
      s->deliver(FakeAudioStream::interleaved({0.5f, -0.5f, 0.25f, -0.25f}));
      s->report_stopped("the display went away");
    }
    if (n == 2) stop_->store(true);
  });
  ASSERT_EQ(fake_.streams().size(), 2u);
  EXPECT_TRUE(fake_.streams()[0]->stopped());
  EXPECT_TRUE(fake_.streams()[0]->released());
  EXPECT_TRUE(fake_.streams()[1]->released());
  EXPECT_EQ(sleeps_, (std::vector<Duration>{100ms, 100ms}));  // no back-off after a good start
  EXPECT_TRUE(test::logged("system audio capture stopped: the display went away"));
  // The four delivered values are two stereo frames, and they stay counted after the stream is
  // replaced.
  EXPECT_EQ(sides_.consumer.queue().total_frames(), 2u);
  const auto& cfg = fake_.streams()[0]->config;
  EXPECT_EQ(cfg.sample_rate, 48000u);
  EXPECT_EQ(cfg.channel_count, 2u);
  EXPECT_TRUE(cfg.excludes_current_process_audio);
  EXPECT_EQ(cfg.width, 2u);
  EXPECT_EQ(cfg.min_interval_timescale, 1);
}

// Sleep 1 follows the listing error, sleep 2 the empty display list, and sleep 3 comes once
// display 7 is in use. Neither failure gets as far as creating a stream, hence the single one at
// the end.
TEST_F(CaptureThread, ListingErrorsAndNoDisplayAreRetried) {
  fake_.fail_listing("the content could not be read");
  run([&](Duration, int n) {
    if (n == 1) fake_.fail_listing(std::nullopt), fake_.set_displays({});
    if (n == 2) fake_.set_displays({platform::ShareableDisplay{7, 0, 0, 800, 600}});
    if (n == 3) stop_->store(true);
  });
  EXPECT_TRUE(test::logged("system audio capture: ScreenCaptureKit: the content could not be read; retrying"));
  ASSERT_EQ(fake_.streams().size(), 1u);
  EXPECT_EQ(fake_.streams()[0]->display.display_id, 7u);
}

TEST_F(CaptureThread, RefusedOutputHandlerDoesNotFailTheStart) {
  fake_.refuse_output(true);
  run([&](Duration, int) { stop_->store(true); });
  ASSERT_EQ(fake_.streams().size(), 1u);
  EXPECT_TRUE(fake_.streams()[0]->started());
  EXPECT_FALSE(fake_.streams()[0]->deliver(FakeAudioStream::interleaved({0.5f, 0.5f})));
}

TEST(SyntheticAudio, ToneIsA440HzSineAtATenthOfFullScaleOnBothChannels) {
  float phase = 0;
  std::vector<std::int16_t> all;
  for (int i = 0; i < 10; ++i) {
    auto b = synthetic_block(true, phase);
    // 960 values are 480 stereo frames, or 10 ms at 48 kHz, so ten blocks cover 100 ms. The phase
    // variable is carried from call to call to keep the sine continuous.
    ASSERT_EQ(b.size(), 960u);
    all.insert(all.end(), b.begin(), b.end());
  }
  int peak = 0, crossings = 0;
  for (std::size_t i = 0; i < all.size(); i += 2) {
    EXPECT_EQ(all[i], all[i + 1]);
    peak = std::max(peak, std::abs(static_cast<int>(all[i])));
    // Compares with i - 2, the previous sample of the same channel, and counts only steps from
    // negative to non-negative.
    if (i >= 2 && all[i - 2] < 0 && all[i] >= 0) ++crossings;
  }
  // A tenth of 32767 is 3276.7, cut to 3276; the lower bound leaves room for samples that just
  // miss the crest.
  EXPECT_LE(peak, 3276);
  EXPECT_GE(peak, 3270);
  // 44 cycles in 100 ms; the first starts at sample 0, so 43 rising crossings
  // follow, which a phase break between blocks would change.
  EXPECT_EQ(crossings, 43);
  float silent = 0;
  auto quiet = synthetic_block(false, silent);
  EXPECT_EQ(quiet, std::vector<std::int16_t>(960, 0));
}

TEST(SyntheticAudio, ThreadEndsOnThePushAfterTheConsumerIsGone) {
  VirtualClock clock;
  auto sides = make_queue(clock);
  AudioQueue& q = sides.consumer.queue();
  // Holds the queue alive, since q is still read after both the consumer and the producer have let
  // go of it.
  auto keep = q.shared_from_this();
  int sleeps = 0;
  AudioContext ctx;
  ctx.sleep = [&](Duration d) {
    EXPECT_EQ(d, 10ms);
    if (++sleeps == 3) sides.consumer.release();
  };
  synthetic_audio_thread(std::move(sides.producer), true, ctx);
  EXPECT_EQ(sleeps, 3);
  // Each block is pushed before its sleep, so three get in before the release during the third
  // sleep; the fourth push is refused and ends the loop.
  EXPECT_EQ(q.total_frames(), 3u * 480u);
  EXPECT_TRUE(q.producer_closed());
}

TEST(SyntheticAudio, StartCaptureWithTheSwitchUsesTheSyntheticSource) {
  AudioContext ctx;
  ctx.synthetic = true;
  ctx.tone = true;
  platform::fake::FakeSystemAudio untouched;
  ctx.system = &untouched;
  auto capture = start_capture(ctx);
  ASSERT_TRUE(capture);
  EXPECT_EQ(untouched.start_attempts(), 0);
  capture.reset();  // the detached thread ends on its next push
}

TEST(SystemAudio, StartCaptureRunsTheThreadAndTheGuardStopsIt) {
  platform::fake::FakeSystemAudio fake;
  std::promise<void> running;
  std::atomic<bool> told{false};
  AudioContext ctx;
  ctx.system = &fake;
  ctx.sleep = [&](Duration) {
    // The thread sleeps repeatedly, and a second set_value on the same promise would throw, so the
    // exchange lets only the first call through.
    if (!told.exchange(true)) running.set_value();  // the first running check
    std::this_thread::yield();
  };
  auto capture = start_capture(ctx);
  ASSERT_TRUE(capture);
  running.get_future().wait();
  // The wait matters here: the sleep callback refers to this test's locals, and the fake is
  // inspected next without a lock.
  capture->guard.release();  // sets the stop flag and waits for the thread
  ASSERT_GE(fake.streams().size(), 1u);
  EXPECT_TRUE(fake.last_stream()->released());
}

}  // namespace
}  // namespace qs::host::audio
