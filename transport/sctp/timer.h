// The association's six timers as absolute deadlines, with their expiry
// counts and retransmission limits, and the rules that turn the RTO and a
// count into a duration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "transport/sctp/chunk.h"

namespace qs::sctp {

// In table order, which is also the order of expiry processing.
enum class TimerId : uint8_t { T1Init = 0, T1Cookie = 1, T2Shutdown = 2, T3Rtx = 3, Reconfig = 4, Ack = 5 };
inline constexpr size_t kTimerCount = 6;
const char* to_string(TimerId id);

inline constexpr uint64_t kRtoInitialMs = 3000;
inline constexpr uint64_t kRtoMinMs = 1000;
inline constexpr uint64_t kRtoMaxMs = 60000;
inline constexpr uint64_t kAckIntervalMs = 200;
// Loss probes: what a probe timeout adds at least to the smoothed RTT.
inline constexpr uint64_t kLossProbeMinMs = 10;

// min(rto × 2^n, 60 s); 60 s for n above 30.
uint64_t backoff_ms(uint64_t rto_ms, uint64_t n);

class TimerTable {
 public:
  explicit TimerTable(std::array<uint64_t, kTimerCount> limits) : limits_(limits) {}

  // Deadline = now + the timer's duration rule; the count is kept.
  void start(TimerId id, Instant now, uint64_t rto_ms);
  // Starts the timer unless it runs with a deadline not earlier than now.
  void restart_if_stale(TimerId id, Instant now, uint64_t rto_ms);
  // Sets the deadline directly; the count is kept.
  void set_deadline(TimerId id, Instant deadline) { deadlines_[size_t(id)] = deadline; }
  // Clears the deadline and the count.
  void stop(TimerId id);
  void stop_all();

  bool is_running(TimerId id) const { return deadlines_[size_t(id)].has_value(); }
  std::optional<Instant> deadline(TimerId id) const { return deadlines_[size_t(id)]; }
  uint64_t count(TimerId id) const { return counts_[size_t(id)]; }
  uint64_t limit(TimerId id) const { return limits_[size_t(id)]; }
  // The earliest deadline, if any timer runs.
  std::optional<Instant> next_deadline() const;

  // If the timer is due at `now`: clears its deadline, counts the expiry and
  // returns the new count.
  std::optional<uint64_t> expire(TimerId id, Instant now);

  // The duration of the timer's next run for its current count.
  uint64_t duration_ms(TimerId id, uint64_t rto_ms) const;

 private:
  std::array<std::optional<Instant>, kTimerCount> deadlines_{};
  std::array<uint64_t, kTimerCount> counts_{};
  std::array<uint64_t, kTimerCount> limits_;
};

}  // namespace qs::sctp
