// The motion check: every pointer snapshot (`Motion`) the viewer sends passes
// through `accept_motion` before its move reaches the input thread. Snapshots
// of a later epoch wait as the pending one; stale and out-of-order ones are
// dropped; relative snapshots carry running totals, turned into deltas here.
// The session owns one `MotionState` behind a lock.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/input_channel.h"
#include "protocol/input.h"

namespace qs::host::input {

struct MotionState {
  std::optional<qs::input::Motion> last_accepted;
  std::optional<qs::input::Motion> pending;
  std::uint64_t current_epoch = 0;
  bool closed = false;
};

inline constexpr std::uint64_t kMaxMotionCounter = 9007199254740990ull;  // 2^53 - 2

// The checks of a snapshot on its own: counters in range, coordinates
// finite, relative totals below 1e12, absolute fractions within 0..1.
bool motion_in_limits(const qs::input::Motion& motion);

// Zero or one pointer event (`mm` or `mr`).
std::optional<protocol::InputMessage> accept_motion(MotionState& state, const qs::input::Motion& motion);

// After an input edge: the next epoch begins; a pending motion it has
// reached is checked again. Returns the event of that replay, if any.
std::optional<protocol::InputMessage> advance_epoch(MotionState& state);

}  // namespace qs::host::input
