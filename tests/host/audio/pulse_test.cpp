// The PulseAudio layers against a daemon of the test's own with a null sink:
// the output-device registry and speaker mute on the sink, and system-sound
// capture of the sink's monitor while a tone plays into it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/async.h"
#include "base/files.h"
#include "host/audio/capture.h"
#include "host/audio/mute.h"
#include "host/audio/opus_encoder.h"
#include "platform/linux/pulse_capture.h"
#include "platform/linux/pulse_devices.h"
#include "tests/host/audio/tone.h"
#include "tests/support/pulse.h"

namespace qs::host::audio {
namespace {

using namespace std::chrono_literals;

// Never closes, so muting can end only through an explicit request to switch it off.
struct AlwaysOpen final : MuteOwner {
  bool is_open() const override { return true; }
};

class Pulse : public testing::Test {
 protected:
  // One daemon serves the whole suite, so volume and mute changes carry over from test to test;
  // each test sets the state it depends on or puts it back.
  static void SetUpTestSuite() { server_ = new test::PulseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can use the server
    // without checking it.
    if (!server_->available()) GTEST_SKIP() << "no PulseAudio daemon here (" << server_->why_not() << "); the fakes cover the logic";
  }
  static test::PulseServer* server_;
};
test::PulseServer* Pulse::server_ = nullptr;

TEST_F(Pulse, NullSinkIsTheDefaultOutputWithAMuteSwitchAndTwoChannels) {
  platform::linux_impl::PulseDevices devs(server_->server());
  auto id = devs.default_output_device();
  ASSERT_TRUE(id);
  EXPECT_EQ(devs.device_uid(*id), "qs_null");
  EXPECT_EQ(audio::find_device(devs, "qs_null"), id);
  EXPECT_FALSE(audio::find_device(devs, "missing"));
  EXPECT_TRUE(devs.mute_settable(*id));
  EXPECT_EQ(devs.output_channels(*id), (std::vector<std::uint32_t>{2}));
  ASSERT_TRUE(devs.set_volume(*id, 1, 0.5f));
  // The daemon stores volumes as integers, so a level read back may differ slightly from the float
  // that was set.
  EXPECT_NEAR(*devs.volume(*id, 1), 0.5f, 0.001f);
  EXPECT_NEAR(*devs.volume(*id, 0), 1.0f, 0.001f);  // the loudest channel
  // Writing element 0 sets every channel, which is why channel 2 reads 0.25 next. Reading it gave
  // the maximum instead: 1.0 while the channels stood at 0.5 and 1.0.
  ASSERT_TRUE(devs.set_volume(*id, 0, 0.25f));
  EXPECT_NEAR(*devs.volume(*id, 2), 0.25f, 0.001f);
  // The sink has two channels, so element 3 yields no value.
  EXPECT_FALSE(devs.volume(*id, 3));
  ASSERT_TRUE(devs.set_volume(*id, 1, 1.0f));
  ASSERT_TRUE(devs.set_volume(*id, 2, 1.0f));
}

TEST_F(Pulse, SpeakerMuteSilencesAndRestoresTheSink) {
  platform::linux_impl::PulseDevices devs(server_->server());
  auto id = devs.default_output_device();
  ASSERT_TRUE(id);
  // Starting from a muted sink would record it as muted, and switching off would then leave it at
  // 1.
  ASSERT_TRUE(devs.set_mute(*id, 0));
  const auto dir = std::filesystem::temp_directory_path() / ("qs-pulse-mute-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  MuteContext cx;
  cx.devices = &devs;
  auto support = std::make_shared<MuteSupport>(cx, (dir / "muted-outputs-macos.json").string());
  boost::asio::io_context ctx;
  auto owner = std::make_shared<AlwaysOpen>();
  // The io_context is never run in this test, so silencing and saving must both be done when the
  // call returns.
  support->host_mute(owner, true, ctx.get_executor());
  EXPECT_EQ(devs.mute(*id), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "muted-outputs-macos.json"));
  support->host_mute(owner, false, ctx.get_executor());
  EXPECT_EQ(devs.mute(*id), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "muted-outputs-macos.json"));
  std::filesystem::remove_all(dir);
}

// Receives blocks on the real clock; once the first arrives (the stream
// runs) `on_first` starts the tone; ends after `loud_frames` frames of sound
// or 10 s.
Task<std::vector<std::int16_t>> collect(AudioConsumer& queue, std::function<void()> on_first, std::size_t loud_frames) {
  std::vector<std::int16_t> out;
  std::size_t loud = 0;
  bool first = true;
  // One deadline covers the whole collection, not each block, so steady silence cannot keep the
  // loop going.
  const Instant deadline = real_clock().now() + 10s;
  while (loud < loud_frames) {
    Received got = co_await queue.recv(deadline);
    // No block means that the deadline passed or the capture ended; what was gathered so far is
    // still returned.
    if (!got.block) break;
    if (first) on_first();
    first = false;
    // Samples are interleaved, so a step of 2 looks at the left channel once per frame. Frames
    // near a zero crossing fall under 1000 and do not count, so a tone has to last longer than
    // loud_frames.
    for (std::size_t i = 0; i < got.block->samples.size(); i += 2) loud += std::abs(got.block->samples[i]) > 1000;
    out.insert(out.end(), got.block->samples.begin(), got.block->samples.end());
  }
  co_return out;
}

TEST_F(Pulse, CapturesTheSinkMonitorWhileATonePlays) {
  platform::linux_impl::PulseDevices devs(server_->server());
  const auto sink = devs.default_output_device();
  ASSERT_TRUE(sink);
  ASSERT_TRUE(devs.set_volume(*sink, 0, 1.0f));
  ASSERT_TRUE(devs.set_mute(*sink, 0));
  float phase = 0;
  std::vector<std::int16_t> tone;
  for (int i = 0; i < 200; ++i) {
    auto b = synthetic_block(true, phase);
    tone.insert(tone.end(), b.begin(), b.end());
  }
  auto input = make_pipe();
  ASSERT_TRUE(input);
  std::optional<Child> player;
  std::thread writer;
  // Plays 2 s of the tone into the null sink once the capture runs.
  auto play = [&] {
    SpawnOptions o;
    o.argv = {"pacat", "--playback", "--server=" + server_->server(), "--device=qs_null", "--raw",
              "--format=s16le", "--rate=48000", "--channels=2"};
    o.fds = {{0, input->read.get()}};
    auto p = spawn(o);
    // The child has its own copy. If this one stayed open, a write after pacat's exit would block
    // on a full pipe instead of failing.
    input->read.reset();
    // On failure player stays empty, which the test reports after the loop ends; the collection
    // then stops at its deadline.
    if (!p) {
      input->write.reset();
      return;
    }
    player = std::move(*p);
    // Two seconds of 16-bit stereo at 48000 Hz are 384000 bytes, more than a pipe holds by
    // default. Writing them on the loop's thread would stall the capture that is being tested.
    writer = std::thread([&] {
      (void)write_all(input->write.get(),
                      std::string_view(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
      // Closing the write end gives pacat its end of input, so it can finish and the wait below
      // returns.
      input->write.reset();
    });
  };

  platform::linux_impl::PulseCapture layer(server_->server());
  AudioContext actx;
  actx.system = &layer;
  auto capture = start_capture(actx);
  ASSERT_TRUE(capture);
  boost::asio::io_context ctx;
  std::vector<std::int16_t> got;
  // 24000 loud frames are half a second at 48000 Hz, well inside the two seconds being played.
  boost::asio::co_spawn(ctx, collect(capture->queue, play, 24000), [&](std::exception_ptr e, std::vector<std::int16_t> v) {
    if (e) std::rethrow_exception(e);
    got = std::move(v);
  });
  ctx.run();
  capture.reset();
  // The thread reads tone and input, so it must end before they go out of scope; it was never
  // started if pacat failed to spawn.
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(player) << "pacat could not be started";
  (void)player->wait();

  // Counts samples, not frames, hence two for each of the 24000 frames.
  ASSERT_GE(got.size(), 24000u * 2);
  // Through the encoder and back, as the viewer would hear it.
  auto enc = OpusEncoder::create();
  ASSERT_TRUE(enc);
  std::vector<OpusPacket> packets;
  ASSERT_TRUE(enc->encode(got, packets));
  std::vector<std::vector<std::uint8_t>> payloads;
  for (auto& p : packets) payloads.push_back(p.data);
  auto pcm = tones::decode_opus(payloads);
  // The tone starts somewhere in the captured second: measure its loud part.
  auto loud = tones::loud_span(pcm, 1000);
  ASSERT_GT(loud.size(), 9600u) << "no tone captured";
  EXPECT_GT(tones::left_peak(loud), 2000);
  // Opus is lossy, so pitch is checked within 5 Hz and loudness only against a floor, not sample
  // by sample.
  EXPECT_NEAR(tones::tone_frequency(loud), 440.0, 5.0);
}

}  // namespace
}  // namespace qs::host::audio
