/*
 * Turns controller reports into passthrough commands and decides per slot when a controller is
 * driven, parked or removed. Reports enter through `handle_gp`, which settles the kind before
 * `take_over` converts and sends the state; `expire_parked` handles the passing of time. The
 * slots' `last_sent`, `last_state_time` and `parked_until` carry the state between these calls.
 * Commands leave through the handle's one sender, which `start_passthrough` creates together with
 * its thread.
 */
#include "host/gamepad/handover.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/log.h"
#include "base/truncate.h"

namespace qs::host::gamepad {

namespace {

constexpr std::string_view kTarget = "quillstone_host::gamepad";

// Buttons by the viewer's standard-mapping index; 6 and 7 are the triggers.
constexpr std::array<std::uint16_t, 17> kButtonBits = {
    button::kA,         button::kB,         button::kX,     button::kY,     button::kLeftShoulder,
    button::kRightShoulder, 0,              0,              button::kBack,  button::kStart,
    button::kLeftStick, button::kRightStick, button::kUp,   button::kDown,  button::kLeft,
    button::kRight,     button::kHome};

// Values missing from a short report read as zero, so callers may index past the end.
float value_at(std::span<const float> values, std::size_t i) { return i < values.size() ? values[i] : 0.0f; }

// NaN is caught first because clamp would pass it through. The fraction is cut off: 0.5 gives
// 127.5 and so 127.
std::uint8_t trigger(float v) {
  if (std::isnan(v)) return 0;
  return trunc_saturating<std::uint8_t>(std::clamp(double{v}, 0.0, 1.0) * 255.0);
}

// The sign of `scale` sets the direction: -1.0 with -32767 gives 32767. Clamping first keeps
// results within ±32767, so -32768 does not occur.
std::int16_t stick(float v, double scale) {
  if (std::isnan(v)) return 0;
  return trunc_saturating<std::int16_t>(std::clamp(double{v}, -1.0, 1.0) * scale);
}

}  // namespace

// Detaches instead of waiting, since destroying a joinable std::thread ends the process.
GamepadHandle::~GamepadHandle() {
  sender.reset();
  if (thread.joinable()) thread.detach();
}

// The channel must be closed before the join, because the thread ends only once its commands can
// no longer come.
void GamepadHandle::release() {
  sender.reset();
  if (thread.joinable()) thread.join();
}

void start_passthrough(GamepadHandle& handle, PadCommand command) {
  if (!handle.sender) {
    auto [tx, rx] = make_command_channel<PadCommand>(kUnbounded);
    Clock& clock = *handle.clock;
    PadConnector connector = handle.connector;
    // The default connector refers to the handle's clock, which must therefore outlive the thread.
    if (!connector) connector = [&clock] { return connect(clock); };
    auto state = make_state(clock, std::move(connector), handle.observer);
    try {
      std::thread t([state = std::move(state), rx = std::move(rx)]() mutable {
        pthread_setname_np(pthread_self(), "gamepads");
        passthrough_thread(std::move(state), std::move(rx));
      });
      // Assigning over a joinable std::thread would terminate the process; an earlier thread can
      // still be here when only the sender was reset.
      if (handle.thread.joinable()) handle.thread.detach();
      handle.thread = std::move(t);
    } catch (const std::system_error& e) {
      QS_WARN(kTarget, "gamepad passthrough unavailable: {}", e.what());
      return;
    }
    // Stored only once the thread exists, so after a failed start the handle still has no sender
    // and the next command tries again.
    handle.sender.emplace(std::move(tx));
  }
  (void)handle.sender->try_send(std::move(command));
}

void send_if_running(GamepadHandle& handle, PadCommand command) {
  if (handle.sender) (void)handle.sender->try_send(std::move(command));
}

PadState state_from_values(std::span<const float> b, std::span<const float> a) {
  PadState s;
  for (std::size_t i = 0; i < kButtonBits.size(); ++i) {
    // The triggers have no bit and are skipped here; they are read as analogue values below.
    // Exactly 0.5 is not pressed.
    if (kButtonBits[i] != 0 && value_at(b, i) > 0.5f) s.buttons |= kButtonBits[i];
  }
  s.lt = trigger(value_at(b, 6));
  s.rt = trigger(value_at(b, 7));
  s.lx = stick(value_at(a, 0), 32767.0);
  s.ly = stick(value_at(a, 1), -32767.0);
  s.rx = stick(value_at(a, 2), 32767.0);
  s.ry = stick(value_at(a, 3), -32767.0);
  return s;
}

PadKind kind_from_text(const std::optional<std::string>& k) {
  return k && *k == "ps" ? PadKind::PlayStation : PadKind::Xbox;
}

void switch_kind(GamepadHandle& handle, std::size_t slot, PadKind kind) {
  if (slot >= kSlots || handle.kinds[slot] == kind) return;
  handle.kinds[slot] = kind;
  // With no last state, `take_over` cannot treat the next report as unchanged, so the replacement
  // controller gets its state even if nothing moved.
  handle.slots[slot].last_sent.reset();
  start_passthrough(handle, pad_command::Kind{static_cast<std::uint8_t>(slot), kind});
}

void handle_gp(GamepadHandle& handle, std::size_t slot, std::span<const float> buttons, std::span<const float> axes,
               const std::optional<std::string>& kind) {
  if (buttons.size() > kMaxButtonValues || axes.size() > kMaxAxisValues) return;
  if (kind && kind->size() > kMaxKindBytes) return;
  // An empty report must not reach the kind check: without a kind it would count as Xbox, and a
  // switch would clear `last_sent`, without which `park` does nothing.
  if ((!buttons.empty() || !axes.empty()) && slot < kSlots) switch_kind(handle, slot, kind_from_text(kind));
  take_over(handle, slot, buttons, axes);
}

void take_over(GamepadHandle& handle, std::size_t slot, std::span<const float> buttons,
               std::span<const float> axes) {
  if (slot >= kSlots) return;
  const Instant now = handle.clock->now();
  if (buttons.empty() && axes.empty()) return park(handle, slot, now, "disconnected on the viewer");
  HandoverSlot& h = handle.slots[slot];
  // Refreshed even for an unchanged state, so a controller held still but reported regularly does
  // not go quiet.
  const auto previous = std::exchange(h.last_state_time, now);
  if (h.parked_until) {
    h.parked_until.reset();
    QS_INFO(kTarget, "controller {} taken over by this session", slot + 1);
  }
  const PadState state = state_from_values(buttons, axes);
  // `previous` is empty after parking, so a returning viewer's first state is sent even when it
  // equals the neutral one.
  if (previous && h.last_sent && *h.last_sent == state) return;
  h.last_sent = state;
  start_passthrough(handle, pad_command::State{static_cast<std::uint8_t>(slot), state});
}

void park(GamepadHandle& handle, std::size_t slot, Instant now, std::string_view reason) {
  if (slot >= kSlots) return;
  HandoverSlot& h = handle.slots[slot];
  h.last_state_time.reset();
  // A slot that sent nothing has no controller to hold, and one already parked keeps its first
  // deadline.
  if (!h.last_sent || h.parked_until) return;
  h.last_sent = PadState{};
  h.parked_until = now + kParkTime;
  QS_INFO(kTarget, "controller {} at rest for {} s for whoever takes it over ({})", slot + 1, kParkTime.count(),
          reason);
  start_passthrough(handle, pad_command::Neutral{static_cast<std::uint8_t>(slot)});
}

void expire_parked(GamepadHandle& handle, Instant now) {
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    HandoverSlot& h = handle.slots[slot];
    if (h.parked_until && now >= *h.parked_until) {
      // Read before the reset below wipes it.
      const bool sent = h.last_sent.has_value();
      h = HandoverSlot{};
      // Parked at 10 s, a slot is removed by the first call at 130 s or later.
      if (sent) start_passthrough(handle, pad_command::Remove{static_cast<std::uint8_t>(slot), "no session took it over"});
    } else if (h.last_state_time && now > *h.last_state_time && now - *h.last_state_time > kQuietLimit) {
      park(handle, slot, now, "no longer reported by the viewer");
    }
  }
}

bool expiry_wanted(const GamepadHandle& handle) {
  return std::any_of(handle.slots.begin(), handle.slots.end(),
                     [](const HandoverSlot& h) { return h.last_state_time || h.parked_until; });
}

void neutral_all(GamepadHandle& handle) {
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    auto& h = handle.slots[slot];
    if (!h.last_sent) continue;
    // Recording the neutral state makes a button still held count as a change, so the next report
    // presses it again.
    h.last_sent = PadState{};
    start_passthrough(handle, pad_command::Neutral{static_cast<std::uint8_t>(slot)});
  }
}

void shutdown(GamepadHandle& handle) {
  handle.slots = {};
  // Does not start a thread merely to tell it to release nothing.
  send_if_running(handle, pad_command::ReleaseAll{});
}

}  // namespace qs::host::gamepad
