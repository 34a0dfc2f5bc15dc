// The congestion-control stages (path feedback, video feedback) on the hot
// paths, each against a reference measured in the same run, round by round
// (ratio = reference time / ours; below 1 means ours costs more):
//   - per packet: the standard chain headed by the path-feedback and
//     video-feedback stages (numbering, classification, history, meter,
//     payload ratio) against the same chain headed by the stack's bare
//     transport-wide numbering stage;
//   - per feedback packet: parsing a transport-wide feedback packet that
//     reports 100 packets and running it through the path-feedback stage
//     (history look-ups, delay samples, windows, the rate decision),
//     against parsing it alone.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/support/rounds.h"
#include "transport/cc/path_feedback.h"
#include "transport/cc/video_feedback.h"
#include "tests/transport/rtp/chain_support.h"
#include "transport/rtp/twcc.h"

using namespace qs::rtp;
using qs::bench::Rounds;
using qs::bench::seconds;

namespace {

using namespace std::chrono_literals;

std::unique_ptr<Interceptor> chain_with(std::vector<std::unique_ptr<Interceptor>> head) {
  test::add_feedback_stages(head);
  auto chain = build_chain(std::move(head));
  chain->bind_local_stream(test::video_stream());
  return chain;
}

std::unique_ptr<Interceptor> session_chain(std::shared_ptr<qs::cc::PathHandles> path) {
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<qs::cc::PathFeedback>(std::move(path), 8000));
  v.push_back(std::make_unique<qs::cc::VideoFeedback>(test::kVideoSsrc, std::make_shared<std::atomic<bool>>(),
                                                      std::make_shared<std::atomic<std::uint32_t>>()));
  return chain_with(std::move(v));
}

std::unique_ptr<Interceptor> reference_chain() {
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<TwccSequenceStage>());
  return chain_with(std::move(v));
}

double run_packets(Interceptor& chain, int n, size_t size, uint16_t& seq, qs::Instant& now) {
  return seconds([&] {
    for (int i = 0; i < n; ++i) {
      (void)chain.handle_write(test::rtp_message(now, seq++, 0, size));
      while (auto out = chain.poll_write()) benchmark::DoNotOptimize(out->body.index());
      now += 100us;
      if (auto d = chain.poll_timeout(); d && *d <= now) (void)chain.handle_timeout(now);
    }
  });
}

// Arg: payload bytes.
void BM_SessionStagesPerPacket(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto ours = session_chain(std::make_shared<qs::cc::PathHandles>());
  auto reference = reference_chain();
  constexpr int kPackets = 1000;
  uint16_t seq = 0, ref_seq = 0;
  qs::Instant now{std::chrono::hours(1)}, ref_now{std::chrono::hours(1)};
  Rounds rounds;
  for (auto _ : state) {
    const double t = run_packets(*ours, kPackets, size, seq, now);
    rounds.add(t, run_packets(*reference, kPackets, size, ref_seq, ref_now));
    state.SetIterationTime(t);
  }
  state.counters["ns_per_packet"] = rounds.ours_seconds() / (double(state.iterations()) * kPackets) * 1e9;
  rounds.report(state, "ratio_vs_bare_numbering");
}
BENCHMARK(BM_SessionStagesPerPacket)->ArgName("bytes")->Arg(1200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One feedback packet reporting `kReported` packets sent 1 ms apart and
// received 20 ms later, as bytes; the stage's history holds them.
void BM_TransportFeedback(benchmark::State& state) {
  constexpr int kReported = 100;
  auto path = std::make_shared<qs::cc::PathHandles>();
  auto chain = session_chain(path);
  const qs::Instant t0{std::chrono::hours(1)};
  TwccRecorder recorder(1);
  for (int i = 0; i < kReported; ++i) {
    const qs::Instant at = t0 + std::chrono::milliseconds(i);
    (void)chain->handle_write(test::rtp_message(at, uint16_t(i), 0, 1200));
    while (chain->poll_write()) {
    }
    recorder.record(test::kVideoSsrc, uint16_t(i), 1'000'000'000 + (i + 20) * 1000);
  }
  const auto feedback = recorder.build();
  const auto bytes = rtcp::serialize(rtcp::Compound{feedback[0]}).value();
  const qs::Instant at = t0 + 150ms;
  Rounds rounds;
  for (auto _ : state) {
    const double t = seconds([&] {
      auto parsed = rtcp::parse(bytes);
      Message m;
      m.now = at;
      m.body = std::move(*parsed);
      (void)chain->handle_read(std::move(m));
      while (auto out = chain->poll_read()) benchmark::DoNotOptimize(out->body.index());
    });
    rounds.add(t, seconds([&] { benchmark::DoNotOptimize(rtcp::parse(bytes)); }));
    state.SetIterationTime(t);
    // Forget what the report did, so that each round takes its samples.
    std::lock_guard lock(path->state_lock);
    for (auto& r : path->state.history) r.status = qs::cc::SentStatus::Unknown;
    path->state.received_window.clear();
    path->state.queue_window.clear();
  }
  state.counters["us_per_feedback"] = rounds.ours_seconds() / double(state.iterations()) * 1e6;
  rounds.report(state, "ratio_vs_parse_only");
}
BENCHMARK(BM_TransportFeedback)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
