// The viewer's per-frame receive work (`Incoming::receive`: header checks,
// the write to the part file, the running SHA-256, the acknowledgement
// cadence) against a plain loop that only hashes and writes the same
// payloads to the same kind of file, in the same run. The counter is the
// spread of the per-round ratios plain time ÷ ours: 1 means the checks cost
// nothing on top of hashing and writing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "bench/support/rounds.h"
#include "protocol/exchange.h"
#include "viewer/exchange/exchange.h"

namespace qs::viewer {
namespace {

constexpr std::size_t kTotal = 32 << 20;
constexpr std::size_t kFrame = 32768;

std::string temp_file() {
  char p[] = "/tmp/qs-incoming-bench-XXXXXX";
  const int fd = ::mkstemp(p);
  ::close(fd);
  return p;
}

void BM_IncomingReceive(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t> payload(kFrame, 0x61);
  for (std::size_t at = 0, n = 0; at < kTotal; at += kFrame, ++n) {
    std::vector<std::uint8_t> f;
    protocol::exchange::encode_frame(f, 9, static_cast<std::uint32_t>(n), at, payload);
    frames.push_back(std::move(f));
  }
  const std::string path = temp_file();
  bench::Rounds rounds;
  for (auto _ : state) {
    Incoming in;
    in.transfer = 9;
    in.kind = "file";
    in.size = kTotal;
    in.part.emplace();
    in.part->file = UniqueFd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    const double ours = bench::seconds([&] {
      for (auto& f : frames)
        if (!in.receive(f, Instant{})) std::abort();
    });
    const double plain = bench::seconds([&] {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      crypto::Sha256 digest;
      for (auto& f : frames) {
        std::span<const std::uint8_t> p(f.data() + 16, f.size() - 16);
        digest.update(p);
        if (::write(fd.get(), p.data(), p.size()) != static_cast<ssize_t>(p.size())) std::abort();
      }
      benchmark::DoNotOptimize(digest.digest());
    });
    rounds.add(ours, plain);
    state.SetIterationTime(ours);
    in.part->part_path.clear();
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  rounds.report(state, "ratio_vs_hash_and_write");
}
BENCHMARK(BM_IncomingReceive)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs::viewer

BENCHMARK_MAIN();
