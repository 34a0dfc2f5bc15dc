#include "host/cli/once.h"

namespace qs::capture {

std::optional<Timebase> timebase() {
  // The capture stand-in stamps pictures with the monotonic clock in
  // nanoseconds, so one tick is one nanosecond.
  static const std::optional<Timebase> tb = Timebase{1, 1};
  return tb;
}

std::optional<std::uint64_t> ticks_to_nanos(std::uint64_t ticks) {
  const auto tb = timebase();
  if (!tb || tb->numerator == 0 || tb->denominator == 0) return std::nullopt;
  const unsigned __int128 v = static_cast<unsigned __int128>(ticks) * tb->numerator / tb->denominator;
  if (v > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace qs::capture
