/*
 * Turns the RTO and the expiry counts into deadlines. Nothing here waits or calls back:
 * next_deadline gives the earliest time, and expire has to be asked for each timer. An expiry
 * leaves the timer stopped with its count raised, so the next start runs with the backoff for that
 * count, until stop resets it.
 */
#include "transport/sctp/timer.h"

#include <algorithm>

namespace qs::sctp {

const char* to_string(TimerId id) {
  switch (id) {
    case TimerId::T1Init: return "T1-init";
    case TimerId::T1Cookie: return "T1-cookie";
    case TimerId::T2Shutdown: return "T2-shutdown";
    case TimerId::T3Rtx: return "T3-rtx";
    case TimerId::Reconfig: return "Reconfig";
    case TimerId::Ack: return "Ack";
  }
  return "?";
}

uint64_t backoff_ms(uint64_t rto_ms, uint64_t n) {
  if (n > 30) return kRtoMaxMs;
  uint64_t factor = uint64_t(1) << n;
  // Dividing the cap avoids overflow in the product. For an RTO of 3000 and n = 5, 32 exceeds
  // 60000 / 3000 = 20, so the cap is returned.
  if (rto_ms != 0 && factor > kRtoMaxMs / rto_ms) return kRtoMaxMs;
  return std::min(rto_ms * factor, kRtoMaxMs);
}

uint64_t TimerTable::duration_ms(TimerId id, uint64_t rto_ms) const {
  uint64_t n = counts_[size_t(id)];
  switch (id) {
    case TimerId::Ack: return rto_ms;
    // Backoff stops at the larger of the RTO and 3 s: an RTO of 1000 gives 1000, 2000, then 3000
    // from there on.
    case TimerId::T3Rtx: return std::min(std::max(rto_ms, kRtoInitialMs), backoff_ms(rto_ms, n));
    default: return backoff_ms(rto_ms, n);
  }
}

void TimerTable::start(TimerId id, Instant now, uint64_t rto_ms) {
  deadlines_[size_t(id)] = now + std::chrono::milliseconds(duration_ms(id, rto_ms));
}

void TimerTable::restart_if_stale(TimerId id, Instant now, uint64_t rto_ms) {
  const auto& d = deadlines_[size_t(id)];
  if (d && *d >= now) return;
  start(id, now, rto_ms);
}

void TimerTable::stop(TimerId id) {
  deadlines_[size_t(id)].reset();
  counts_[size_t(id)] = 0;
}

void TimerTable::stop_all() {
  for (size_t i = 0; i < kTimerCount; ++i) stop(TimerId(i));
}

std::optional<Instant> TimerTable::next_deadline() const {
  std::optional<Instant> best;
  for (const auto& d : deadlines_) {
    if (d && (!best || *d < *best)) best = d;
  }
  return best;
}

std::optional<uint64_t> TimerTable::expire(TimerId id, Instant now) {
  auto& d = deadlines_[size_t(id)];
  if (!d || *d > now) return std::nullopt;
  d.reset();
  return ++counts_[size_t(id)];
}

}  // namespace qs::sctp
