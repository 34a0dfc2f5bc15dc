// A wall clock anchored to the monotonic clock, for the NTP timestamps of
// RTCP sender reports: the wall-clock time of a later monotonic instant is
// the anchor's wall-clock time plus the monotonic time passed since.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace qs::time {

class SystemInstant {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `wall_secs` and `wall_nanos`: the wall-clock time at `instant` as the
  // time since the Unix epoch (nanoseconds of a second or more carry over).
  SystemInstant(Instant instant, std::uint64_t wall_secs, std::uint32_t wall_nanos);
  // The wall-clock time before the epoch counts as the epoch itself.
  SystemInstant(Instant instant, std::chrono::system_clock::time_point wall);

  // Both clocks of `clock`, read now.
  static SystemInstant now(const Clock& clock = real_clock());

  Instant instant() const { return instant_; }
  std::uint64_t wall_secs() const { return wall_secs_; }
  std::uint32_t wall_nanos() const { return wall_nanos_; }

  // The NTP timestamp of `instant`: seconds since 1900-01-01 (modulo 2^32) in
  // the high 32 bits, the fraction of a second in units of 2^-32 s (rounded
  // down) in the low 32 bits. An instant before the anchor gives the
  // anchor's own time.
  std::uint64_t ntp(Instant instant) const;

 private:
  Instant instant_;
  std::uint64_t wall_secs_;
  std::uint32_t wall_nanos_;
};

}  // namespace qs::time
