// CRC-32C throughput of our best routine against ISA-L's crc32_iscsi, with
// the single-instruction-chain and table routines for scale. Each size
// measures every side in the same run, interleaved, and reports GB/s and the
// median per-round speed ratio ours / ISA-L (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "transport/sctp/crc32c.h"

namespace qs::sctp {
namespace {

using Clock = std::chrono::steady_clock;

uint32_t isal(uint32_t state, const uint8_t* data, size_t size) {
  // ISA-L takes and returns the raw register, as our `extend` does.
  return crc32_iscsi(const_cast<unsigned char*>(data), int(size), state);
}

template <typename F>
double time_rounds(F f, const std::vector<uint8_t>& data, int repeat, uint32_t& sink) {
  auto t0 = Clock::now();
  for (int i = 0; i < repeat; ++i) {
    sink += f(sink, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Arg: buffer size.
void BM_Crc32c(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  if (isal(crc32c::kInit, data.data(), data.size()) != crc32c::extend(crc32c::kInit, data.data(), data.size())) {
    state.SkipWithError("ISA-L and ours disagree");
    return;
  }
  const int repeat = int(std::max<size_t>(200, (16u << 20) / 16 / data.size()));
  double ours = 0, reference = 0, chain = 0, table = 0;
  std::vector<double> ratios;
  uint32_t sink = 0;
  for (auto _ : state) {
    double o = time_rounds(crc32c::extend, data, repeat, sink);
    double r = time_rounds(isal, data, repeat, sink);
    reference += r;
    ratios.push_back(r / o);
    chain += crc32c::hardware_available() ? time_rounds(crc32c::extend_hardware, data, repeat, sink) : 0;
    table += time_rounds(crc32c::extend_table, data, repeat / 8, sink) * 8;
    ours += o;
    state.SetIterationTime(o);
  }
  benchmark::DoNotOptimize(sink);
  double bytes = double(data.size()) * repeat * double(state.iterations());
  state.counters["ours_GBps"] = bytes / ours / 1e9;
  state.counters["isal_GBps"] = bytes / reference / 1e9;
  if (chain > 0) state.counters["one_chain_GBps"] = bytes / chain / 1e9;
  state.counters["table_GBps"] = bytes / table / 1e9;
  // The machine may be shared: the median of the per-round ratios (each
  // round times both sides back to back) shrugs off rounds that were slowed.
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_vs_isal"] = ratios[ratios.size() / 2];
  state.counters["vector"] = crc32c::vector_available() ? 1 : 0;
}
BENCHMARK(BM_Crc32c)->Arg(64)->Arg(1200)->Arg(65536)->Iterations(100)->UseManualTime();

}  // namespace
}  // namespace qs::sctp

BENCHMARK_MAIN();
