// SRTP protect and unprotect of RTP packets of 100, 600 and 1200 bytes
// through our sessions, against libsrtp2 called directly on the same packets
// in the same run; and DTLS handshakes in memory through our connection,
// against two bare OpenSSL DTLS objects over memory BIOs with the same
// certificates, suites and SRTP profiles. Each benchmark reports ours per
// second and the per-round speed ratio (reference time / ours) with its
// spread: median, p10, p90, min (the worst round) and max.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <srtp2/srtp.h>

#include <cstring>

#include "bench/support/rounds.h"
#include "tests/transport/dtls/pair.h"
#include "transport/srtp/session.h"

namespace qs::srtp {
namespace {

using bench::Rounds;
using bench::seconds;
// Packets in one timed round, and also the step by which measure moves the sequence numbers on
// from one round to the next.
constexpr int kBatch = 2000;

// Builds a version 2 header without padding, extension or CSRCs, payload type 96 and marker clear.
// Only the low 16 bits of `seq` are written, high byte first: 2000 (0x07D0) gives 0x07, 0xD0, and
// 65536 wraps to 0. Timestamp and SSRC are the same in each packet, so all of them belong to one
// stream. `size` must cover the 12-byte header.
Bytes rtp(std::uint32_t seq, std::size_t size) {
  Bytes p(size, 0x42);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[8] = 0x11;
  return p;
}

// A libsrtp session made the way an application calling it directly would.
srtp_t raw_session(Profile profile, bool outbound, const Bytes& key, const Bytes& salt) {
  srtp_policy_t policy{};
  if (profile == Profile::aead_aes_128_gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  // libsrtp takes one buffer with the salt directly behind the key, so the salt's offset is the
  // key's length, here 16.
  std::uint8_t master[SRTP_MAX_KEY_LEN] = {};
  std::memcpy(master, key.data(), key.size());
  std::memcpy(master + key.size(), salt.data(), salt.size());
  // `master` is a local array: srtp_create derives the session keys during the call, so the
  // pointer need not outlive this function.
  policy.key = master;
  // A wildcard SSRC lets the session set up its stream from the first packet it sees, so the SSRC
  // written by rtp() need not be repeated here.
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t s = nullptr;
  if (srtp_create(&s, &policy) != srtp_err_status_ok) std::abort();
  return s;
}

// Fixed key material shared by our session and the libsrtp one, so packets protected by one sender
// can be opened by both receivers. The salt's length depends on the profile.
struct Keys {
  explicit Keys(Profile p) : profile(p), key(16, 7), salt(dtls::salt_length(p), 9) {}
  Profile profile;
  Bytes key, salt;
};

Profile profile_arg(const benchmark::State& state) {
  return state.range(0) ? Profile::aead_aes_128_gcm : Profile::aes128_cm_sha1_80;
}
std::size_t size_arg(const benchmark::State& state) { return static_cast<std::size_t>(state.range(1)); }

// Times `ours` and `theirs` over fresh batches from `batch` (built outside
// the timing), one round per batch, and reports packets per second and the
// spread of the per-round ratios.
template <class Batch, class Ours, class Theirs>
void measure(benchmark::State& state, Batch batch, Ours ours, Theirs theirs) {
  Rounds rounds;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    // Both sides work in place, so a processed packet can't be used again and each round needs new
    // buffers.
    std::vector<Bytes> a, b;
    batch(seq, a, b);
    // Numbering continues across rounds: the first uses 0 to 1999, the second starts at 2000.
    // Starting again at 0 would make the receiving sessions reject the packets as replays.
    seq += kBatch;
    const double o = seconds([&] {
      for (auto& p : a)
        if (!ours(p)) std::abort();
    });
    rounds.add(o, seconds([&] {
      for (auto& p : b)
        if (theirs(p) != srtp_err_status_ok) std::abort();
    }));
    // Only our time is reported as the iteration's, which keeps building the batch and the
    // reference run out of the benchmark's own figure.
    state.SetIterationTime(o);
  }
  const double n = double(state.iterations()) * kBatch;
  state.counters["packets_per_s"] = n / rounds.ours_seconds();
  state.counters["libsrtp_packets_per_s"] = n / rounds.reference_seconds();
  rounds.report(state, "ratio_vs_libsrtp");
}

// Both profiles, each at three packet sizes.
void profiles_and_sizes(benchmark::internal::Benchmark* b) {
  // The order matters: profile_arg reads the first argument and size_arg the second. The product
  // gives 2 x 3 = 6 runs.
  b->ArgNames({"gcm", "bytes"})->ArgsProduct({{0, 1}, {100, 600, 1200}});
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void BM_SrtpProtect(benchmark::State& state) {
  const Keys k(profile_arg(state));
  const std::size_t size = size_arg(state);
  auto ours = Session::create(Direction::outbound, k.profile, k.key, k.salt).value();
  srtp_t theirs = raw_session(k.profile, true, k.key, k.salt);
  measure(
      state,
      [&](std::uint32_t seq, std::vector<Bytes>& a, std::vector<Bytes>& b) {
        for (int i = 0; i < kBatch; ++i) {
          a.push_back(rtp(seq + static_cast<std::uint32_t>(i), size));
          // Room for what protection appends is reserved here, so that growing the packet doesn't
          // allocate inside the timing.
          a.back().reserve(size + max_overhead());  // as the RTP layer sends them
          b.push_back(a.back());
          // libsrtp writes its trailer behind the packet through a raw pointer, so the bytes must
          // already exist.
          b.back().resize(size + SRTP_MAX_TRAILER_LEN);
        }
      },
      [&](Bytes& p) { return ours.protect_rtp(p).has_value(); },
      [&](Bytes& p) {
        // The length goes in as the unprotected size, not p.size(), which includes the trailer
        // room; libsrtp overwrites it with the protected size.
        int len = static_cast<int>(size);
        return srtp_protect(theirs, p.data(), &len);
      });
  srtp_dealloc(theirs);
}
BENCHMARK(BM_SrtpProtect)->Apply(profiles_and_sizes);

void BM_SrtpUnprotect(benchmark::State& state) {
  const Keys k(profile_arg(state));
  // Only fills the batches, outside the timing. Both receivers get the same protected bytes, and
  // each keeps its own replay state, so neither sees a duplicate.
  auto sender = Session::create(Direction::outbound, k.profile, k.key, k.salt).value();
  auto ours = Session::create(Direction::inbound, k.profile, k.key, k.salt).value();
  srtp_t theirs = raw_session(k.profile, false, k.key, k.salt);
  measure(
      state,
      [&](std::uint32_t seq, std::vector<Bytes>& a, std::vector<Bytes>& b) {
        for (int i = 0; i < kBatch; ++i) {
          Bytes p = rtp(seq + static_cast<std::uint32_t>(i), size_arg(state));
          if (!sender.protect_rtp(p)) std::abort();
          a.push_back(p);
          b.push_back(std::move(p));
        }
      },
      [&](Bytes& p) { return ours.unprotect_rtp(p).has_value(); },
      [&](Bytes& p) {
        int len = static_cast<int>(p.size());
        return srtp_unprotect(theirs, p.data(), &len);
      });
  srtp_dealloc(theirs);
}
BENCHMARK(BM_SrtpUnprotect)->Apply(profiles_and_sizes);

// ---- DTLS handshakes -------------------------------------------------------------

// Two bare OpenSSL DTLS objects joined by memory BIOs.
bool bare_openssl_handshake(const dtls::Certificate& a, const dtls::Certificate& b) {
  auto make = [](const dtls::Certificate& c, bool client) {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
    SSL_CTX_use_certificate(ctx, static_cast<X509*>(c.native_certificate()));
    SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(c.native_private_key()));
    SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
    // Requiring a peer certificate makes the server ask the client for one, so certificates travel
    // both ways; the callback below replaces OpenSSL's chain check and accepts whichever arrives.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    // A memory BIO has no path MTU to ask for, so the query is turned off and the value given to
    // SSL_set_mtu is used.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    SSL* ssl = SSL_new(ctx);
    // The SSL object holds its own reference to the context, so this drops only the local one.
    SSL_CTX_free(ctx);
    // The read BIO comes first, then the write BIO. The SSL object owns both, and SSL_free
    // releases them.
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_mtu(ssl, 1200);
    if (client)
      SSL_set_connect_state(ssl);
    else
      SSL_set_accept_state(ssl);
    return ssl;
  };
  SSL* c = make(a, true);
  SSL* s = make(b, false);
  // Empties one side's write BIO into the other's read BIO; BIO_read returns no positive count
  // once nothing is left.
  auto move = [](SSL* from, SSL* to) {
    char buf[4096];
    int n;
    while ((n = BIO_read(SSL_get_wbio(from), buf, sizeof buf)) > 0) BIO_write(SSL_get_rbio(to), buf, n);
  };
  bool done = false;
  // The client moves first because it sends the opening message. A call returns 1 only when that
  // side has finished, and again if repeated. Typically the server finishes in round 2 and the
  // client in round 3, where both return 1. The limit of 20 turns a stalled handshake into a
  // failure instead of an endless loop.
  for (int round = 0; round < 20 && !done; ++round) {
    const int rc = SSL_do_handshake(c);
    move(c, s);
    const int rs = SSL_do_handshake(s);
    move(s, c);
    done = rc == 1 && rs == 1;
  }
  unsigned char km[60];
  // Exporting runs only after a completed handshake, and its failure fails the whole run. 19 is
  // the label's length without the terminating zero.
  done = done && SSL_export_keying_material(c, km, sizeof km, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0) == 1;
  SSL_free(c);
  SSL_free(s);
  return done;
}

void BM_DtlsHandshake(benchmark::State& state) {
  // Made once before the loop, so generating certificates is not timed and both sides use the same
  // two.
  const auto ca = dtls::testing::new_certificate(), cb = dtls::testing::new_certificate();
  Rounds rounds;
  constexpr int kPerIteration = 10;
  for (auto _ : state) {
    const double o = seconds([&] {
      for (int i = 0; i < kPerIteration; ++i) {
        // Each end is configured with the other's fingerprint. Building and destroying the pair
        // falls inside the timing, as creating and freeing the SSL objects does for the reference.
        dtls::testing::Pair pair(dtls::testing::config_for(dtls::Role::client, ca, cb.fingerprint()),
                                 dtls::testing::config_for(dtls::Role::server, cb, ca.fingerprint()));
        if (!pair.handshake() || !pair.a().connected || !pair.b().connected) std::abort();
      }
    });
    rounds.add(o, seconds([&] {
      for (int i = 0; i < kPerIteration; ++i)
        if (!bare_openssl_handshake(ca, cb)) std::abort();
    }));
    state.SetIterationTime(o);
  }
  const double n = double(state.iterations()) * kPerIteration;
  state.counters["handshakes_per_s"] = n / rounds.ours_seconds();
  state.counters["bare_openssl_handshakes_per_s"] = n / rounds.reference_seconds();
  rounds.report(state, "ratio_vs_bare_openssl");
}
BENCHMARK(BM_DtlsHandshake)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs::srtp

BENCHMARK_MAIN();
