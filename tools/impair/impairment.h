// What a network path does to datagrams, for tests: random loss, burst loss
// (a two-state Gilbert-Elliott chain), a fixed delay with jitter, and a rate
// cap with a bounded queue. Sans-I/O and deterministic: the decisions come
// from a seeded generator in packet order, the times from the caller.
//
//   admit(now, bytes) -> drop, or the instant the datagram is delivered:
//     loss        dropped with `loss` probability (good state), or with
//                 `burst_loss` while the chain is in its bad state; the
//                 chain enters the bad state with `burst_enter` per packet
//                 and leaves it with `burst_leave`
//     rate cap    the datagram waits for the link (bytes x 8 / rate); when
//                 the wait would pass `queue_limit` it is dropped (tail drop)
//     delay       then `delay` plus a uniform draw from [0, jitter]; order
//                 is kept unless `reorder` is set
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace qs::impair {

struct Impairment {
  double loss = 0;         // 0..1, per packet in the good state
  double burst_enter = 0;  // 0..1, good -> bad per packet
  double burst_leave = 1;  // 0..1, bad -> good per packet
  double burst_loss = 1;   // 0..1, per packet in the bad state
  Duration delay{};
  Duration jitter{};
  bool reorder = false;
  std::uint32_t rate_kbps = 0;  // 0: no cap
  Duration queue_limit = std::chrono::milliseconds(200);

  // Nothing at all.
  bool clean() const;
};

struct ImpairmentStats {
  std::uint64_t admitted = 0;
  std::uint64_t lost = 0;          // random and burst loss
  std::uint64_t queue_dropped = 0;  // the rate cap's queue was full
};

// A small generator of our own (SplitMix64), so that a seed gives the same
// decisions everywhere.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, 1).
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

class ImpairmentModel {
 public:
  explicit ImpairmentModel(Impairment settings = {}, std::uint64_t seed = 1) : settings_(settings), random_(seed) {}

  // Changes the settings from now on (the generator and the link go on).
  void set(const Impairment& settings) { settings_ = settings; }
  const Impairment& settings() const { return settings_; }

  // The delivery instant of a datagram of `bytes` handed in at `now`, or
  // none when it is dropped.
  std::optional<Instant> admit(Instant now, std::size_t bytes);

  const ImpairmentStats& stats() const { return stats_; }
  bool in_burst() const { return bad_; }

 private:
  Impairment settings_;
  SeededRandom random_;
  ImpairmentStats stats_;
  bool bad_ = false;
  std::optional<Instant> link_free_;
  std::optional<Instant> last_delivery_;
};

}  // namespace qs::impair
