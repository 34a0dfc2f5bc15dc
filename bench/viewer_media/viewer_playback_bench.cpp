// Playback and the pull-tab, each against a reference measured in the same
// run, round by round (ratio = reference time / ours: above 1, ours is
// faster):
//   - decoding and playing 10 ms Opus packets with the Player (queue,
//     trimming, and the device pulling 10 ms after each) against libopus's
//     own decode loop on the same packets;
//   - audio::fill per 5 ms callback (240 stereo frames) against a memcpy of
//     the same samples;
//   - handle::render at scale 4, expand 1 against cairo drawing the same
//     shape, strokes and dot (the goal is under 2 ms a render).
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "bench/support/rounds.h"
#include "tests/viewer/media/handle_reference.h"
#include "platform/fake/audio_output.h"
#include "viewer/media/audio.h"
#include "viewer/media/handle.h"

using qs::bench::Rounds;
using qs::bench::seconds;
using namespace qs::viewer;

namespace {

// Encodes count stereo packets of 480 frames each, which is 10 ms at 48 kHz. The buffer holds 960
// floats because left and right samples alternate, with a different tone in each channel.
std::vector<std::vector<std::uint8_t>> packets(int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<float> pcm(960);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 480; ++i) {
      // Time runs on across packets, so the tones have no jump at the borders: packet 1 starts at
      // 480 / 48000 = 0.01 s, right after packet 0's last sample.
      const double t = (p * 480 + i) / 48000.0;
      pcm[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
      pcm[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
    }
    std::vector<std::uint8_t> d(1500);
    const int n = opus_encode_float(enc, pcm.data(), 480, d.data(), static_cast<opus_int32>(d.size()));
    // Trims the buffer to the encoded length. An encoder error is a negative n and leaves an empty
    // packet.
    d.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    out.push_back(std::move(d));
  }
  opus_encoder_destroy(enc);
  return out;
}

// Player::create wants somewhere to report to; this one discards what it is told.
struct NoReports final : audio::Reports {
  void audio_result(std::optional<std::string>) override {}
};

void BM_PushAndPlay10msPacket(benchmark::State& state) {
  const auto input = packets(100);
  qs::VirtualClock clock;
  auto output = std::make_shared<qs::platform::fake::FakeAudioOutput>();
  qs::platform::fake::FakeAudioDevice::Script s;
  s.id = "bench";
  output->set_default(output->add_device(s));
  auto created = Player::create(std::make_shared<NoReports>(), output, clock);
  if (!created) {
    state.SkipWithError("no player");
    return;
  }
  auto player = std::move(*created);
  while (player->output_rate() == 0) std::this_thread::yield();
  // Taken only after the wait for an output rate, since at(0) throws if there is no stream yet.
  // The benchmark then calls the callback itself, in the device's place.
  const auto render = output->streams().at(0)->render;
  std::vector<float> out(960);

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  // Room for 5760 stereo frames, 120 ms at 48 kHz, the longest an Opus packet can be. The decode
  // call below passes the 5760 as frames per channel, not as floats.
  std::vector<float> pcm(11520);
  Rounds rounds;
  std::vector<double> us;
  for (auto _ : state) {
    const double o = seconds([&] {
      for (const auto& p : input) {
        // Each push is followed by one pull of 960 floats, 480 stereo frames, so playback keeps
        // pace with the input instead of letting packets pile up.
        player->push(p, 0);
        render(out);
      }
    });
    rounds.add(o, seconds([&] {
      for (const auto& p : input) {
        const int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(pcm.data());
      }
    }));
    // Per-packet time in microseconds: a round of 2 ms over 100 packets gives 20.
    us.push_back(o * 1e6 / static_cast<double>(input.size()));
    state.SetIterationTime(o);
  }
  opus_decoder_destroy(dec);
  qs::bench::report_spread(state, "us_per_packet", us);
  rounds.report(state, "ratio_vs_libopus_decode");
}
BENCHMARK(BM_PushAndPlay10msPacket)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Fill5msCallback(benchmark::State& state) {
  constexpr int kCallbacks = 100;
  constexpr std::size_t kSamples = 480;  // 240 stereo frames
  // Enough for one whole round: 100 callbacks of 480 samples are 48,000 floats, half a second of
  // stereo.
  std::vector<float> source(kSamples * kCallbacks);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(std::sin(0.01 * i));
  audio::Queue queue;
  queue.rate = 48000;
  queue.generation = 1;
  std::vector<float> out(kSamples);
  std::vector<float> copy(kSamples);
  Rounds rounds;
  std::vector<double> ns;
  for (auto _ : state) {
    // Refilled before the clock starts, so that every round begins with the same full queue and
    // the same waiting flag, whatever the previous callbacks left behind. The cost of refilling is
    // not measured.
    queue.samples.clear();
    for (float v : source) queue.samples.push_back(v);
    queue.waiting = false;
    const double o = seconds([&] {
      for (int c = 0; c < kCallbacks; ++c) {
        audio::fill(queue, 1, 2, out);
        benchmark::DoNotOptimize(out.data());
      }
    });
    rounds.add(o, seconds([&] {
      for (int c = 0; c < kCallbacks; ++c) {
        // Steps through the source as the callbacks step through the queue: the last copy, c = 99,
        // covers samples 47,520 to 47,999.
        std::memcpy(copy.data(), source.data() + c * kSamples, kSamples * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
      }
    }));
    ns.push_back(o * 1e9 / kCallbacks);
    state.SetIterationTime(o);
  }
  qs::bench::report_spread(state, "ns_per_callback", ns);
  rounds.report(state, "ratio_vs_memcpy");
}
BENCHMARK(BM_Fill5msCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HandleRenderScale4(benchmark::State& state) {
  HandleLook look;
  look.scale = 4;
  look.expand = 1;
  look.status = 1;
  look.progress = 0.5;
  look.accent_blue = 255;
  // Created once, at the size the reference computes for this look, and drawn over in each round.
  // The cairo time therefore excludes allocating the surface, whereas handle::render returns a new
  // image inside its timed section.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, handle_reference::width(look),
                                                        handle_reference::height(look));
  Rounds rounds;
  std::vector<double> ms;
  for (auto _ : state) {
    const double o = seconds([&] {
      auto image = handle::render(look);
      benchmark::DoNotOptimize(image.pixels.data());
    });
    rounds.add(o, seconds([&] { handle_reference::draw(look, surface); }));
    // Milliseconds per render, to compare with the 2 ms goal: 0.0015 s is stored as 1.5.
    ms.push_back(o * 1e3);
    state.SetIterationTime(o);
  }
  cairo_surface_destroy(surface);
  qs::bench::report_spread(state, "ms_per_render", ms);
  rounds.report(state, "ratio_vs_cairo");
}
BENCHMARK(BM_HandleRenderScale4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
