// RTP hot paths: cutting a 100 KB H.264 keyframe into RTP packets, and one
// packet of 100, 600 or 1200 bytes through the interceptor chain. Each
// benchmark measures a reference in the same run, round by round, and
// reports the spread of the per-round ratios (reference time / ours):
//   - packetizing: against copying the same bytes into packet-sized buffers
//     with a 12-byte header (the least any packetizer must do);
//   - the chain: against a chain of no stages (the cost of the plumbing
//     alone) -- the ratio shows what the standard stages add.
// And the NACK recovery simulation over loss rates and seeds, with its worst
// case (virtual time, not a speed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>

#include "base/clock.h"
#include "bench/support/rounds.h"
#include "tests/transport/rtp/chain_support.h"
#include "transport/rtp/payload.h"

using namespace qs::rtp;
using qs::bench::percentile;
using qs::bench::Rounds;
using qs::bench::seconds;

namespace {

constexpr size_t kMaxPayload = 1148;

Bytes keyframe(size_t size) {
  Bytes idr(size);
  std::mt19937 rng(1);
  for (auto& b : idr) b = uint8_t(rng());
  for (size_t i = 2; i < idr.size(); ++i)
    if (idr[i] == 1 && idr[i - 1] == 0 && idr[i - 2] == 0) idr[i] = 2;  // no start codes inside
  idr[0] = 0x65;
  return join_annex_b({{0x67, 0x42, 0xe0, 0x1f, 0x8c, 0x8d, 0x40}, {0x68, 0xce, 0x3c, 0x80}, idr});
}

void packetize_once(Packetizer& p, const Bytes& frame, size_t& packets, size_t& bytes) {
  auto out = p.packetize(frame, 3000);
  std::vector<uint8_t> wire;
  for (const auto& pkt : *out) {
    wire.clear();
    (void)pkt.serialize_into(wire);
    bytes += wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  packets += out->size();
}

void copy_once(const Bytes& frame) {
  std::vector<uint8_t> wire(12 + kMaxPayload);
  for (size_t off = 0; off < frame.size(); off += kMaxPayload) {
    const size_t n = std::min(kMaxPayload, frame.size() - off);
    std::memset(wire.data(), 0x80, 12);
    std::memcpy(wire.data() + 12, frame.data() + off, n);
    benchmark::DoNotOptimize(wire.data());
  }
}

void BM_PacketizeKeyframe100KB(benchmark::State& state) {
  const Bytes frame = keyframe(100 * 1024);
  Packetizer p({.max_payload_size = kMaxPayload, .payload_type = 102, .ssrc = 1}, std::make_unique<H264Payloader>(),
               Sequencer(0));
  Rounds rounds;
  size_t packets = 0, bytes = 0;
  for (auto _ : state) {
    const double t = seconds([&] { packetize_once(p, frame, packets, bytes); });
    rounds.add(t, seconds([&] { copy_once(frame); }));
    state.SetIterationTime(t);
  }
  state.counters["packets_per_s"] = double(packets) / rounds.ours_seconds();
  state.counters["MB_per_s"] = double(bytes) / rounds.ours_seconds() / 1e6;
  rounds.report(state, "ratio_vs_copy");
}
BENCHMARK(BM_PacketizeKeyframe100KB)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::unique_ptr<Interceptor> standard_chain() {
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<TwccSequenceStage>());
  test::add_feedback_stages(v);
  auto chain = build_chain(std::move(v));
  chain->bind_local_stream(test::video_stream());
  return chain;
}

// Writes `n` packets of `size` payload bytes through `chain` and takes each
// one out again.
double run_chain(Interceptor& chain, int n, size_t size, uint16_t& seq, qs::Instant& now) {
  return seconds([&] {
    for (int i = 0; i < n; ++i) {
      (void)chain.handle_write(test::rtp_message(now, seq++, 0, size));
      while (auto out = chain.poll_write()) benchmark::DoNotOptimize(out->body.index());
      now += std::chrono::microseconds(100);
      if (auto d = chain.poll_timeout(); d && *d <= now) (void)chain.handle_timeout(now);
    }
  });
}

// Arg: payload bytes.
void BM_ChainPerPacket(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto chain = standard_chain();
  auto bare = build_chain({});
  bare->bind_local_stream(test::video_stream());
  constexpr int kPackets = 1000;
  uint16_t seq = 0, bare_seq = 0;
  qs::Instant now{}, bare_now{};
  Rounds rounds;
  for (auto _ : state) {
    const double t = run_chain(*chain, kPackets, size, seq, now);
    rounds.add(t, run_chain(*bare, kPackets, size, bare_seq, bare_now));
    state.SetIterationTime(t);
  }
  state.counters["packets_per_s"] = double(state.iterations()) * kPackets / rounds.ours_seconds();
  rounds.report(state, "ratio_vs_empty_chain");
}
BENCHMARK(BM_ChainPerPacket)->ArgName("bytes")->Arg(100)->Arg(600)->Arg(1200)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

// NACK recovery on the virtual clock (no timing): 401 packets 2 ms apart
// over a link that loses each transmission, resends included, at the
// argument's percentage, once for each of 20 seeds. Reports over all seeds
// the time from a lost packet's first transmission to its delivery (median,
// p90 and the worst), the resends per packet sent (median and worst seed)
// and the packets never delivered (worst seed; 0 expected).
void BM_NackRecovery(benchmark::State& state) {
  const double rate = double(state.range(0)) / 100.0;
  constexpr uint32_t kSeeds = 20;
  constexpr double kPackets = 401;
  std::vector<double> recovery_ms, resent_per_packet;
  double never_delivered = 0;
  for (auto _ : state) {
    recovery_ms.clear();
    resent_per_packet.clear();
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
      const auto run = test::run_random_loss(rate, seed);
      if (!run.failure.empty()) {
        state.SkipWithError(run.failure.c_str());
        return;
      }
      for (auto d : run.recovery) recovery_ms.push_back(std::chrono::duration<double, std::milli>(d).count());
      resent_per_packet.push_back(run.resent / kPackets);
      never_delivered = std::max(never_delivered, double(run.never_delivered.size()));
    }
  }
  state.counters["recovery_ms"] = percentile(recovery_ms, 0.5);
  state.counters["recovery_ms_p90"] = percentile(recovery_ms, 0.9);
  state.counters["recovery_ms_worst"] = percentile(recovery_ms, 1);
  state.counters["resent_per_packet"] = percentile(resent_per_packet, 0.5);
  state.counters["resent_per_packet_worst"] = percentile(resent_per_packet, 1);
  state.counters["never_delivered_worst"] = never_delivered;
}
BENCHMARK(BM_NackRecovery)->ArgName("loss_percent")->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Arg(40)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
