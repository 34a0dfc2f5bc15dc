// One picture through the presentation's bookkeeping: the pacer's due time,
// the frame queue's push and a refresh that shows it, against a bare deque
// push and pop of the same picture handle. The ratio is the bare deque's
// time / ours (below 1: what the pacing costs per picture).
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>

#include "bench/support/rounds.h"
#include "viewer/macos/frame_queue.h"
#include "viewer/macos/pacing.h"

namespace {

using namespace qs;

constexpr int kPictures = 6000;  // 100 s at 60 pictures a second

void BM_PacedPicture(benchmark::State& state) {
  auto picture = std::make_shared<int>(1);
  const Instant t0{};
  bench::Rounds rounds;
  for (auto _ : state) {
    viewer::pacing::Pacer pacer(t0);
    viewer::frame_queue::FrameQueue<std::shared_ptr<int>> queue;
    const double ours = bench::seconds([&] {
      for (int i = 0; i < kPictures; ++i) {
        // Arrivals 60 a second with a little jitter, refreshes between them.
        const Instant now = t0 + std::chrono::microseconds(16'667 * i + (i % 3) * 1000);
        const Instant due = pacer.due(static_cast<std::uint32_t>(1500 * i), now);
        benchmark::DoNotOptimize(queue.push({std::max(due, now), picture, static_cast<std::uint32_t>(1500 * i)}));
        auto r = queue.refresh(now + std::chrono::milliseconds(8));
        benchmark::DoNotOptimize(r);
      }
    });
    std::deque<std::shared_ptr<int>> bare;
    const double reference = bench::seconds([&] {
      for (int i = 0; i < kPictures; ++i) {
        bare.push_back(picture);
        auto p = std::move(bare.front());
        bare.pop_front();
        benchmark::DoNotOptimize(p);
      }
    });
    rounds.add(ours, reference);
    state.SetIterationTime(ours);
  }
  rounds.report(state, "ratio_vs_deque");
  state.SetItemsProcessed(state.iterations() * kPictures);
}

BENCHMARK(BM_PacedPicture)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
