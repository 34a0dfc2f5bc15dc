// CRC-32C throughput of our best routine against ISA-L's crc32_iscsi, with
// the single-instruction-chain and table routines for scale. Each size and
// start alignment measures every side in the same run, interleaved, and
// reports GB/s and the spread of the per-round speed ratio ours / ISA-L
// (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/support/rounds.h"
#include "transport/sctp/crc32c.h"

namespace qs::sctp {
namespace {

uint32_t isal(uint32_t state, const uint8_t* data, size_t size) {
  // ISA-L takes and returns the raw register, as our `extend` does.
  return crc32_iscsi(const_cast<unsigned char*>(data), int(size), state);
}

template <typename F>
double time_rounds(F f, const uint8_t* data, size_t size, int repeat, uint32_t& sink) {
  return qs::bench::seconds([&] {
    for (int i = 0; i < repeat; ++i) {
      sink += f(sink, data, size);
      benchmark::ClobberMemory();
    }
  });
}

// Args: buffer size, and the buffer's start past a 64-byte boundary.
void BM_Crc32c(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const size_t offset = size_t(state.range(1));
  std::vector<uint8_t> storage(size + 128);
  uint8_t* aligned = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
  const uint8_t* data = aligned + offset;
  for (size_t i = 0; i < size; ++i) aligned[offset + i] = uint8_t(i * 7 + 3);
  if (isal(crc32c::kInit, data, size) != crc32c::extend(crc32c::kInit, data, size)) {
    state.SkipWithError("ISA-L and ours disagree");
    return;
  }
  const int repeat = int(std::max<size_t>(200, (16u << 20) / 16 / size));
  qs::bench::Rounds rounds;
  double chain = 0, table = 0;
  uint32_t sink = 0;
  for (auto _ : state) {
    double o = time_rounds(crc32c::extend, data, size, repeat, sink);
    rounds.add(o, time_rounds(isal, data, size, repeat, sink));
    chain += crc32c::hardware_available() ? time_rounds(crc32c::extend_hardware, data, size, repeat, sink) : 0;
    table += time_rounds(crc32c::extend_table, data, size, repeat / 8, sink) * 8;
    state.SetIterationTime(o);
  }
  benchmark::DoNotOptimize(sink);
  double bytes = double(size) * repeat * double(state.iterations());
  state.counters["ours_GBps"] = bytes / rounds.ours_seconds() / 1e9;
  state.counters["isal_GBps"] = bytes / rounds.reference_seconds() / 1e9;
  if (chain > 0) state.counters["one_chain_GBps"] = bytes / chain / 1e9;
  state.counters["table_GBps"] = bytes / table / 1e9;
  // The machine may be shared: each round times both sides back to back, and
  // the spread of the per-round ratios shows how far a slowed round strays
  // (ratio_vs_isal_min is the worst round for ours).
  rounds.report(state, "ratio_vs_isal");
  state.counters["vector"] = crc32c::vector_available() ? 1 : 0;
}
BENCHMARK(BM_Crc32c)
    ->ArgsProduct({{64, 256, 1200, 4096, 65536}, {0, 1, 4, 8, 63}})
    ->ArgNames({"size", "offset"})
    ->Iterations(100)
    ->UseManualTime();

}  // namespace
}  // namespace qs::sctp

BENCHMARK_MAIN();
