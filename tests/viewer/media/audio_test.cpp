// Playback on the scripted output layer with the output thread on the
// virtual clock: trimming at 44.1 and 48 kHz, loss repair, gain, the render
// step's layouts and underruns, stream errors, device changes, missing
// devices, refused buffers; the resampler; the player slot.
#include "viewer/media/audio.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/fake/audio_output.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/viewer/media/audio_support.h"

namespace qs::viewer {
namespace {

using namespace std::chrono_literals;
using audio_test::RecordingReports;
using platform::AudioErrorKind;
using platform::fake::FakeAudioDevice;
using platform::fake::FakeAudioOutput;

FakeAudioDevice::Script device(std::string id, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
  FakeAudioDevice::Script s;
  s.id = std::move(id);
  s.rate = rate;
  s.channels = channels;
  return s;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::log_lines();
    audio::GAIN = 1.0f;
  }
  void TearDown() override {
    player.reset();
    audio::GAIN = 1.0f;
  }

  // Creates the player with `initial` as the default device (none: no
  // device) and waits for the output thread's first check to finish.
  void start(std::shared_ptr<FakeAudioDevice> initial) {
    output->set_default(std::move(initial));
    auto created = Player::create(reports, output, clock);
    ASSERT_TRUE(created) << created.error().to_string();
    player = std::move(*created);
    ASSERT_TRUE(settled(0));
  }
  // The output thread finished a check begun after `queries` and waits again.
  bool settled(int queries) {
    return test::eventually([&] { return output->queries() > queries && clock.pending_timers() >= 1; });
  }
  // Moves the clock on by `d`, which must bring a check, and waits for it.
  void step(Duration d) {
    const int q = output->queries();
    clock.advance(d);
    ASSERT_TRUE(settled(q));
  }
  // Calls the newest stream's error callback and waits for the check it
  // brings at once.
  void inject_and_check(AudioErrorKind kind) {
    const int q = output->queries();
    ASSERT_TRUE(output->inject(kind, "injected"));
    ASSERT_TRUE(settled(q));
  }

  VirtualClock clock;
  std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
  std::shared_ptr<RecordingReports> reports = std::make_shared<RecordingReports>();
  std::unique_ptr<Player> player;
};

struct TrimCase {
  const char* name;
  std::uint32_t rate;
  bool f32_range;
  std::size_t limit;
  std::size_t left;
};

const TrimCase kTrims[] = {
    {"rate_48000", 48000, true, 7680, 7200},
    {"rate_44100", 44100, false, 7056, 7056 - 440},
    {"rate_44100_listed", 44100, true, 7056, 7056 - 440},
};

class PlayerTrimTest : public PlayerTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(PlayerTrimTest, TrimsPastEightyMilliseconds) {
  auto s = device("dev", GetParam().rate);
  s.f32_range = GetParam().f32_range;
  start(output->add_device(s));
  ASSERT_EQ(player->output_rate(), GetParam().rate);
  const auto streams = output->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->config, (platform::OutputConfig{2, GetParam().rate, GetParam().rate / 200}));

  // Just below the limit nothing is dropped (up to the resampler's rounding).
  const std::size_t in_frames = GetParam().limit / 2 * 48000 / GetParam().rate - 2;
  player->play(audio_test::sine(440, 48000, in_frames));
  EXPECT_LE(player->queued(), GetParam().limit);
  EXPECT_GE(player->queued(), GetParam().limit - 8);
  // Past it, the oldest sound goes and about 75 ms stay.
  player->play(audio_test::sine(440, 48000, 2000));
  EXPECT_EQ(player->queued(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Rates, PlayerTrimTest, ::testing::ValuesIn(kTrims),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, OpensAndReports) {
  start(output->add_device(device("speakers")));
  EXPECT_TRUE(test::logged("audio output 48000 Hz, 2 channels"));
  EXPECT_EQ(reports->results(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(PlayerTest, SamplesBeforeAStreamAreDropped) {
  start(nullptr);
  player->play(audio_test::sine(440, 48000, 480));
  EXPECT_EQ(player->queued(), 0u);
}

// The same decoder calls made on a decoder of the test's own.
std::vector<float> reference(const std::vector<std::vector<std::uint8_t>>& packets, const std::vector<int>& plan) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<float> out;
  std::vector<float> pcm(11520);
  for (int step : plan) {
    int n = 0;
    if (step >= 0) {
      n = opus_decode_float(dec, packets[step].data(), static_cast<opus_int32>(packets[step].size()), pcm.data(),
                            5760, 0);
    } else if (step == -1) {  // redundancy of the next packet
      continue;
    } else {
      n = opus_decode_float(dec, nullptr, 0, pcm.data(), 480, 0);
    }
    if (n > 0) out.insert(out.end(), pcm.begin(), pcm.begin() + 2 * n);
  }
  opus_decoder_destroy(dec);
  return out;
}

TEST_F(PlayerTest, OneLostPacketIsRebuiltFromRedundancy) {
  start(output->add_device(device("speakers")));
  const auto packets = audio_test::tone_packets(3);
  player->push(packets[0], 0);
  player->push(packets[2], 1);
  // 10 ms + 10 ms rebuilt from packet 2's redundancy + 10 ms.
  ASSERT_EQ(player->queued(), 3u * 960);

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<float> expected(11520);
  std::vector<float> pcm(11520);
  int n = opus_decode_float(dec, packets[0].data(), int(packets[0].size()), pcm.data(), 5760, 0);
  expected.assign(pcm.begin(), pcm.begin() + 2 * n);
  n = opus_decode_float(dec, packets[2].data(), int(packets[2].size()), pcm.data(), 480, 1);
  expected.insert(expected.end(), pcm.begin(), pcm.begin() + 2 * n);
  n = opus_decode_float(dec, packets[2].data(), int(packets[2].size()), pcm.data(), 5760, 0);
  expected.insert(expected.end(), pcm.begin(), pcm.begin() + 2 * n);
  opus_decoder_destroy(dec);

  EXPECT_EQ(output->pull(1440), expected);
}

TEST_F(PlayerTest, NineLostPacketsConcealSix) {
  start(output->add_device(device("speakers")));
  const auto packets = audio_test::tone_packets(11);
  player->push(packets[0], 0);
  player->push(packets[10], 9);
  // 10 ms, six concealed frames of the last size, 10 ms: 80 ms, no trim.
  ASSERT_EQ(player->queued(), 8u * 960);
  const auto expected = reference(packets, {0, -2, -2, -2, -2, -2, -2, 10});
  ASSERT_EQ(expected.size(), 8u * 960);
  EXPECT_EQ(output->pull(3840), expected);
}

// A 440 Hz tone through Opus, the Player and a 44.1 kHz device, pulled by
// the device at its own pace, still peaks at 440 Hz.
TEST_F(PlayerTest, ToneKeepsItsPitchOnA44100Device) {
  start(output->add_device(device("speakers", 44100)));
  const auto packets = audio_test::tone_packets(100);
  std::vector<float> played;
  for (const auto& p : packets) {
    player->push(p, 0);
    const auto pulled = output->pull(441);
    played.insert(played.end(), pulled.begin(), pulled.end());
  }
  // Skip the start (waiting for 30 ms, the codec's first frames).
  const std::vector<float> steady(played.begin() + 2 * 4410, played.end());
  const auto peak = audio_test::spectral_peak(steady, 44100, 300, 600);
  EXPECT_EQ(peak.frequency, 440);
  EXPECT_GT(peak.amplitude, 0.3);
}

TEST_F(PlayerTest, BrokenPayloadsAreSkipped) {
  start(output->add_device(device("speakers")));
  const std::vector<std::uint8_t> junk = {0xff, 0xff, 0xff};
  player->push(junk, 0);
  player->push({}, 0);
  player->push(junk, 60000);
  // Concealment still plays from a fresh decoder; the junk itself adds
  // nothing beyond it.
  EXPECT_LE(player->queued(), 7u * 960 + 960);
}

struct GainCase {
  const char* name;
  float gain;
  float factor;
};

const GainCase kGains[] = {
    {"half", 0.5f, 0.5f},
    {"unity", 1.0f, 1.0f},
    {"muted", 0.0f, 0.0f},
    {"not_a_number_is_silence", std::nanf(""), 0.0f},
};

class PlayerGainTest : public PlayerTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(PlayerGainTest, AppliesTheGain) {
  start(output->add_device(device("speakers")));
  audio::GAIN = GetParam().gain;
  const auto samples = audio_test::sine(440, 48000, 1440);
  player->play(samples);
  const auto pulled = output->pull(1440);
  ASSERT_EQ(pulled.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(pulled[i], samples[i] * GetParam().factor) << i;
}

INSTANTIATE_TEST_SUITE_P(Gains, PlayerGainTest, ::testing::ValuesIn(kGains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, ErrorsThatChangeNothing) {
  start(output->add_device(device("speakers")));
  for (AudioErrorKind kind : {AudioErrorKind::Xrun, AudioErrorKind::RealtimeDenied}) {
    ASSERT_TRUE(output->inject(kind, "glitch"));
    step(500ms);
  }
  EXPECT_EQ(output->streams().size(), 1u);
  EXPECT_EQ(reports->results().size(), 1u);
  // A device change on the same device: checked at once, not reopened.
  inject_and_check(AudioErrorKind::DeviceChanged);
  EXPECT_EQ(output->streams().size(), 1u);
  EXPECT_EQ(reports->results().size(), 1u);
  EXPECT_TRUE(test::logged("audio output: glitch"));
}

TEST_F(PlayerTest, DeviceChangedReopensForANewIdentifier) {
  start(output->add_device(device("speakers")));
  output->set_default(output->add_device(device("headphones", 44100)));
  // Past the 250 ms hold after the open, before the next regular check: the
  // change itself brings the check that moves the stream.
  clock.advance(300ms);
  inject_and_check(AudioErrorKind::DeviceChanged);
  const auto streams = output->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0]->closed);
  EXPECT_EQ(streams[1]->device, "headphones");
  EXPECT_TRUE(test::logged("audio output now on the default device: 44100 Hz, 2 channels"));
}

struct StopCase {
  const char* name;
  AudioErrorKind kind;
};

const StopCase kStops[] = {
    {"device_busy", AudioErrorKind::DeviceBusy},
    {"not_available", AudioErrorKind::DeviceNotAvailable},
    {"host_unavailable", AudioErrorKind::HostUnavailable},
    {"invalid_input", AudioErrorKind::InvalidInput},
    {"permission_denied", AudioErrorKind::PermissionDenied},
    {"resource_exhausted", AudioErrorKind::ResourceExhausted},
    {"stream_invalidated", AudioErrorKind::StreamInvalidated},
    {"unsupported_config", AudioErrorKind::UnsupportedConfiguration},
    {"unsupported_operation", AudioErrorKind::UnsupportedOperation},
    {"backend_error", AudioErrorKind::BackendError},
    {"other", AudioErrorKind::Other},
};

class PlayerStopTest : public PlayerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PlayerStopTest, StreamFailureReopens) {
  start(output->add_device(device("speakers")));
  inject_and_check(GetParam().kind);
  EXPECT_EQ(reports->count(std::string(audio::kStopped)), 1u);
  // Within 250 ms of the open the check waits; the next one reopens.
  EXPECT_EQ(output->streams().size(), 1u);
  step(500ms);
  ASSERT_EQ(output->streams().size(), 2u);
  EXPECT_TRUE(output->streams()[1]->started);
  EXPECT_EQ(reports->results().back(), std::nullopt);
  // Errors of the replaced stream are ignored.
  ASSERT_TRUE(output->streams()[1]->error);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlayerStopTest, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, NoDeviceRepeatsAndANewDeviceOpensASecondAfter) {
  start(nullptr);
  step(500ms);
  step(500ms);
  EXPECT_EQ(reports->count(std::string(audio::kNoDevice)), 3u);
  EXPECT_TRUE(output->streams().empty());

  output->set_default(output->add_device(device("usb")));
  step(500ms);  // 500 ms after the last report: still held
  EXPECT_TRUE(output->streams().empty());
  step(500ms);  // 1 s after it
  ASSERT_EQ(output->streams().size(), 1u);
  EXPECT_EQ(reports->results().back(), std::nullopt);
}

TEST_F(PlayerTest, DefaultSwitchMovesPlaybackAndReratesTheQueue) {
  start(output->add_device(device("speakers")));
  player->play(audio_test::sine(440, 48000, 2000));
  ASSERT_EQ(player->queued(), 4000u);
  output->set_default(output->add_device(device("headphones", 44100, 6)));
  step(500ms);
  const auto streams = output->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0]->closed);
  // Its only f32 range is fixed at 44.1 kHz: the default configuration.
  EXPECT_EQ(streams[1]->config, (platform::OutputConfig{6, 44100, 220}));
  EXPECT_EQ(player->output_rate(), 44100u);
  // 2000 frames at 48 kHz are about 1837 at 44.1 kHz.
  EXPECT_NEAR(static_cast<double>(player->queued()), 2.0 * 2000 * 44100 / 48000, 4.0);
  EXPECT_TRUE(test::logged("audio output now on the default device: 44100 Hz, 6 channels"));
  // The 6-channel stream plays left on even channels, right on odd ones.
  const auto pulled = output->pull(1);
  ASSERT_EQ(pulled.size(), 6u);
  EXPECT_EQ(pulled[0], pulled[2]);
  EXPECT_EQ(pulled[1], pulled[5]);
}

TEST_F(PlayerTest, RefusedFixedBufferOpensWithTheDefault) {
  auto s = device("speakers");
  s.refuse_fixed_buffer = true;
  start(output->add_device(s));
  const auto attempts = output->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].buffer_frames, std::optional<std::uint32_t>(240));
  EXPECT_EQ(attempts[1].buffer_frames, std::nullopt);
  ASSERT_EQ(output->streams().size(), 1u);
  EXPECT_TRUE(output->streams()[0]->started);
}

TEST_F(PlayerTest, FailedOpensWarnOnceAndRetryEverySecond) {
  auto s = device("speakers");
  s.failing_builds = 4;  // two attempts, each with a fixed and a default buffer
  start(output->add_device(s));
  EXPECT_EQ(reports->count(std::string(audio::kCouldNotStart)), 1u);
  EXPECT_TRUE(test::logged("audio output unavailable: audio output stream: the device is busy"));
  step(500ms);
  EXPECT_EQ(output->builds_attempted(), 2);
  step(500ms);
  EXPECT_EQ(output->builds_attempted(), 4);
  EXPECT_TRUE(test::logged("audio output still unavailable: audio output stream: the device is busy"));
  step(500ms);
  step(500ms);
  ASSERT_EQ(output->streams().size(), 1u);
  EXPECT_EQ(reports->results().back(), std::nullopt);
}

// The render step on its own.
struct FillCase {
  const char* name;
  std::vector<float> queued;
  bool waiting;
  std::uint64_t generation;
  unsigned channels;
  std::size_t out_size;
  std::vector<float> expected;
  bool waiting_after;
  std::size_t left_after;
};

std::vector<float> pairs(std::size_t n) {
  std::vector<float> v;
  for (std::size_t i = 0; i < n; ++i) {
    v.push_back(0.1f * static_cast<float>(i + 1));
    v.push_back(-0.1f * static_cast<float>(i + 1));
  }
  return v;
}

const FillCase kFills[] = {
    {"stereo", pairs(2), false, 1, 2, 4, {0.1f, -0.1f, 0.2f, -0.2f}, false, 0},
    {"six_channels", pairs(1), false, 1, 6, 6, {0.1f, -0.1f, 0.1f, -0.1f, 0.1f, -0.1f}, false, 0},
    {"one_channel_left_only", pairs(3), false, 1, 1, 2, {0.1f, 0.2f}, false, 2},
    {"one_sample_silence", {0.5f}, false, 1, 2, 4, {0, 0, 0, 0}, true, 0},
    {"underrun_stays_silent", pairs(1), false, 1, 2, 6, {0.1f, -0.1f, 0, 0, 0, 0}, true, 0},
    {"other_generation", pairs(2), false, 2, 2, 4, {0, 0, 0, 0}, false, 4},
    {"waiting_below_30ms", pairs(2), true, 1, 2, 4, {0, 0, 0, 0}, true, 4},
    {"short_last_frame", pairs(2), false, 1, 3, 5, {0.1f, -0.1f, 0.1f, 0.2f, -0.2f}, false, 0},
    {"stereo_odd_buffer_keeps_pairs", pairs(3), false, 1, 2, 3, {0.1f, -0.1f, 0.2f}, false, 2},
    {"stereo_odd_queue", {0.1f, -0.1f, 0.2f}, false, 1, 2, 4, {0.1f, -0.1f, 0, 0}, true, 0},
};

class FillTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTest, Renders) {
  audio::Queue q;
  q.rate = 48000;
  q.generation = 1;
  q.waiting = GetParam().waiting;
  for (float v : GetParam().queued) q.samples.push_back(v);
  std::vector<float> out(GetParam().out_size, 9.0f);
  audio::fill(q, GetParam().generation, GetParam().channels, out);
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_EQ(q.waiting, GetParam().waiting_after);
  EXPECT_EQ(q.samples.size(), GetParam().left_after);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FillTest, ::testing::ValuesIn(kFills),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fill, StartsOnceThirtyMillisecondsAreQueued) {
  audio::Queue q;
  q.rate = 48000;
  q.generation = 3;
  for (float v : pairs(1439)) q.samples.push_back(v);
  std::vector<float> out(2);
  audio::fill(q, 3, 2, out);
  EXPECT_TRUE(q.waiting);
  q.samples.push_back(1.0f);
  q.samples.push_back(1.0f);
  audio::fill(q, 3, 2, out);
  EXPECT_FALSE(q.waiting);
  EXPECT_EQ(out, (std::vector<float>{0.1f, -0.1f}));
  // An empty buffer only clears the wait.
  q.samples.push_back(1.0f);
  q.samples.push_back(1.0f);
  q.waiting = true;
  audio::fill(q, 3, 2, {});
  EXPECT_FALSE(q.waiting);
}

// The ring keeps arrival order across wrapping and growing.
TEST(SampleRingTest, KeepsOrderAcrossWrapAndGrowth) {
  audio::SampleRing ring;
  std::vector<float> values(20000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  ring.append(std::span<const float>(values).first(4096));
  std::vector<float> out(4000);
  EXPECT_EQ(ring.pop_into(out), 4000u);
  EXPECT_EQ(out.back(), 3999.0f);
  ring.append(std::span<const float>(values).subspan(4096, 3000));  // wraps
  ring.append(std::span<const float>(values).subspan(7096, 9000));  // grows
  for (std::size_t i = 16096; i < 16100; ++i) ring.push_back(values[i]);
  ring.drop_front(96);
  EXPECT_EQ(ring.size(), 16100u - 4096u);
  const auto rest = ring.take_all();
  ASSERT_EQ(rest.size(), 16100u - 4096u);
  for (std::size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], static_cast<float>(4096 + i)) << i;
  ring.append(values, 0.5f);
  EXPECT_EQ(ring.pop_front(), 0.0f);
  EXPECT_EQ(ring.pop_front(), 0.5f);
}

// A 1 kHz sine from 48 to 44.1 kHz in 10 ms blocks keeps its frequency and
// level, and block edges leave no trace: the blocks give exactly what one
// call over the whole signal gives.
TEST(ResamplerTest, KeepsFrequencyAndLevelAcrossBlocks) {
  const auto input = audio_test::sine(1000, 48000, 48000, 0.5f);
  Resampler blocks(48000.0 / 44100);
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += 960) {
    const auto part = blocks.process(std::span<const float>(input).subspan(at, 960));
    out.insert(out.end(), part.begin(), part.end());
    ASSERT_GE(blocks.position(), -1.0);
    ASSERT_LT(blocks.position(), blocks.ratio() - 1.0 + 1e-9);
  }
  EXPECT_NEAR(static_cast<double>(out.size()) / 2, 44100, 2);

  const auto peak = audio_test::spectral_peak(out, 44100, 900, 1100);
  EXPECT_EQ(peak.frequency, 1000);
  EXPECT_NEAR(peak.amplitude, 0.5, 0.01);

  // No step: neighbouring output frames differ by at most the sine's slope.
  const double max_step = 2 * std::numbers::pi * 1000 / 44100 * 0.5 * 1.05;
  for (std::size_t i = 2; i < out.size(); i += 2) ASSERT_LE(std::abs(out[i] - out[i - 2]), max_step) << i;

  // The first frame of each block interpolates from the previous block's
  // last frame exactly as inside a block.
  Resampler whole_in_two(48000.0 / 44100);
  auto first = whole_in_two.process(std::span<const float>(input).subspan(0, 4800));
  const auto second = whole_in_two.process(std::span<const float>(input).subspan(4800, 4800));
  first.insert(first.end(), second.begin(), second.end());
  ASSERT_LE(first.size(), out.size());
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], out[i], 1e-6) << i;
}

TEST(ResamplerTest, UnityRatioCopiesWithOneFrameDelay) {
  Resampler r(1.0);
  const std::vector<float> a = {1, 2, 3, 4};
  const std::vector<float> b = {5, 6, 7, 8};
  EXPECT_EQ(r.process(a), (std::vector<float>{1, 2}));
  EXPECT_EQ(r.process(b), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_TRUE(r.process({}).empty());
}

// Payloads before the slot is set, and after a player could not be made,
// are dropped: no sound is announced for them.
TEST(PlayerSlotTest, DropsUntilSetAndAnnouncesNothingWithoutAPlayer) {
  (void)test::log_lines();
  int available = 0;
  audio::PlayerSlot slot([&] { ++available; });
  RecordingReports reports;
  const auto packets = audio_test::tone_packets(2);
  slot.audio(packets[0], 0);
  slot.audio(packets[1], 0);
  EXPECT_EQ(available, 0);
  EXPECT_EQ(slot.player(), nullptr);

  EXPECT_TRUE(slot.install(fail(Error("no decoder").context("opus decoder")), reports));
  EXPECT_TRUE(test::logged("audio disabled: opus decoder: no decoder"));
  EXPECT_EQ(reports.results(), (std::vector<std::optional<std::string>>{std::string(audio::kPlayerFailed)}));
  // Set once: a later player is refused.
  VirtualClock clock;
  auto output = std::make_shared<FakeAudioOutput>();
  EXPECT_FALSE(slot.install(Player::create(std::make_shared<RecordingReports>(), output, clock), reports));
  EXPECT_EQ(slot.player(), nullptr);
  slot.audio(packets[0], 0);
  slot.next_session();
  slot.audio(packets[1], 0);
  EXPECT_EQ(available, 0);
}

// The player takes every payload; the first it takes in each session is
// the session's first sound.
TEST(PlayerSlotTest, PassesPayloadsToThePlayerAndAnnouncesEachSessionsFirst) {
  VirtualClock clock;
  auto output = std::make_shared<FakeAudioOutput>();
  output->set_default(output->add_device(device("speakers")));
  auto reports = std::make_shared<RecordingReports>();
  int available = 0;
  audio::PlayerSlot slot([&] { ++available; });
  ASSERT_TRUE(slot.install(Player::create(reports, output, clock), *reports));
  ASSERT_NE(slot.player(), nullptr);
  ASSERT_TRUE(test::eventually([&] { return slot.player()->output_rate() == 48000; }));
  const auto packets = audio_test::tone_packets(3);
  for (const auto& p : packets) slot.audio(p, 0);
  EXPECT_EQ(slot.player()->queued(), 3u * 960);
  EXPECT_EQ(available, 1);
  slot.next_session();
  EXPECT_EQ(available, 1);
  slot.audio(packets[0], 0);
  slot.audio(packets[1], 0);
  EXPECT_EQ(available, 2);
}

}  // namespace
}  // namespace qs::viewer
