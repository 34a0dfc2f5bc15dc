// The controller passthrough: one OS thread, "gamepads", that owns the
// controller socket and four controller slots (the viewer's controller
// indexes 0-3). For each slot it plugs a controller of the slot's kind into a
// free app slot when the first state arrives, delivers the slot's states as
// reports (button changes paced 16 ms apart, stick and trigger movement
// collapsed into the newest state), unplugs controllers when asked, and
// recovers from a lost or refusing socket by reconnecting.
//
//   owner (input thread, controller-check)
//     │ start_passthrough(handle, PadCommand)      unbounded, never blocks
//     ▼
//   [ commands ] ──▶ "gamepads" ──▶ PadSocket ──▶ menu-bar app
//                        │
//                        └──▶ observer(PadStatus)   ready / unavailable / failed
//
// The thread's state (`PassthroughState`) and its steps are public so that
// tests drive them on a virtual clock without the thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread_channel.h"
#include "host/gamepad/pad.h"
#include "host/gamepad/socket.h"

namespace qs::host::gamepad {

inline constexpr std::size_t kSlots = 4;
inline constexpr std::size_t kQueueLimit = 64;
inline constexpr auto kButtonPace = std::chrono::milliseconds(16);
inline constexpr auto kPlugRetry = std::chrono::seconds(1);
inline constexpr auto kReportRetry = std::chrono::milliseconds(10);
inline constexpr auto kReportLimit = std::chrono::seconds(1);
inline constexpr auto kFirstReportLimit = std::chrono::seconds(3);
inline constexpr auto kReconnectDelay = std::chrono::milliseconds(250);
inline constexpr int kMaxReconnects = 3;
inline constexpr int kUnplugAttempts = 4;
inline constexpr auto kUnplugGap = std::chrono::milliseconds(20);
inline constexpr auto kStuckRetry = std::chrono::seconds(1);

namespace pad_command {
struct Resume {
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Neutral {
  std::uint8_t slot = 0;
  friend bool operator==(const Neutral&, const Neutral&) = default;
};
struct State {
  std::uint8_t slot = 0;
  PadState state;
  friend bool operator==(const State&, const State&) = default;
};
struct Kind {
  std::uint8_t slot = 0;
  PadKind kind = PadKind::Xbox;
  friend bool operator==(const Kind&, const Kind&) = default;
};
struct Remove {
  std::uint8_t slot = 0;
  std::string reason;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct ReleaseAll {
  friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
};
}  // namespace pad_command

// Slots in commands are 0-3; every sender checks this first.
using PadCommand = std::variant<pad_command::Resume, pad_command::Neutral, pad_command::State, pad_command::Kind,
                                pad_command::Remove, pad_command::ReleaseAll>;

namespace pad_status {
// The slot's controller delivered its first report.
struct Ready {
  std::uint8_t slot = 0;
  std::optional<std::uint8_t> player;
  friend bool operator==(const Ready&, const Ready&) = default;
};
// No controller socket could be opened.
struct Unavailable {
  std::string reason;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
// The slot's controller could not be plugged in, or its reports keep failing.
struct Failed {
  std::uint8_t slot = 0;
  std::string reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace pad_status

using PadStatus = std::variant<pad_status::Ready, pad_status::Unavailable, pad_status::Failed>;

// `Failed { slot: 1, reason: "four controllers are plugged in already" }`.
std::string to_string(const PadStatus& status);

// Called on the passthrough thread with each status.
using PadObserver = std::shared_ptr<const std::function<void(const PadStatus&)>>;

struct PluggedPad {
  std::uint8_t app_slot = 0;
  PadKind kind = PadKind::Xbox;
  Instant since{};
};

struct PadSlot {
  std::deque<PadState> queue;  // oldest first, at most 64
  std::optional<Instant> due;
  std::optional<PluggedPad> plugged;
  std::optional<Instant> last_report;
  std::uint16_t last_report_buttons = 0;
  std::optional<Instant> failing_since;
  std::optional<PadState> last_delivered;
  bool reported = false;
  bool warned = false;
};

struct StuckPad {
  std::uint8_t app_slot = 0;
  PadKind kind = PadKind::Xbox;
  std::uint8_t slot = 0;
};

using PadConnector = std::function<Result<PadSocket>()>;

struct PassthroughState {
  std::array<PadSlot, kSlots> slots;
  std::array<PadKind, kSlots> kinds{};
  std::optional<PadSocket> socket;
  PadConnector connector;
  PadObserver observer;
  std::vector<StuckPad> stuck;
  std::optional<Instant> retry_at;
  bool unavailable = false;
  int reconnects = 0;

  Clock* clock = &real_clock();
  // Sleeps between unplug attempts; `sleep_until` on the clock unless a
  // test steps its virtual clock itself.
  std::function<void(Instant)> sleep_until;
};

// A fresh state: empty slots, Xbox kinds, no socket.
PassthroughState make_state(Clock& clock, PadConnector connector, PadObserver observer);

// Applies one command at `now`.
void apply_pad_event(PassthroughState& state, PadCommand command, Instant now);
// Empties the slot and unplugs its controller.
void remove_slot(PassthroughState& state, std::size_t slot, std::string_view reason);
// Unplugs one virtual controller (4 attempts 20 ms apart, then the stuck list).
void unplug_pad(PassthroughState& state, std::uint8_t app_slot, PadKind kind, std::size_t slot);
// Removes everything and closes the socket.
void release_all(PassthroughState& state);
// One pass of the thread at `now`: retries stuck unplugs when due and
// delivers each slot whose due instant has come. Gives the instant the next
// pass is wanted (the earliest due instant or retry deadline), or nullopt.
std::optional<Instant> run_pass(PassthroughState& state, Instant now);
// The thread's body: passes and commands until every sender is gone.
void passthrough_thread(PassthroughState state, CommandReceiver<PadCommand> commands);

}  // namespace qs::host::gamepad
