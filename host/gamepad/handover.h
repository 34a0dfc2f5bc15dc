// The caller's side of the controller passthrough and the hand-over of
// controllers between sessions.
//
// The viewer sends each controller's whole state as a `gp` input message;
// `take_over` turns it into a `PadState` and hands it to the passthrough
// thread, starting the thread on first use. A controller whose viewer goes
// quiet (more than 4 s), reports it gone, or ends the session is not
// unplugged at once: it is parked, held plugged in with a neutral state for
// 120 s, so that a viewer that reconnects takes it over without the host's
// applications seeing a controller vanish and reappear. A parked controller
// nobody takes over is removed.
//
//   idle ──state──▶ active ──quiet / gone / session ended──▶ parked
//                     ▲                                        │
//                     └────────────── state ◀──────────────────┤
//                                                 120 s        ▼
//                                                  removed ──▶ idle
//
// All of it belongs to the thread that owns the `GamepadHandle` (the input
// thread under `run`, or the `controller-check` command); nothing is locked.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "host/gamepad/passthrough.h"

namespace qs::host::gamepad {

inline constexpr auto kParkTime = std::chrono::seconds(120);
inline constexpr auto kQuietLimit = std::chrono::seconds(4);
inline constexpr std::size_t kMaxButtonValues = 32;
inline constexpr std::size_t kMaxAxisValues = 16;
inline constexpr std::size_t kMaxKindBytes = 8;

struct HandoverSlot {
  // The last `gp` message with content for the slot.
  std::optional<Instant> last_state_time;
  // When a parked controller is removed.
  std::optional<Instant> parked_until;
  // The state last handed to the passthrough (absent: none, or forgotten).
  std::optional<PadState> last_sent;
};

class GamepadHandle {
 public:
  GamepadHandle() = default;
  GamepadHandle(GamepadHandle&&) = default;
  GamepadHandle& operator=(GamepadHandle&&) = default;
  // Closes the command channel; the thread then unplugs its controllers and
  // ends on its own.
  ~GamepadHandle();

  // Closes the channel and waits for the thread to finish its unplugging.
  void release();

  // The sending side, once the thread was started (tests may set it to a
  // channel of their own instead of a thread).
  std::optional<CommandSender<PadCommand>> sender;
  PadObserver observer;
  std::array<HandoverSlot, kSlots> slots{};
  std::array<PadKind, kSlots> kinds{};

  // What a started thread uses: its clock, how it opens the socket (null:
  // `QUILLSTONE_PADS` through `connect`).
  Clock* clock = &real_clock();
  PadConnector connector;

  std::thread thread;
};

// Sends the command, first starting the thread "gamepads" when the handle
// has no sender. If the thread cannot be started the command is dropped and
// the next call tries again.
void start_passthrough(GamepadHandle& handle, PadCommand command);
// Sends on an existing sender only (never starts the thread).
void send_if_running(GamepadHandle& handle, PadCommand command);

// The viewer's values as a `PadState`: standard gamepad button order, a
// button pressed above 0.5, triggers 0..1 to 0..255, sticks -1..1 to
// ±32767 with y negated; NaN counts as released or centred.
PadState state_from_values(std::span<const float> buttons, std::span<const float> axes);

// The kind the viewer reports for a slot: "ps" is PlayStation style,
// anything else Xbox style.
PadKind kind_from_text(const std::optional<std::string>& k);

// On a change of the slot's kind: stores it, forgets the last sent state and
// has the passthrough replace the controller by one of the new kind.
void switch_kind(GamepadHandle& handle, std::size_t slot, PadKind kind);

// One `gp` message as the input thread handles it: ignored past 32 button
// values, 16 axis values or an 8-byte kind; a kind change for a message
// with content; then `take_over`.
void handle_gp(GamepadHandle& handle, std::size_t slot, std::span<const float> buttons, std::span<const float> axes,
               const std::optional<std::string>& kind);

// One controller state for the slot (no values: the controller is gone).
void take_over(GamepadHandle& handle, std::size_t slot, std::span<const float> buttons,
               std::span<const float> axes);
// Holds the slot's controller with a neutral state for 120 s.
void park(GamepadHandle& handle, std::size_t slot, Instant now, std::string_view reason);
// Removes controllers parked past their time and parks slots quiet for more
// than 4 s. Run at least once a second while `expiry_wanted`.
void expire_parked(GamepadHandle& handle, Instant now);
// Some slot has a last state time or a parked-until instant.
bool expiry_wanted(const GamepadHandle& handle);

// Input released: every slot with a last sent state gets the neutral state.
void neutral_all(GamepadHandle& handle);
// The owner shuts down: forgets every slot and releases the passthrough's
// controllers when the thread runs.
void shutdown(GamepadHandle& handle);

}  // namespace qs::host::gamepad
