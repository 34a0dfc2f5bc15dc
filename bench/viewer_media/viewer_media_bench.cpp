// The viewer's receive hot paths, each against a reference measured in the
// same run, round by round (ratio = reference time / ours: above 1, ours is
// faster):
//   - the assembler, per packet, over a stream of a 100 KB H.264 key frame
//     and 10 KB P-frames in 1148-byte payloads: against the transport's
//     depayloader on the same payloads (which copies every NAL unit but
//     neither reorders nor waits for key frames);
//   - to_avcc on a 100 KB key frame (SPS, PPS and three slices): against one
//     allocation and a memcpy of the same bytes, the least any conversion
//     into one sample must do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/rounds.h"
#include "transport/rtp/payload.h"
#include "viewer/media/assembler.h"
#include "viewer/media/h264.h"

using qs::bench::Rounds;
using qs::bench::seconds;
using namespace qs::viewer;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A NAL unit of `size` random bytes after `header` (no start codes inside).
Bytes nal(std::uint8_t header, std::size_t size, std::mt19937& rng) {
  Bytes n(size);
  for (auto& b : n) b = std::uint8_t(rng() | 0x01);
  n[0] = header;
  return n;
}

struct Unit {
  std::vector<SharedBytes> payloads;
  std::uint32_t timestamp;
};

// One key frame and 29 P-frames as H.264 RTP payloads.
std::vector<Unit> stream() {
  std::mt19937 rng(3);
  qs::rtp::H264Payloader payloader(qs::rtp::NalFormat::LengthPrefixed);
  std::vector<Unit> out;
  for (std::uint32_t i = 0; i < 30; ++i) {
    std::vector<Bytes> nals;
    if (i == 0) {
      nals = {nal(0x67, 12, rng), nal(0x68, 4, rng), nal(0x65, 100000, rng)};
    } else {
      nals = {nal(0x41, 10000, rng)};
    }
    std::vector<std::span<const std::uint8_t>> spans(nals.begin(), nals.end());
    auto payloads = payloader.payload_nals(1148, spans);
    Unit u{{}, i * 3000};
    for (auto& p : *payloads) u.payloads.emplace_back(std::move(p));
    out.push_back(std::move(u));
  }
  return out;
}

void BM_AssemblerPerPacket(benchmark::State& state) {
  const auto units = stream();
  std::size_t packets = 0;
  for (const auto& u : units) packets += u.payloads.size();
  std::uint16_t seq = 0;
  qs::Instant now{};
  std::size_t frames = 0;
  Rounds rounds;
  std::vector<double> ns;
  for (auto _ : state) {
    Assembler assembler;
    const double o = seconds([&] {
      for (const auto& u : units) {
        now += std::chrono::milliseconds(16);
        for (std::size_t i = 0; i < u.payloads.size(); ++i) {
          auto got = assembler.push(seq++, u.timestamp, i + 1 == u.payloads.size(), u.payloads[i], Codec::H264, now);
          frames += got.size();
          benchmark::DoNotOptimize(got.data());
        }
      }
    });
    qs::rtp::H264Depayloader depayloader;
    rounds.add(o, seconds([&] {
      for (const auto& u : units)
        for (const auto& p : u.payloads) {
          auto got = depayloader.push(p.span());
          benchmark::DoNotOptimize(got);
        }
    }));
    ns.push_back(o * 1e9 / double(packets));
    state.SetIterationTime(o);
  }
  if (frames != units.size() * std::size_t(state.iterations())) state.SkipWithError("frames went missing");
  qs::bench::report_spread(state, "ns_per_packet", ns);
  rounds.report(state, "ratio_vs_depayloader");
}
BENCHMARK(BM_AssemblerPerPacket)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ToAvccKeyframe100KB(benchmark::State& state) {
  std::mt19937 rng(4);
  const std::vector<SharedBytes> au{SharedBytes(nal(0x67, 12, rng)), SharedBytes(nal(0x68, 4, rng)),
                                    SharedBytes(nal(0x65, 40000, rng)), SharedBytes(nal(0x65, 30000, rng)),
                                    SharedBytes(nal(0x65, 30000, rng))};
  std::size_t total = 0;
  for (const auto& n : au) total += n.size();
  const int repeat = 20;
  Rounds rounds;
  for (auto _ : state) {
    const double o = seconds([&] {
      for (int i = 0; i < repeat; ++i) {
        auto s = h264::to_avcc(au);
        benchmark::DoNotOptimize(s.sample.data());
      }
    });
    rounds.add(o, seconds([&] {
      for (int i = 0; i < repeat; ++i) {
        auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(total);
        std::size_t at = 0;
        for (const auto& n : au) {
          std::memcpy(copy.get() + at, n.data(), n.size());
          at += n.size();
        }
        benchmark::DoNotOptimize(copy.get());
      }
    }));
    state.SetIterationTime(o);
  }
  state.counters["GBps"] = double(total) * repeat * double(state.iterations()) / rounds.ours_seconds() / 1e9;
  rounds.report(state, "ratio_vs_memcpy");
}
BENCHMARK(BM_ToAvccKeyframe100KB)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
