// What our SCTP and data-channel benchmarks share: a lossy in-memory wire,
// the reference (two usrsctp associations joined by such wires), and the
// goodput comparison run over many loss seeds. Benchmark use only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/rounds.h"
#include "tests/transport/sctp/usrsctp_peer.h"
#include "transport/sctp/bytes.h"

namespace qs::sctp::bench {

using Clock = std::chrono::steady_clock;
using testing::UsrsctpMessage;
using testing::UsrsctpPeer;

// What our senders keep queued at most; usrsctp's send buffer holds more,
// its receive buffer as much.
inline constexpr uint64_t kSendBuffer = 1 << 20;

// How a wire loses datagrams: `loss` of them on average; with `burst` set,
// in bursts of that mean length (a two-state Gilbert-Elliott channel: every
// datagram is lost in the bad state, none in the good one; the bad state
// lasts `burst` datagrams on average and is entered so that `loss` of the
// time is spent in it), else each one independently.
struct LossModel {
  LossModel(double l = 0, double b = 0) : loss(l), burst(b) {}  // NOLINT: a plain loss rate converts
  double loss;
  double burst;
};

// A lossy in-memory wire, its losses drawn from its own generator.
struct Wire {
  Wire(LossModel model, uint64_t seed) : model_(model), rng_(seed) {
    if (model.burst >= 1 && model.loss > 0 && model.loss < 1) {
      leave_bad_ = 1.0 / model.burst;
      enter_bad_ = model.loss / (1 - model.loss) * leave_bad_;
    }
  }
  void push(Bytes d) {
    if (lost()) return;
    q_.push_back(std::move(d));
  }
  // The oldest datagram on the wire.
  std::optional<Bytes> take() {
    if (q_.empty()) return std::nullopt;
    Bytes d = std::move(q_.front());
    q_.pop_front();
    return d;
  }
  bool empty() const { return q_.empty(); }

 private:
  bool lost() {
    if (model_.loss <= 0) return false;
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (leave_bad_ == 0) return u < model_.loss;
    bad_ = bad_ ? u >= leave_bad_ : u < enter_bad_;
    return bad_;
  }

  std::deque<Bytes> q_;
  LossModel model_;
  double enter_bad_ = 0, leave_bad_ = 0;
  bool bad_ = false;
  std::mt19937_64 rng_;
};

class UsrsctpPair {
 public:
  UsrsctpPair(LossModel loss, uint64_t seed)
      : to_b_(loss, seed),
        to_a_(loss, seed + 1),
        a_([this](const Bytes& d) { to_b_.push(d); }),
        b_([this](const Bytes& d) { to_a_.push(d); }) {
    last_ = Clock::now();
    a_.connect();
    b_.connect();
    while (!(a_.connected() && b_.connected())) step();
  }
  UsrsctpPeer& a() { return a_; }
  UsrsctpPeer& b() { return b_; }

  // Delivers what is on the wires (usrsctp answers inline), then lets its
  // timers see the time that passed.
  void step() {
    while (!to_b_.empty() || !to_a_.empty()) {
      while (auto d = to_b_.take()) b_.input(*d);
      while (auto d = to_a_.take()) a_.input(*d);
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

// One goodput run: `total` bytes in `message`-byte messages over wires that
// lose datagrams as `loss` says, drawn from `seed`.
struct GoodputRun {
  LossModel loss;
  uint64_t seed = 0;
  size_t total = 0;
  size_t message = 0;
  Clock::time_point give_up;  // a run still going then has stalled
  // When set, gets the longest time in seconds in which no byte arrived.
  double* longest_gap = nullptr;
};

// Times one transfer: `send()` queues one message and says whether it was
// taken (false while the sender's buffer is full), `step()` moves the wires
// and timers on and returns the bytes that arrived. Seconds taken, or
// nothing when the run stalled.
template <class Send, class Step>
std::optional<double> timed_transfer(const GoodputRun& run, Send send, Step step) {
  size_t sent = 0, received = 0;
  const auto start = Clock::now();
  auto last_arrival = start;
  Clock::duration longest{};
  auto note_gap = [&] {
    if (run.longest_gap != nullptr) *run.longest_gap = std::chrono::duration<double>(longest).count();
  };
  while (received < run.total) {
    const auto now = Clock::now();
    longest = std::max(longest, now - last_arrival);
    if (now >= run.give_up) {
      note_gap();
      return std::nullopt;
    }
    while (sent < run.total && send()) sent += run.message;
    if (const size_t arrived = step(); arrived > 0) {
      received += arrived;
      last_arrival = Clock::now();
    }
  }
  longest = std::max(longest, Clock::now() - last_arrival);
  note_gap();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::optional<double> usrsctp_goodput_seconds(const GoodputRun& run) {
  UsrsctpPair p(run.loss, run.seed);
  size_t arrived = 0;
  p.b().on_message = [&](const UsrsctpMessage& m) { arrived += m.data.size(); };
  std::vector<uint8_t> chunk(run.message);
  return timed_transfer(
      run, [&] { return p.a().send(1, 53, chunk.data(), chunk.size()); },
      [&] {
        p.step();
        return std::exchange(arrived, 0);
      });
}

// How many loss seeds each goodput figure is measured over (QS_BENCH_SEEDS,
// 40 unless set).
inline int seed_count() {
  const char* text = std::getenv("QS_BENCH_SEEDS");
  int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 40;
}

// The first loss seed (QS_BENCH_FIRST_SEED, 42 unless set): one seed's run
// can be measured again alone.
inline uint64_t first_seed() {
  const char* text = std::getenv("QS_BENCH_FIRST_SEED");
  long long n = text != nullptr ? std::atoll(text) : 0;
  return n > 0 ? uint64_t(n) : 42;
}

// What one goodput benchmark measures: the losses, and whether usrsctp runs
// with its CRC-32C offload (it then neither writes nor checks the checksum;
// ours always does both).
struct GoodputSetting {
  LossModel loss;
  bool usrsctp_crc_offload = false;
};

// One goodput benchmark: for each loss seed, `ours(run)` and usrsctp move
// 16 MiB in 16 KiB messages over wires with the same losses, back to back,
// with the losses and usrsctp set up as `setting` says. Reports the spread of both rates and of the per-seed
// ratio ours / usrsctp (above 1: ours is faster), the seed of the worst
// ratio, both sides' total and slowest run over all seeds with the ratio of
// the totals, the median time of a run, the runs that stalled (no progress
// within a minute; a stalled run of ours counts as ratio 0), and the runs in
// which nothing arrived for longer than the shortest RTO (1 s) with the
// longest such wait. With QS_BENCH_PER_SEED=1 every seed's figures are
// printed too.
template <class Ours>
void goodput_against_usrsctp(benchmark::State& state, Ours ours_seconds, const GoodputSetting& setting) {
  constexpr size_t kTotal = 16 << 20;
  constexpr size_t kMessage = 16 << 10;
  constexpr auto kGiveUp = std::chrono::seconds(60);
  const uint64_t kFirstSeed = first_seed();
  const bool per_seed = std::getenv("QS_BENCH_PER_SEED") != nullptr;
  UsrsctpPeer::set_crc32c_offload(setting.usrsctp_crc_offload);
  constexpr double kRtoMinSeconds = 1.0;
  std::vector<double> ours_rates, usrsctp_rates, ratios, ours_times, usrsctp_times;
  double ours_longest_gap = 0, usrsctp_longest_gap = 0;
  int ours_waits_over_rto = 0, usrsctp_waits_over_rto = 0;
  double ours_total = 0, usrsctp_total = 0, ours_slowest = 0, usrsctp_slowest = 0;
  int ours_stalls = 0, usrsctp_stalls = 0;
  uint64_t worst_seed = 0;
  double worst_ratio = 0;
  // One short untimed run each first, so that no seed pays for first-use
  // costs (allocations, usrsctp's start); it counts in no figure.
  GoodputRun warm_up{0, 0, 1 << 20, kMessage, Clock::now() + kGiveUp};
  (void)ours_seconds(warm_up);
  (void)usrsctp_goodput_seconds(warm_up);
  for (auto _ : state) {
    double ours_time = 0;
    for (uint64_t seed = kFirstSeed; seed < kFirstSeed + uint64_t(seed_count()); ++seed) {
      double ours_gap = 0, usrsctp_gap = 0;
      GoodputRun run{setting.loss, seed, kTotal, kMessage, Clock::now() + kGiveUp, &ours_gap};
      std::optional<double> ours = ours_seconds(run);
      run.give_up = Clock::now() + kGiveUp;
      run.longest_gap = &usrsctp_gap;
      std::optional<double> theirs = usrsctp_goodput_seconds(run);
      ours_time += ours.value_or(0);
      ours_longest_gap = std::max(ours_longest_gap, ours_gap);
      usrsctp_longest_gap = std::max(usrsctp_longest_gap, usrsctp_gap);
      ours_waits_over_rto += ours_gap > kRtoMinSeconds ? 1 : 0;
      usrsctp_waits_over_rto += usrsctp_gap > kRtoMinSeconds ? 1 : 0;
      if (ours) ours_times.push_back(*ours);
      if (theirs) usrsctp_times.push_back(*theirs);
      if (ours) {
        ours_rates.push_back(double(kTotal) / *ours / 1e6);
        ours_total += *ours;
        ours_slowest = std::max(ours_slowest, *ours);
      }
      if (theirs) {
        usrsctp_rates.push_back(double(kTotal) / *theirs / 1e6);
        usrsctp_total += *theirs;
        usrsctp_slowest = std::max(usrsctp_slowest, *theirs);
      }
      ours_stalls += ours ? 0 : 1;
      usrsctp_stalls += theirs ? 0 : 1;
      if (theirs) {
        double ratio = ours ? *theirs / *ours : 0;
        if (ratios.empty() || ratio < worst_ratio) {
          worst_ratio = ratio;
          worst_seed = seed;
        }
        ratios.push_back(ratio);
      }
      if (per_seed) {
        std::fprintf(stderr,
                     "loss %.1f%% burst %.0f seed %llu: ours %s s (longest wait %.3f s), usrsctp %s s (longest wait "
                     "%.3f s)\n",
                     setting.loss.loss * 100, setting.loss.burst, static_cast<unsigned long long>(seed),
                     ours ? std::to_string(*ours).c_str() : "stalled", ours_gap,
                     theirs ? std::to_string(*theirs).c_str() : "stalled", usrsctp_gap);
      }
    }
    state.SetIterationTime(ours_time);
  }
  UsrsctpPeer::set_crc32c_offload(false);
  state.counters["seeds"] = double(seed_count());
  qs::bench::report_spread(state, "ours_MBps", ours_rates);
  qs::bench::report_spread(state, "usrsctp_MBps", usrsctp_rates);
  // ratio_vs_usrsctp_min is the worst seed for ours, `worst_seed` its seed.
  qs::bench::report_spread(state, "ratio_vs_usrsctp", ratios);
  state.counters["worst_seed"] = double(worst_seed);
  // Over all seeds (stalled runs left out of both sums' sides).
  state.counters["ours_total_s"] = ours_total;
  state.counters["usrsctp_total_s"] = usrsctp_total;
  state.counters["total_ratio_vs_usrsctp"] = ours_total > 0 ? usrsctp_total / ours_total : 0;
  state.counters["ours_slowest_s"] = ours_slowest;
  state.counters["usrsctp_slowest_s"] = usrsctp_slowest;
  state.counters["ours_stalls"] = ours_stalls;
  state.counters["usrsctp_stalls"] = usrsctp_stalls;
  state.counters["ours_median_s"] = qs::bench::percentile(ours_times, 0.5);
  state.counters["usrsctp_median_s"] = qs::bench::percentile(usrsctp_times, 0.5);
  state.counters["ours_waits_over_rto"] = ours_waits_over_rto;
  state.counters["usrsctp_waits_over_rto"] = usrsctp_waits_over_rto;
  state.counters["ours_longest_wait_s"] = ours_longest_gap;
  state.counters["usrsctp_longest_wait_s"] = usrsctp_longest_gap;
}

}  // namespace qs::sctp::bench
