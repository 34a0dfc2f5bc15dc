// Held signals: offers and candidates that arrive before their session's
// hello was admitted, kept for at most 10 s and at most 128 at a time.
#include <algorithm>

#include "host/agent/agent.h"

namespace qs::host::agent {

void hold_signal(std::vector<HeldSignal>& held, Instant now, protocol::SignalMessage message) {
  // An entry stamped after `now` has no age yet and stays.
  std::erase_if(held, [now](const HeldSignal& h) { return h.received <= now && now - h.received >= kHeldFor; });
  if (held.size() >= kMaxHeld) return;
  held.push_back(HeldSignal{now, std::move(message)});
}

std::vector<protocol::SignalMessage> take_held(std::vector<HeldSignal>& held, std::string_view session_id) {
  std::vector<protocol::SignalMessage> taken;
  std::vector<HeldSignal> kept;
  kept.reserve(held.size());
  for (auto& h : held) {
    if (h.message.session_id() == session_id)
      taken.push_back(std::move(h.message));
    else
      kept.push_back(std::move(h));
  }
  held = std::move(kept);
  return taken;
}

}  // namespace qs::host::agent
