/*
 * Reads the monotonic clock in nanoseconds, so one tick is one nanosecond and the timebase is 1 to
 * 1.
 */
#include <time.h>

#include "platform/screen_capture.h"

namespace qs::platform {

std::uint64_t monotonic_ticks() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

HostTimebase host_timebase() { return HostTimebase{1, 1}; }

}  // namespace qs::platform
