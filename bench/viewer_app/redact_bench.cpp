// redact_text over 4 KiB of log text (log-like words, a few connect links
// with tickets and keys) against a plain substring scan of the same text for
// the three markers it looks for ("://", "ticket=", "key="), round by round
// (ratio = reference time / ours; below 1 means ours costs more). The scan is
// the least any redaction must do: it finds the words without cutting or
// copying anything.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench/support/rounds.h"
#include "viewer/app/redact.h"

using qs::bench::Rounds;
using qs::bench::seconds;

namespace {

constexpr std::size_t kTextBytes = 4096;
constexpr int kPasses = 200;

std::string log_text() {
  const std::string_view words[] = {
      "session ",  "connected ",  "path ",  "relay=udp ", "rtt=12.5ms ", "\"quillstone://connect?device=dev-1&"
                                                                          "name=Mac&ticket=T0PSECRET&key=K3Y\" ",
      "frames ",   "dropped=0 ",  "<ok> ",  "caf\u00e9 ",  "'quoted' ",   "https://api.example.test/v1/app ",
  };
  std::string out;
  std::size_t i = 0;
  while (out.size() < kTextBytes) out += words[i++ % std::size(words)];
  out.resize(kTextBytes);
  return out;
}

std::size_t ours(const std::string& text) {
  std::size_t total = 0;
  for (int i = 0; i < kPasses; ++i) total += qs::viewer::logging::redact_text(text).size();
  return total;
}

std::size_t count(std::string_view text, std::string_view marker) {
  std::size_t n = 0;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) ++n;
  return n;
}

std::size_t reference(const std::string& text) {
  std::size_t total = 0;
  for (int i = 0; i < kPasses; ++i) {
    benchmark::DoNotOptimize(text.data());
    total += count(text, "://") + count(text, "ticket=") + count(text, "key=");
  }
  return total;
}

void BM_RedactText4KiB(benchmark::State& state) {
  const std::string text = log_text();
  Rounds rounds;
  for (auto _ : state) {
    std::size_t a = 0, b = 0;
    const double t = seconds([&] { a = ours(text); });
    rounds.add(t, seconds([&] { b = reference(text); }));
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    state.SetIterationTime(t);
  }
  state.counters["ns_per_text"] = rounds.ours_seconds() / (double(state.iterations()) * kPasses) * 1e9;
  state.counters["ref_ns_per_text"] = rounds.reference_seconds() / (double(state.iterations()) * kPasses) * 1e9;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPasses * kTextBytes);
  rounds.report(state, "ratio_vs_substring_scan");
}
BENCHMARK(BM_RedactText4KiB)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
