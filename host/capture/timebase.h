// The host clock's timebase, read once per process: captured pictures carry
// their display time in host-clock ticks, which the capture turns into an age
// in nanoseconds.
#pragma once

#include <cstdint>
#include <optional>

namespace qs::host::capture {

struct Timebase {
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 1;
};
// Present only when the system answered with a non-zero numerator and
// denominator.
std::optional<Timebase> timebase();
// Host-clock ticks to nanoseconds: ticks × numerator ÷ denominator with a
// 128-bit product. Nothing when there is no timebase or the result does not fit.
std::optional<std::uint64_t> ticks_to_nanos(std::uint64_t ticks);

}  // namespace qs::host::capture
