// RTP hot paths: cutting a 100 KB H.264 keyframe into RTP packets, and one
// packet through the interceptor chain. Each benchmark measures a reference
// in the same run and reports ours against it as a counter:
//   - packetizing: against copying the same bytes into packet-sized buffers
//     with a 12-byte header (the least any packetizer must do);
//   - the chain: against a chain of no stages (the cost of the plumbing
//     alone) -- the ratio shows what the standard stages add.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>

#include "base/clock.h"
#include "transport/rtp/extensions.h"
#include "transport/rtp/payload.h"
#include "transport/rtp/stages.h"

using namespace qs::rtp;
using Clock = std::chrono::steady_clock;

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

double packetize_once(Packetizer& p, const Bytes& frame, size_t& packets, size_t& bytes) {
  const auto t0 = Clock::now();
  auto out = p.packetize(frame, 3000);
  std::vector<uint8_t> wire;
  for (const auto& pkt : *out) {
    wire.clear();
    (void)pkt.serialize_into(wire);
    bytes += wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  packets += out->size();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double copy_once(const Bytes& frame, size_t& bytes) {
  const auto t0 = Clock::now();
  std::vector<uint8_t> wire(12 + kMaxPayload);
  for (size_t off = 0; off < frame.size(); off += kMaxPayload) {
    const size_t n = std::min(kMaxPayload, frame.size() - off);
    std::memset(wire.data(), 0x80, 12);
    std::memcpy(wire.data() + 12, frame.data() + off, n);
    bytes += 12 + n;
    benchmark::DoNotOptimize(wire.data());
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PacketizeKeyframe100KB(benchmark::State& state) {
  const Bytes frame = keyframe(100 * 1024);
  Packetizer p({.max_payload_size = kMaxPayload, .payload_type = 102, .ssrc = 1}, std::make_unique<H264Payloader>(),
               Sequencer(0));
  double ours = 0, theirs = 0;
  size_t packets = 0, bytes = 0, copied = 0;
  for (auto _ : state) {
    const double t = packetize_once(p, frame, packets, bytes);
    state.SetIterationTime(t);
    ours += t;
    theirs += copy_once(frame, copied);
  }
  state.counters["packets_per_s"] = double(packets) / ours;
  state.counters["MB_per_s"] = double(bytes) / ours / 1e6;
  state.counters["ratio_vs_copy"] = theirs / ours;
}
BENCHMARK(BM_PacketizeKeyframe100KB)->UseManualTime()->Unit(benchmark::kMicrosecond);

constexpr uint32_t kSsrc = 0x1234;

StreamInfo video() {
  StreamInfo s;
  s.ssrc = kSsrc;
  s.payload_type = 102;
  s.clock_rate = 90000;
  s.rtcp_feedback = {{"nack", ""}, {"transport-cc", ""}};
  s.header_extensions = {{std::string(uri::kTransportCc), 3}};
  return s;
}

std::unique_ptr<Interceptor> standard_chain() {
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<TwccSequenceStage>());
  v.push_back(std::make_unique<SenderReportStage>());
  v.push_back(std::make_unique<ReceiverReportStage>());
  v.push_back(std::move(NackGenerator::create()).value());
  v.push_back(std::move(NackResponder::create()).value());
  v.push_back(std::make_unique<TwccFeedbackStage>());
  auto chain = build_chain(std::move(v));
  chain->bind_local_stream(video());
  return chain;
}

// Writes `n` packets through `chain` and takes each one out again.
double run_chain(Interceptor& chain, int n, uint16_t& seq, qs::Instant& now) {
  Packet proto;
  proto.header.payload_type = 102;
  proto.header.ssrc = kSsrc;
  proto.payload.assign(1100, 0xab);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    Message m;
    m.now = now;
    Packet p = proto;
    p.header.sequence_number = seq++;
    m.body = std::move(p);
    (void)chain.handle_write(std::move(m));
    while (auto out = chain.poll_write()) benchmark::DoNotOptimize(out->body.index());
    now += std::chrono::microseconds(100);
    if (auto d = chain.poll_timeout(); d && *d <= now) (void)chain.handle_timeout(now);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ChainPerPacket(benchmark::State& state) {
  auto chain = standard_chain();
  auto bare = build_chain({});
  bare->bind_local_stream(video());
  constexpr int kPackets = 1000;
  uint16_t seq = 0, bare_seq = 0;
  qs::Instant now{}, bare_now{};
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double t = run_chain(*chain, kPackets, seq, now);
    state.SetIterationTime(t);
    ours += t;
    theirs += run_chain(*bare, kPackets, bare_seq, bare_now);
  }
  const double n = double(state.iterations()) * kPackets;
  state.counters["packets_per_s"] = n / ours;
  state.counters["ratio_vs_empty_chain"] = theirs / ours;
}
BENCHMARK(BM_ChainPerPacket)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
