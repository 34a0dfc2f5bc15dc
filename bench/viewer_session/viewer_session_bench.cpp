// The quality adaptation on the trace-driven path model, measured against
// the trace's own capacity: after the capacity rises, how many simulated
// seconds the target takes to reach 90 % of what it may use (the smaller of
// the new capacity and the ceiling), and how far it swings around a steady
// capacity once settled (range and standard deviation as fractions of the
// capacity, and its mean against the capacity). The figures are simulated
// seconds and ratios, the same on every machine; the wall time per
// iteration is the cost of the simulated run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "tests/viewer/session/adaptation_simulator.h"

namespace {

using qs::viewer::test::AdaptationSimulator;
using qs::viewer::test::SecondOutcome;
using qs::viewer::test::steps;

constexpr int kBefore = 60;   // seconds at the low capacity
constexpr int kAfter = 240;   // seconds at the raised capacity
constexpr int kSettled = 120; // the last seconds judged for the swing

struct Figures {
  double seconds_to_90 = 0;  // kAfter + 1 when never reached
  double swing = 0;          // (max - min) / usable
  double deviation = 0;      // standard deviation / usable
  double mean = 0;           // mean / usable
};

Figures judge(const std::vector<SecondOutcome>& out, double high) {
  Figures f;
  const double usable = std::min<double>(high, out.back().ceiling);
  f.seconds_to_90 = kAfter + 1;
  for (int i = kBefore; i < kBefore + kAfter; ++i) {
    if (out[i].target_after >= 0.9 * usable) {
      f.seconds_to_90 = i - kBefore + 1;
      break;
    }
  }
  std::vector<double> settled;
  for (std::size_t i = out.size() - kSettled; i < out.size(); ++i) settled.push_back(out[i].target_after);
  const auto [lo, hi] = std::minmax_element(settled.begin(), settled.end());
  const double mean = std::accumulate(settled.begin(), settled.end(), 0.0) / double(settled.size());
  double var = 0;
  for (double v : settled) var += (v - mean) * (v - mean);
  f.swing = (*hi - *lo) / usable;
  f.deviation = std::sqrt(var / double(settled.size())) / usable;
  f.mean = mean / usable;
  return f;
}

// Args: picture height, low capacity, raised capacity (kbit/s).
void BM_RaisedCapacity(benchmark::State& state) {
  const auto height = static_cast<std::uint32_t>(state.range(0));
  const auto low = static_cast<std::uint32_t>(state.range(1));
  const auto high = static_cast<std::uint32_t>(state.range(2));
  const auto trace = steps({{low, kBefore}, {high, kAfter}});
  Figures f;
  for (auto _ : state) {
    AdaptationSimulator sim(height, 60);
    sim.quality().adaptive_resolution = false;
    auto out = sim.run(trace);
    f = judge(out, high);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["seconds_to_90pct"] = f.seconds_to_90;
  state.counters["swing_vs_capacity"] = f.swing;
  state.counters["stddev_vs_capacity"] = f.deviation;
  state.counters["mean_vs_capacity"] = f.mean;
}
BENCHMARK(BM_RaisedCapacity)
    ->Args({1080, 5000, 20000})      // up to the 1080p60 ceiling
    ->Args({1080, 2000, 12000})      // a capacity under the ceiling: the target swings around it
    ->Args({2160, 10000, 50000})     // 2160p60: ceiling 80,000
    ->Args({2160, 20000, 90000});    // above the ceiling

}  // namespace

BENCHMARK_MAIN();
