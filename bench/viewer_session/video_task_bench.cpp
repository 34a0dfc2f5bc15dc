// The video task's work per RTP packet (counting, jitter, the assembler, the
// keyframe-request check and the once-a-second step, as `VideoReceiver`
// does it for the task) against the assembler alone on the same packets
// with the same payload copy, measured round by round in the same run
// (ratio = assembler's time / the task's: below 1 is what the task adds).
// The stream: a 100 KB H.264 key frame, then 10 KB P-frames, in 1148-byte
// payloads, one frame every 16 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "bench/support/rounds.h"
#include "transport/rtp/payload.h"
#include "viewer/session/media_tasks.h"

using qs::bench::Rounds;
using qs::bench::seconds;

namespace {

// One frame's packets and its arrival instant.
struct Frame {
  std::vector<qs::rtp::Packet> packets;
  qs::Instant arrival;
};

std::vector<Frame> packets() {
  std::mt19937 rng(11);
  auto random_nal = [&](std::uint8_t header, std::size_t size) {
    std::vector<std::uint8_t> n(size);
    for (auto& b : n) b = std::uint8_t(rng() | 0x01);
    n[0] = header;
    return n;
  };
  qs::rtp::H264Payloader payloader(qs::rtp::NalFormat::LengthPrefixed);
  std::vector<Frame> out;
  std::uint16_t seq = 0;
  for (std::uint32_t i = 0; i < 60; ++i) {
    std::vector<std::vector<std::uint8_t>> nals;
    if (i == 0)
      nals = {random_nal(0x67, 12), random_nal(0x68, 4), random_nal(0x65, 100000)};
    else
      nals = {random_nal(0x41, 10000)};
    std::vector<std::span<const std::uint8_t>> spans(nals.begin(), nals.end());
    auto payloads = payloader.payload_nals(1148, spans);
    Frame f;
    f.arrival = qs::Instant{} + std::chrono::milliseconds(16 * i);
    for (std::size_t k = 0; k < payloads->size(); ++k) {
      qs::rtp::Packet p;
      p.header.payload_type = 102;
      p.header.sequence_number = seq++;
      p.header.timestamp = i * 1500;
      p.header.marker = k + 1 == payloads->size();
      p.header.ssrc = 7;
      p.payload = std::move((*payloads)[k]);
      f.packets.push_back(std::move(p));
    }
    out.push_back(std::move(f));
  }
  return out;
}

void BM_VideoTaskPerPacket(benchmark::State& state) {
  using namespace qs::viewer;
  const auto frames = packets();
  std::size_t count = 0;
  for (const auto& f : frames) count += f.packets.size();
  Rounds rounds;
  std::vector<double> ns;
  std::size_t released = 0;
  for (auto _ : state) {
    session::VideoReceiver receiver(false, qs::Instant{});
    const double ours = seconds([&] {
      for (const auto& f : frames)
        for (const auto& p : f.packets) {
          auto got = receiver.on_packet(p, f.arrival);
          released += got.size();
          benchmark::DoNotOptimize(got.data());
          benchmark::DoNotOptimize(receiver.keyframe_request(false, 200, f.arrival));
          benchmark::DoNotOptimize(receiver.second(f.arrival, 200, kUnknownCell, 0));
        }
    });
    Assembler assembler;
    rounds.add(ours, seconds([&] {
      for (const auto& f : frames)
        for (const auto& p : f.packets) {
          auto got = assembler.push(p.header.sequence_number, p.header.timestamp, p.header.marker,
                                    SharedBytes::copy_of(p.payload), Codec::H264, f.arrival);
          benchmark::DoNotOptimize(got.data());
        }
    }));
    ns.push_back(ours * 1e9 / double(count));
    state.SetIterationTime(ours);
  }
  if (released != frames.size() * std::size_t(state.iterations())) state.SkipWithError("frames went missing");
  qs::bench::report_spread(state, "ns_per_packet", ns);
  rounds.report(state, "ratio_vs_assembler");
}
BENCHMARK(BM_VideoTaskPerPacket)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
