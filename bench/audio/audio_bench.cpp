// Host sound benchmarks. Each reports its own figure and the reference's,
// measured in the same run:
// - Opus encode per 10 ms packet through our encoder (pending buffer,
//   packet copies) against libopus's own loop over the same sound, for four
//   kinds of sound (the encoder's work depends on it): the test tone,
//   silence, seeded white noise, and a sweep under noise. The ratio is
//   reported per round (libopus time ÷ ours: above 1, ours is faster) with
//   its spread;
// - the audio queue's push and receive of one 10 ms block (lock, trimming
//   and staleness checks, the wake-up) against a mutex-guarded deque
//   (ours ÷ reference: above 1, ours is slower).
#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <deque>
#include <mutex>
#include <vector>

#include "base/async.h"
#include "bench/support/rounds.h"
#include "host/audio/capture.h"
#include "host/audio/opus_encoder.h"
#include "host/audio/queue.h"

namespace qs {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kPackets = 500;  // 5 s of sound

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::int16_t> tone(int blocks) {
  float phase = 0;
  std::vector<std::int16_t> out;
  for (int i = 0; i < blocks; ++i) {
    auto b = host::audio::synthetic_block(true, phase);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Interleaved stereo at 48 kHz, `blocks` of 10 ms, of the given kind.
enum SoundKind { kTone, kSilence, kNoise, kSweep };
std::vector<std::int16_t> sound(SoundKind kind, int blocks) {
  if (kind == kTone) return tone(blocks);
  const std::size_t frames = static_cast<std::size_t>(blocks) * 480;
  std::vector<std::int16_t> out(frames * 2, 0);
  if (kind == kSilence) return out;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, kind == kNoise ? 6000.0f : 800.0f);
  double phase = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    float v = noise(rng);
    if (kind == kSweep) {
      // 100 Hz to 12 kHz over the whole stretch.
      const double hz = 100.0 + 11900.0 * static_cast<double>(f) / static_cast<double>(frames);
      phase += 2 * M_PI * hz / 48000.0;
      v += static_cast<float>(12000.0 * std::sin(phase));
    }
    const auto s16 = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    out[2 * f] = s16;
    out[2 * f + 1] = static_cast<std::int16_t>(-s16 / 2);
  }
  return out;
}

void BM_OpusEncodePerPacket(benchmark::State& state) {
  const auto pcm = sound(static_cast<SoundKind>(state.range(0)), kPackets);
  bench::Rounds rounds;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto enc = host::audio::OpusEncoder::create();
    std::vector<host::audio::OpusPacket> out;
    out.reserve(kPackets);
    const double mine = bench::seconds([&] {
      for (int i = 0; i < kPackets; ++i) {
        (void)enc->encode(std::span<const std::int16_t>(pcm).subspan(static_cast<std::size_t>(i) * 960, 960), out);
      }
    });
    bytes = 0;
    for (auto& p : out) bytes += p.data.size();

    int err = 0;
    OpusEncoder* raw = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    opus_encoder_ctl(raw, OPUS_SET_BITRATE(128000));
    opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(5));
    unsigned char buf[4000];
    const double ref = bench::seconds([&] {
      for (int i = 0; i < kPackets; ++i) {
        benchmark::DoNotOptimize(
            opus_encode(raw, pcm.data() + static_cast<std::size_t>(i) * 960, 480, buf, 4000));
      }
    });
    opus_encoder_destroy(raw);
    rounds.add(mine, ref);
    state.SetIterationTime(mine);
  }
  const double n = static_cast<double>(state.iterations()) * kPackets;
  state.counters["us_per_packet"] = 1e6 * rounds.ours_seconds() / n;
  state.counters["libopus_us_per_packet"] = 1e6 * rounds.reference_seconds() / n;
  rounds.report(state, "libopus_time_over_ours");
  state.counters["kbit_s"] = static_cast<double>(bytes) * 8.0 / (kPackets * 10.0);
}
BENCHMARK(BM_OpusEncodePerPacket)
    ->ArgName("sound")  // 0 tone, 1 silence, 2 noise, 3 sweep under noise
    ->DenseRange(kTone, kSweep)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(9);

Task<std::size_t> drain(host::audio::AudioConsumer& consumer, int blocks) {
  std::size_t frames = 0;
  for (int i = 0; i < blocks; ++i) {
    host::audio::Received got = co_await consumer.recv();
    if (got.block) frames += got.block->frames();
  }
  co_return frames;
}

void BM_QueuePushReceive(benchmark::State& state) {
  constexpr int kBlocks = 2000;
  const auto block = tone(1);
  double mine = 0, ref = 0;
  for (auto _ : state) {
    auto sides = host::audio::make_queue(real_clock());
    boost::asio::io_context io;
    std::size_t frames = 0;
    auto t0 = Steady::now();
    for (int i = 0; i < kBlocks; ++i) {
      sides.producer->push(block);
      auto task = drain(sides.consumer, 1);
      boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr, std::size_t f) { frames += f; });
      io.restart();
      io.run();
    }
    mine += ms(Steady::now() - t0);
    benchmark::DoNotOptimize(frames);

    std::mutex mu;
    std::deque<std::vector<std::int16_t>> q;
    t0 = Steady::now();
    for (int i = 0; i < kBlocks; ++i) {
      {
        std::lock_guard lock(mu);
        q.push_back(block);
      }
      std::vector<std::int16_t> out;
      {
        std::lock_guard lock(mu);
        out = std::move(q.front());
        q.pop_front();
      }
      benchmark::DoNotOptimize(out.data());
    }
    ref += ms(Steady::now() - t0);
  }
  const double n = static_cast<double>(state.iterations()) * kBlocks;
  state.counters["us_per_block"] = 1000.0 * mine / n;
  state.counters["deque_us_per_block"] = 1000.0 * ref / n;
  state.counters["ratio_vs_deque"] = mine / ref;
}
BENCHMARK(BM_QueuePushReceive)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();
