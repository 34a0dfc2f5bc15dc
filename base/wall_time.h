// Wall-clock milliseconds since 1970-01-01 UTC, as files and answers carry them.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace qs {

// 0 when the clock reads earlier than 1970.
inline std::uint64_t wall_ms(const Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace qs
