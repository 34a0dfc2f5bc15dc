// Sealing and opening signals of several sizes (a hello of about 200 B, an
// answer with its SDP of 2 KiB and 16 KiB, and the largest plaintext an
// envelope may carry, 95,984 B: its Base64 data stays within 128,000
// characters) against raw OpenSSL AES-256-GCM over the same bytes, with a
// fresh cipher context per message as ours uses.
//
// Each iteration runs ours and the reference one after the other, so both
// see the same machine load; the counter "cost_vs_raw_gcm" is ours /
// reference (1.0: nonce, JSON and Base64 cost nothing next to the cipher).
// Every case runs in several repetitions and reports the median, min and
// max of each counter: the max of cost_vs_raw_gcm is the worst case.
//
// The viewer's sealing state (ViewerSecurity: process-wide numbering, the
// ticket rule, and on opening the session, sender and replay checks) is
// measured the same way on a 2 KiB answer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "transport/signaling/envelope.h"
#include "viewer/connect/security.h"

namespace qs::signaling {
namespace {

using BenchClock = std::chrono::steady_clock;

constexpr int kRepetitions = 9;
// The largest plaintext whose envelope opens: 96,000 bytes of ciphertext
// and tag are 128,000 Base64 characters.
constexpr std::size_t kLargestPlaintext = kMaxEnvelopeDataBytes / 4 * 3 - kTagSize;

const Key kKey = [] {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7);
  return k;
}();

// An answer whose envelope plaintext is `size` bytes (at least the size of
// an empty one): candidate lines, then padding. CR and LF are written as
// two characters each in JSON.
protocol::SignalMessage answer_of(std::size_t size) {
  using protocol::signal::Answer;
  const std::string line = "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n";
  const std::size_t line_text = line.size() + 2;
  const std::size_t empty = payload_text(1, protocol::SignalMessage(Answer{"host", "session-0001", ""})).size();
  const std::size_t room = size > empty ? size - empty : 0;
  std::string sdp;
  for (std::size_t i = 0; i < room / line_text; ++i) sdp += line;
  sdp.append(room % line_text, 'x');
  return protocol::SignalMessage(Answer{"host", "session-0001", sdp});
}

// The reference: encrypt (or decrypt and check) these bytes with a fresh
// context; nothing else.
Bytes raw_gcm(const Nonce& nonce, ByteView in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + kTagSize);
  int len = 0;
  int tail = 0;
  if (encrypt) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + in.size());
  } else {
    const std::size_t n = in.size() - kTagSize;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data());
    EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), const_cast<std::uint8_t*>(in.data() + n));
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) != 1) out.clear();
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Ours against the reference in the same iteration, with `prepare` run
// untimed before each.
template <class Prepare, class Ours, class Reference>
void measure_prepared(benchmark::State& state, std::size_t bytes, Prepare prepare, Ours ours, Reference reference) {
  double ours_s = 0;
  double reference_s = 0;
  for (auto _ : state) {
    prepare();
    auto t0 = BenchClock::now();
    ours();
    auto t1 = BenchClock::now();
    reference();
    auto t2 = BenchClock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    reference_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cost_vs_raw_gcm"] = ours_s / reference_s;
  state.counters["ours_us"] = ours_s / n * 1e6;
  state.counters["raw_us"] = reference_s / n * 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

template <class Ours, class Reference>
void measure(benchmark::State& state, std::size_t bytes, Ours ours, Reference reference) {
  measure_prepared(state, bytes, [] {}, ours, reference);
}

void BM_Seal(benchmark::State& state) {
  const Aes256Gcm cipher(kKey);
  const auto message = answer_of(static_cast<std::size_t>(state.range(0)));
  const std::string plaintext = payload_text(1, message);
  if (plaintext.size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("the plaintext is not of the size asked for");
    return;
  }
  const Nonce nonce = *random_nonce();
  std::uint64_t seq = 0;
  measure(
      state, plaintext.size(),
      [&] { benchmark::DoNotOptimize(seal_envelope(cipher, "session-0001", ++seq, message)); },
      [&] { benchmark::DoNotOptimize(raw_gcm(nonce, as_bytes(plaintext), true)); });
}

void BM_Open(benchmark::State& state) {
  const Aes256Gcm cipher(kKey);
  const auto message = answer_of(static_cast<std::size_t>(state.range(0)));
  const protocol::JsonValue envelope = *seal_envelope(cipher, "session-0001", 1, message);
  Nonce nonce{};
  const Bytes iv = *base64_decode(envelope["iv"].get<std::string>());
  std::copy(iv.begin(), iv.end(), nonce.begin());
  const Bytes sealed = *base64_decode(envelope["data"].get<std::string>());
  if (!open_sealed(cipher, *read_envelope(envelope))) {
    state.SkipWithError("the envelope does not open");
    return;
  }
  measure(
      state, sealed.size() - kTagSize,
      [&] {
        auto env = read_envelope(envelope);
        benchmark::DoNotOptimize(open_sealed(cipher, *env));
      },
      [&] { benchmark::DoNotOptimize(raw_gcm(nonce, sealed, false)); });
}

void spread(benchmark::internal::Benchmark* b);

void sizes_and_spread(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {std::int64_t{200}, std::int64_t{2048}, std::int64_t{16384},
                            static_cast<std::int64_t>(kLargestPlaintext)})
    b->Arg(size);
  spread(b);
}

BENCHMARK(BM_Seal)->Apply(sizes_and_spread);
BENCHMARK(BM_Open)->Apply(sizes_and_spread);

constexpr std::size_t kViewerCase = 2048;

viewer::Grant viewer_grant() {
  viewer::Grant g;
  g.session = "session-0001";
  g.ticket = "ticket";
  g.key = base64_encode(kKey);
  return g;
}

void BM_ViewerSeal(benchmark::State& state) {
  auto security = *viewer::ViewerSecurity::create(viewer_grant());
  const auto message = answer_of(kViewerCase);
  const std::string plaintext = payload_text(1, message);
  const Nonce nonce = *random_nonce();
  measure(
      state, plaintext.size(), [&] { benchmark::DoNotOptimize(security.seal(message)); },
      [&] { benchmark::DoNotOptimize(raw_gcm(nonce, as_bytes(plaintext), true)); });
}

void BM_ViewerOpen(benchmark::State& state) {
  const auto base = *viewer::ViewerSecurity::create(viewer_grant());
  const auto message = answer_of(kViewerCase);
  const protocol::JsonValue envelope = *seal_envelope(Aes256Gcm(kKey), "session-0001", 1, message);
  Nonce nonce{};
  const Bytes iv = *base64_decode(envelope["iv"].get<std::string>());
  std::copy(iv.begin(), iv.end(), nonce.begin());
  const Bytes sealed = *base64_decode(envelope["data"].get<std::string>());
  auto security = base;
  if (!security.open(envelope)) {
    state.SkipWithError("the envelope does not open");
    return;
  }
  // A fresh state before each opening: the same envelope twice is a replay.
  measure_prepared(
      state, sealed.size() - kTagSize, [&] { security = base; },
      [&] { benchmark::DoNotOptimize(security.open(envelope)); },
      [&] { benchmark::DoNotOptimize(raw_gcm(nonce, sealed, false)); });
}

void spread(benchmark::internal::Benchmark* b) {
  b->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

BENCHMARK(BM_ViewerSeal)->Apply(spread);
BENCHMARK(BM_ViewerOpen)->Apply(spread);

}  // namespace
}  // namespace qs::signaling

BENCHMARK_MAIN();
