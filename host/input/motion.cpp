/*
 * Checks pointer snapshots against the state of the current epoch and turns accepted ones into
 * events. accept_motion emits at once or parks a snapshot of a later epoch; advance_epoch opens
 * the next epoch and feeds the parked one back through accept_motion. last_accepted is the base
 * for both ordering and deltas.
 */
#include "host/input/motion.h"

#include <cmath>

namespace qs::host::input {

bool motion_in_limits(const qs::input::Motion& m) {
  if (m.epoch > kMaxMotionCounter || m.seq < 1 || m.seq > kMaxMotionCounter) return false;
  if (!std::isfinite(m.x) || !std::isfinite(m.y)) return false;
  if (m.mode == qs::input::PointerMode::Relative) return std::fabs(m.x) < 1e12 && std::fabs(m.y) < 1e12;
  return m.x >= 0 && m.x <= 1 && m.y >= 0 && m.y <= 1;
}

std::optional<protocol::InputMessage> accept_motion(MotionState& st, const qs::input::Motion& m) {
  if (st.closed || !motion_in_limits(m)) return std::nullopt;
  if (m.epoch < st.current_epoch) return std::nullopt;
  if (m.epoch > st.current_epoch) {
    const auto& p = st.pending;
    // One slot keeps the newest by epoch, then seq; the loser is dropped.
    if (!p || m.epoch > p->epoch || (m.epoch == p->epoch && m.seq > p->seq)) st.pending = m;
    return std::nullopt;
  }
  const auto& last = st.last_accepted;
  const bool continues = last && last->epoch == m.epoch;
  if (continues && (last->mode != m.mode || m.seq <= last->seq)) return std::nullopt;
  // The message is made whole in one expression (not assigned into an empty
  // optional), which also spares GCC 12's optimiser its false
  // maybe-uninitialized reports on the message's other alternatives.
  protocol::InputMessage event = [&]() -> protocol::InputMessage {
    if (m.mode != qs::input::PointerMode::Relative) return protocol::InputMessage::MouseMove{m.x, m.y};
    // Totals of 10 then 14 give a delta of 4; an epoch's first snapshot gives its whole total.
    if (continues) return protocol::InputMessage::MouseRelative{m.x - last->x, m.y - last->y};
    return protocol::InputMessage::MouseRelative{m.x, m.y};
  }();
  st.last_accepted = m;
  return event;
}

std::optional<protocol::InputMessage> advance_epoch(MotionState& st) {
  // The cap is one past the largest epoch a snapshot may carry.
  if (st.current_epoch < kMaxMotionCounter + 1) ++st.current_epoch;
  st.last_accepted.reset();
  if (st.pending && st.pending->epoch <= st.current_epoch) {
    qs::input::Motion m = *st.pending;
    st.pending.reset();
    return accept_motion(st, m);
  }
  return std::nullopt;
}

}  // namespace qs::host::input
