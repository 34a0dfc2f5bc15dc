/*
 * Turns instants of the monotonic clock into 64-bit NTP timestamps. The constructors store one
 * instant with its wall-clock time, and ntp adds the time elapsed since. The pair is not read
 * again from the clocks, so a later step of the wall clock does not show in the timestamps.
 */
#include "transport/system_instant.h"

namespace qs::time {

namespace {
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 1900-01-01 (the NTP era) to 1970-01-01 (the Unix epoch).
constexpr std::uint64_t kNtpEpochOffset = 2'208'988'800;
}  // namespace

SystemInstant::SystemInstant(Instant instant, std::uint64_t wall_secs, std::uint32_t wall_nanos)
    : instant_(instant),
      wall_secs_(wall_secs + wall_nanos / kNanosPerSecond),
      wall_nanos_(static_cast<std::uint32_t>(wall_nanos % kNanosPerSecond)) {}

SystemInstant::SystemInstant(Instant instant, std::chrono::system_clock::time_point wall)
    : instant_(instant), wall_secs_(0), wall_nanos_(0) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  if (since > 0) {
    const auto ns = static_cast<std::uint64_t>(since);
    wall_secs_ = ns / kNanosPerSecond;
    wall_nanos_ = static_cast<std::uint32_t>(ns % kNanosPerSecond);
  }
}

SystemInstant SystemInstant::now(const Clock& clock) {
  const Instant mono = clock.now();
  return SystemInstant(mono, clock.wall_now());
}

std::uint64_t SystemInstant::ntp(Instant instant) const {
  std::uint64_t elapsed = 0;
  if (instant > instant_) {
    elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(instant - instant_).count());
  }
  // Wall-clock time of `instant`, as seconds and nanoseconds.
  std::uint64_t secs = wall_secs_ + elapsed / kNanosPerSecond;
  std::uint64_t nanos = wall_nanos_ + elapsed % kNanosPerSecond;
  secs += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // As one count of nanoseconds (unsigned 64-bit), then split again.
  const std::uint64_t total = secs * kNanosPerSecond + nanos;
  const std::uint64_t s = total / kNanosPerSecond;
  const std::uint64_t f = total - s * kNanosPerSecond;
  // The mask makes the seconds wrap: Unix second 2'085'978'496 plus the offset is 2^32 and gives
  // 0.
  const std::uint64_t high = (s + kNtpEpochOffset) & 0xFFFF'FFFFu;
  // Shifting before dividing keeps the precision, and `f` below 10^9 needs 30 bits, so the shifted
  // value fits. Half a second, 500'000'000, gives 0x80000000.
  const std::uint64_t low = (f << 32) / kNanosPerSecond;
  return (high << 32) | low;
}

}  // namespace qs::time
