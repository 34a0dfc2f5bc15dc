// Playback on PulseAudio against a daemon of the test's own: the default
// sink as the output device, render callbacks on libpulse's own thread, a
// tone played by the Player into the null sink and recorded from its
// monitor, and a change of the default sink followed through the server's
// notifications.
#include "platform/linux/pulse_output.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/process.h"
#include "tests/host/audio/tone.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse.h"
#include "tests/viewer/media/audio_support.h"
#include "tests/viewer/media/monitor_recording.h"
#include "viewer/media/audio.h"

namespace qs::viewer {
namespace {

using namespace std::chrono_literals;
using platform::linux_impl::PulseOutput;

class PulsePlayback : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::PulseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    (void)test::log_lines();
    if (!server_->available()) GTEST_SKIP() << "no PulseAudio daemon here (" << server_->why_not() << ")";
  }
  // Runs pactl; its output, or none when it failed.
  static std::optional<std::string> pactl(std::vector<std::string> args) {
    SpawnOptions o;
    o.argv = {"pactl", "--server=" + server_->server()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run_capture(o, {}, std::chrono::seconds(10));
    if (!r || !r->status.success()) return std::nullopt;
    return r->out;
  }
  static test::PulseServer* server_;
};
test::PulseServer* PulsePlayback::server_ = nullptr;

TEST_F(PulsePlayback, DefaultSinkIsTheDevice) {
  PulseOutput output(server_->server());
  auto device = output.default_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->identifier().value(), "qs_null");
  auto ranges = device->output_ranges();
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 1u);
  EXPECT_EQ((*ranges)[0].min_rate, 48000u);
  EXPECT_EQ((*ranges)[0].max_rate, 48000u);
  EXPECT_EQ((*ranges)[0].channels, 2);
  EXPECT_EQ(device->default_output().value(), (platform::OutputConfig{2, 48000, std::nullopt}));
}

// A stream's render callback runs on libpulse's main-loop thread (never on
// the caller's), filling whole frames of the asked-for channel count.
TEST_F(PulsePlayback, RenderRunsOnTheSoundServersThread) {
  PulseOutput output(server_->server());
  auto device = output.default_device();
  ASSERT_TRUE(device);
  std::mutex mu;
  std::set<std::string> names;
  std::set<std::thread::id> threads;
  std::atomic<int> renders{0};
  std::atomic<bool> odd_size{false};
  auto stream = device->build(
      platform::OutputConfig{2, 48000, 240},
      [&](std::span<float> out) {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        {
          std::lock_guard lock(mu);
          names.insert(name);
          threads.insert(std::this_thread::get_id());
        }
        if (out.size() % 2 != 0) odd_size = true;
        std::fill(out.begin(), out.end(), 0.0f);
        ++renders;
      },
      [](const platform::AudioError&) {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(test::eventually([&] { return renders.load() >= 5; }));
  stream->reset();
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"threaded-ml"}));
  EXPECT_FALSE(odd_size.load());
}

TEST_F(PulsePlayback, DefaultSinkChangesAreFollowed) {
  PulseOutput output(server_->server());
  ASSERT_TRUE(output.default_device());
  const auto module = pactl({"load-module", "module-null-sink", "sink_name=qs_other", "rate=44100"});
  ASSERT_TRUE(module);
  ASSERT_TRUE(pactl({"set-default-sink", "qs_other"}));
  EXPECT_TRUE(test::eventually([&] {
    auto d = output.default_device();
    return d && d->identifier().value() == "qs_other";
  }));
  ASSERT_TRUE(pactl({"set-default-sink", "qs_null"}));
  EXPECT_TRUE(test::eventually([&] {
    auto d = output.default_device();
    return d && d->identifier().value() == "qs_null";
  }));
  std::string index = *module;
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  EXPECT_TRUE(pactl({"unload-module", index}));
}

// A Player on the default sink moves to the new default sink at its next
// device check.
TEST_F(PulsePlayback, PlaybackMovesWithTheDefaultSink) {
  auto reports = std::make_shared<audio_test::RecordingReports>();
  auto created = Player::create(reports, std::make_shared<PulseOutput>(server_->server()));
  ASSERT_TRUE(created) << created.error().to_string();
  auto player = std::move(*created);
  ASSERT_TRUE(test::eventually([&] { return player->output_rate() == 48000; }));
  const auto module = pactl({"load-module", "module-null-sink", "sink_name=qs_moved", "rate=44100"});
  ASSERT_TRUE(module);
  ASSERT_TRUE(pactl({"set-default-sink", "qs_moved"}));
  // The server may switch the new sink to the stream's rate, so only the
  // move is certain.
  EXPECT_TRUE(test::eventually([&] { return test::logged("audio output now on the default device: "); }));
  EXPECT_EQ(reports->results().back(), std::nullopt);
  player.reset();
  ASSERT_TRUE(pactl({"set-default-sink", "qs_null"}));
  std::string index = *module;
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  EXPECT_TRUE(pactl({"unload-module", index}));
}

// The host's tone through Opus and the Player into the null sink: the
// sink's monitor holds a 440 Hz tone.
TEST_F(PulsePlayback, ToneReachesTheSink) {
  audio_test::MonitorRecording recording(server_->server(), "qs_null.monitor");
  ASSERT_EQ(recording.error(), "");

  auto reports = std::make_shared<audio_test::RecordingReports>();
  auto created = Player::create(reports, std::make_shared<PulseOutput>(server_->server()));
  ASSERT_TRUE(created) << created.error().to_string();
  auto player = std::move(*created);
  ASSERT_TRUE(test::eventually([&] { return player->output_rate() == 48000; }));
  EXPECT_TRUE(test::logged("audio output 48000 Hz, 2 channels"));

  // 3 s of 10 ms packets, handed over at the pace they would arrive (the
  // null sink may hold back for about a second after a stream connects).
  const auto packets = audio_test::tone_packets(300);
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    player->push(packets[i], 0);
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (i + 1)));
  }
  std::this_thread::sleep_for(200ms);
  player.reset();
  const auto samples = recording.finish();
  const auto loud = host::audio::tones::loud_span(samples, 3000);
  ASSERT_GE(loud.size(), 48000u);  // at least 0.5 s of sound
  EXPECT_NEAR(audio_test::median_pitch(loud, 48000), 440.0, 2.0);
  EXPECT_GT(host::audio::tones::left_peak(loud, 960), 10000);
  EXPECT_EQ(reports->results().front(), std::nullopt);
}

}  // namespace
}  // namespace qs::viewer
