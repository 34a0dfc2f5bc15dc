// Rounds for the benchmarks that measure ours against a reference in the
// same run. Each round times both sides back to back on the same work, so a
// round slowed by other load on a shared machine slows both; the figures are
// the spread of the per-round ratios (reference time / ours: above 1, ours
// is faster), not one total.
//
//   Rounds rounds;
//   for (auto _ : state) {
//     const double o = seconds([&] { ours(); });
//     rounds.add(o, seconds([&] { reference(); }));
//     state.SetIterationTime(o);
//   }
//   rounds.report(state, "ratio_vs_reference");
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace qs::bench {

// The seconds `f` takes on the steady clock.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The `p` quantile (0..1) of `v`, nearest rank; 0 for no values.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::lround(static_cast<double>(v.size() - 1) * p))];
}

// Sets `name` to the median of `values` and `name_p10`, `name_p90`,
// `name_min` and `name_max` to their spread.
inline void report_spread(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  state.counters[name] = percentile(values, 0.5);
  state.counters[name + "_p10"] = percentile(values, 0.1);
  state.counters[name + "_p90"] = percentile(values, 0.9);
  state.counters[name + "_min"] = percentile(values, 0);
  state.counters[name + "_max"] = percentile(values, 1);
}

class Rounds {
 public:
  // One round: the seconds ours and the reference took for the same work.
  void add(double ours_s, double reference_s) {
    ours_ += ours_s;
    reference_ += reference_s;
    ratios_.push_back(reference_s / ours_s);
  }
  double ours_seconds() const { return ours_; }
  double reference_seconds() const { return reference_; }

  // The per-round ratios as `name` (median), `name_p10`, `name_p90`, and
  // `name_min` (the worst round for ours) and `name_max`.
  void report(benchmark::State& state, const std::string& name) const { report_spread(state, name, ratios_); }

 private:
  double ours_ = 0, reference_ = 0;
  std::vector<double> ratios_;
};

}  // namespace qs::bench
