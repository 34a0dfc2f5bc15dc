/*
 * Turns host-clock ticks into nanoseconds with the ratio the platform reports, which timebase()
 * asks for once and ticks_to_nanos() applies to each value.
 */
#include "host/capture/timebase.h"

#include "platform/screen_capture.h"

namespace qs::host::capture {

std::optional<Timebase> timebase() {
  static const std::optional<Timebase> tb = []() -> std::optional<Timebase> {
    const platform::HostTimebase t = platform::host_timebase();
    if (t.numerator == 0 || t.denominator == 0) return std::nullopt;
    return Timebase{t.numerator, t.denominator};
  }();
  return tb;
}

std::optional<std::uint64_t> ticks_to_nanos(std::uint64_t ticks) {
  const auto tb = timebase();
  if (!tb) return std::nullopt;
  // Multiplying before dividing keeps the fraction: at 125/3, 3 ticks give 125 ns, not 3 × 41 =
  // 123.
  const unsigned __int128 v = static_cast<unsigned __int128>(ticks) * tb->numerator / tb->denominator;
  if (v > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace qs::host::capture
