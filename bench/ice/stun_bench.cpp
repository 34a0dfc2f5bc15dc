// STUN messages per second: encoding a connectivity check with integrity
// and fingerprint, decoding it, and checking its integrity and fingerprint.
// The reference, measured in the same run, is one bare HMAC-SHA1 of the same
// bytes through OpenSSL (the floor any STUN stack pays per check); each
// benchmark reports ours / reference as the counter `ratio`.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "transport/ice/stun.h"

namespace qs::ice::stun {
namespace {

using Clock = std::chrono::steady_clock;

Message sample_check() {
  Message m(Class::Request, kBinding);
  m.add_text(attr::kUsername, "abcd:efgh")
      .add_u32(attr::kPriority, 0x6e0001ff)
      .add_u64(attr::kIceControlling, 0x932ff9b151263b36ull)
      .add_flag(attr::kUseCandidate);
  return m;
}

const Bytes& key() {
  static const Bytes k = short_term_key("VOkJxbRl1RmTxUk/WvJxBt");
  return k;
}

double reference_seconds(const Bytes& wire, int n) {
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    HMAC(EVP_sha1(), key().data(), static_cast<int>(key().size()), wire.data(), wire.size(), out,
         &len);
    benchmark::DoNotOptimize(out);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
void run(benchmark::State& state, F&& op) {
  const Bytes wire = sample_check().encode(Protection::integrity(key()));
  constexpr int kBatch = 1000;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) op(wire);
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    theirs += reference_seconds(wire, kBatch);
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ours_per_s"] = n / ours;
  state.counters["hmac_per_s"] = n / theirs;
  state.counters["ratio"] = ours / theirs;
}

void BM_StunEncode(benchmark::State& state) {
  const Message m = sample_check();
  run(state, [&](const Bytes&) { benchmark::DoNotOptimize(m.encode(Protection::integrity(key()))); });
}
BENCHMARK(BM_StunEncode);

void BM_StunDecode(benchmark::State& state) {
  run(state, [](const Bytes& wire) { benchmark::DoNotOptimize(Message::decode(wire)); });
}
BENCHMARK(BM_StunDecode);

void BM_StunDecodeAndVerify(benchmark::State& state) {
  run(state, [](const Bytes& wire) {
    auto m = Message::decode(wire);
    benchmark::DoNotOptimize(m->check_integrity(key()));
    benchmark::DoNotOptimize(m->check_fingerprint());
  });
}
BENCHMARK(BM_StunDecodeAndVerify);

}  // namespace
}  // namespace qs::ice::stun

BENCHMARK_MAIN();
