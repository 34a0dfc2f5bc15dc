// The reference side of our SCTP and data-channel benchmarks: two usrsctp
// associations joined by a lossy in-memory wire, and the time they take to
// move a given amount of data. Benchmark use only.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "tests/transport/sctp/usrsctp_peer.h"
#include "transport/sctp/bytes.h"

namespace qs::sctp::bench {

using Clock = std::chrono::steady_clock;
using testing::UsrsctpMessage;
using testing::UsrsctpPeer;

// A lossy in-memory wire.
struct Wire {
  explicit Wire(double loss, uint64_t seed) : loss_(loss), rng_(seed) {}
  void push(Bytes d) {
    if (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return;
    q.push_back(std::move(d));
  }
  std::deque<Bytes> q;

 private:
  double loss_;
  std::mt19937_64 rng_;
};

class UsrsctpPair {
 public:
  UsrsctpPair(double loss, uint64_t seed, size_t send_buffer = 1 << 20)
      : to_b_(loss, seed),
        to_a_(loss, seed + 1),
        a_([this](const Bytes& d) { to_b_.push(d); }, uint32_t(send_buffer)),
        b_([this](const Bytes& d) { to_a_.push(d); }, uint32_t(send_buffer)) {
    last_ = Clock::now();
    a_.connect();
    b_.connect();
    while (!(a_.connected() && b_.connected())) step();
  }
  UsrsctpPeer& a() { return a_; }
  UsrsctpPeer& b() { return b_; }

  void step() {
    while (!to_b_.q.empty() || !to_a_.q.empty()) {
      while (!to_b_.q.empty()) {
        Bytes d = std::move(to_b_.q.front());
        to_b_.q.pop_front();
        b_.input(d);
      }
      while (!to_a_.q.empty()) {
        Bytes d = std::move(to_a_.q.front());
        to_a_.q.pop_front();
        a_.input(d);
      }
    }
    auto now = Clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
    if (ms > 0) {
      UsrsctpPeer::advance_timers(uint32_t(ms));
      last_ += std::chrono::milliseconds(ms);
    }
  }

 private:
  Wire to_b_, to_a_;
  UsrsctpPeer a_, b_;
  Clock::time_point last_;
};

// Seconds for one usrsctp association to move `total` bytes to the other in
// `message`-byte messages, through a 1 MiB send buffer.
inline double usrsctp_goodput_seconds(double loss, size_t total, size_t message) {
  UsrsctpPair p(loss, 42);
  size_t received = 0;
  p.b().on_message = [&](const UsrsctpMessage& m) { received += m.data.size(); };
  std::vector<uint8_t> chunk(message);
  size_t sent = 0;
  auto start = Clock::now();
  while (received < total) {
    while (sent < total && p.a().send(1, 53, chunk.data(), chunk.size())) sent += message;
    p.step();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One goodput benchmark: per iteration, `ours(loss, total, message)` and
// usrsctp move 16 MiB in 16 KiB messages at the loss given in per-mille by
// the benchmark's argument; reports both rates and their ratio.
template <class Ours>
void goodput_against_usrsctp(benchmark::State& state, Ours ours_seconds) {
  double loss = double(state.range(0)) / 1000.0;
  constexpr size_t kTotal = 16 << 20;
  constexpr size_t kMessage = 16 << 10;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    double once = ours_seconds(loss, kTotal, kMessage);
    ours += once;
    theirs += usrsctp_goodput_seconds(loss, kTotal, kMessage);
    state.SetIterationTime(once);
  }
  double n = double(state.iterations());
  state.counters["ours_MBps"] = double(kTotal) / (ours / n) / 1e6;
  state.counters["usrsctp_MBps"] = double(kTotal) / (theirs / n) / 1e6;
  state.counters["ratio_vs_usrsctp"] = theirs / ours;
}

}  // namespace qs::sctp::bench
