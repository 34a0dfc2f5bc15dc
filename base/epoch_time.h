// Calendar time as files, answers and records carry it: whole milliseconds
// or seconds since 1970-01-01 UTC, 0 for a reading earlier than that.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace qs {

inline std::uint64_t epoch_ms(WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

inline std::uint64_t epoch_seconds(WallTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The clock's calendar time now.
inline std::uint64_t wall_ms(const Clock& clock) { return epoch_ms(clock.wall_now()); }
inline std::uint64_t wall_seconds(const Clock& clock) { return epoch_seconds(clock.wall_now()); }

}  // namespace qs
