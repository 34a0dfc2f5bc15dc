// Sealing and opening a signal of about 2 KiB (an answer with its SDP)
// against raw OpenSSL AES-256-GCM over the same plaintext bytes, a fresh
// cipher context per message as ours uses. Each benchmark measures both in
// the same run, alternating, and reports ours / reference as the counter
// "cost_vs_raw_gcm" (1.0: the framing costs nothing next to the cipher).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>

#include "transport/signaling/envelope.h"

namespace qs::signaling {
namespace {

using BenchClock = std::chrono::steady_clock;

const Key kKey = [] {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7);
  return k;
}();

protocol::SignalMessage two_kib_answer() {
  std::string sdp;
  while (sdp.size() < 1950) sdp += "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n";
  return protocol::SignalMessage(protocol::signal::Answer{"host", "session-0001", sdp});
}

// The reference: encrypt (or decrypt) these bytes with a fresh context.
Bytes raw_gcm(const Nonce& nonce, ByteView in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + kTagSize);
  int len = 0;
  int tail = 0;
  if (encrypt) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
  } else {
    const std::size_t n = in.size() - kTagSize;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data());
    EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(in.data() + n));
    EVP_DecryptFinal_ex(ctx, out.data() + len, &tail);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

template <class Ours, class Theirs>
void measure(benchmark::State& state, Ours ours, Theirs theirs) {
  double ours_s = 0;
  double theirs_s = 0;
  for (auto _ : state) {
    auto t0 = BenchClock::now();
    ours();
    auto t1 = BenchClock::now();
    theirs();
    auto t2 = BenchClock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    theirs_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["cost_vs_raw_gcm"] = ours_s / theirs_s;
  state.counters["ours_per_s"] = benchmark::Counter(double(state.iterations()) / ours_s);
  state.counters["raw_per_s"] = benchmark::Counter(double(state.iterations()) / theirs_s);
}

void BM_Seal2KiB(benchmark::State& state) {
  const Aes256Gcm cipher(kKey);
  const auto message = two_kib_answer();
  const std::string plaintext = payload_text(1, message);
  std::uint64_t seq = 0;
  measure(
      state, [&] { benchmark::DoNotOptimize(seal_envelope(cipher, "session-0001", ++seq, message)); },
      [&] {
        auto nonce = random_nonce();
        auto sealed = raw_gcm(*nonce, as_bytes(plaintext), true);
        benchmark::DoNotOptimize(base64_encode(sealed));
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}
BENCHMARK(BM_Seal2KiB);

void BM_Open2KiB(benchmark::State& state) {
  const Aes256Gcm cipher(kKey);
  const auto message = two_kib_answer();
  const protocol::JsonValue envelope = *seal_envelope(cipher, "session-0001", 1, message);
  Nonce nonce{};
  const Bytes iv = *base64_decode(envelope["iv"].get<std::string>());
  std::copy(iv.begin(), iv.end(), nonce.begin());
  const Bytes sealed = *base64_decode(envelope["data"].get<std::string>());
  measure(
      state,
      [&] {
        auto env = read_envelope(envelope);
        benchmark::DoNotOptimize(open_sealed(cipher, *env));
      },
      [&] { benchmark::DoNotOptimize(raw_gcm(nonce, sealed, false)); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed.size()));
}
BENCHMARK(BM_Open2KiB);

}  // namespace
}  // namespace qs::signaling

BENCHMARK_MAIN();
