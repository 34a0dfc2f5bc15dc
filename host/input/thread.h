// The input thread "input": one OS thread, started once for the agent's
// life, that owns the injection state and turns the viewer's input events
// into host events. Everybody talks to it through one bounded channel of
// 512 commands. The shared generation counter invalidates what is queued:
// whoever moves it forward makes the thread drop older events and release
// every held key and button before it takes the next command.
//
//   session ── Event{generation, msg} ──▶ [ 512 ] ──▶ input thread ──▶ injector
//   agent   ── Shutdown{reply} ─────────▶
//
// Pointer motion is coalesced: up to 256 queued moves of the same kind and
// generation become one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include "base/clock.h"
#include "base/result.h"
#include "host/gamepad/passthrough.h"
#include "host/input/clipboard.h"
#include "host/input/command_channel.h"
#include "host/input/state.h"
#include "protocol/input.h"

namespace qs::host::gamepad {
class StatusBroadcast;
}

namespace qs::host::input {

inline constexpr std::size_t kCommandCapacity = 512;
inline constexpr std::size_t kMaxCoalesced = 256;

struct ProbeAnswer {
  double queue_ms = 0;
  double inject_ms = 0;
};

namespace command {
struct ResumeControllers {
  std::promise<void> reply;
};
struct Shutdown {
  std::promise<void> reply;
};
struct Event {
  std::uint64_t generation = 0;
  protocol::InputMessage event;
};
struct Wake {};
struct ReleaseAll {};
struct ReleaseAndRefresh {};
struct RefreshDisplays {};
struct SetTarget {
  TargetDisplay target;
};
struct Probe {
  std::promise<ProbeAnswer> reply;
  Instant queued_at{};
};
// Reads the pasteboard text (no text, copy false), presses the copy shortcut
// (copy true), or writes `text` and then pastes (paste) or copies (copy).
struct ClipboardText {
  Reply<Result<std::string>> reply;
  std::optional<std::string> text;
  bool paste = false;
  bool copy = false;
};
// Reads the pasteboard picture (no image), or writes `image`, recording
// `signature` when given, and then pastes when asked.
struct ClipboardImage {
  Reply<ClipboardImageAnswer> reply;
  std::optional<platform::RgbaImage> image;
  std::optional<ClipboardSignature> signature;
  bool paste = false;
};
}  // namespace command

// A command that is dropped unanswered breaks its reply: the waiting side
// sees `std::future_error` (broken promise) at once.
using InputCommand = std::variant<command::ResumeControllers, command::Shutdown, command::Event, command::Wake,
                                  command::ReleaseAll, command::ReleaseAndRefresh, command::RefreshDisplays,
                                  command::SetTarget, command::ClipboardText, command::ClipboardImage,
                                  command::Probe>;

// Values the cursor module reads: times in ms since `start` plus 1 (0 for
// never), and whether any / the right mouse button is held.
struct CursorSignals {
  Instant start{};
  std::atomic<std::uint64_t> pointer_activity_ms{0};
  std::atomic<std::uint64_t> key_down_ms{0};
  std::atomic<bool> button_held{false};
  std::atomic<bool> right_button_held{false};
};

struct InputServices {
  // Creates the simulation layer; fails when injection cannot work here.
  std::function<Result<std::shared_ptr<platform::InputInjector>>()> make_injector;
  std::shared_ptr<platform::DisplayServer> displays;
  Clock* clock = &real_clock();
  Environment env;
  // QUILLSTONE_DISABLE_INPUT: drop every command until the senders are gone.
  bool disabled = false;
  std::shared_ptr<CursorSignals> cursor;  // may be null

  // Game controllers: how the passthrough thread opens the controller
  // socket (null: `QUILLSTONE_PADS`), and who hears its statuses (set by
  // `start_thread` to the handle's broadcast).
  gamepad::PadConnector pad_connector;
  gamepad::PadObserver pad_observer;
  // Tests: controller commands go to this channel instead of a passthrough
  // thread.
  std::optional<CommandSender<gamepad::PadCommand>> pad_commands;
  // Opens the general pasteboard; called on the first clipboard command and
  // again after a failure. Unset: the clipboard is unavailable.
  std::function<Result<std::shared_ptr<platform::Pasteboard>>()> make_pasteboard;
  std::shared_ptr<HostClipboardWrite> clipboard_record = host_clipboard_write();
};

// Reads QUILLSTONE_DISABLE_INPUT (present with any value) and
// QUILLSTONE_SYNTHETIC into the services.
void apply_environment(InputServices& services);

struct InputHandle {
  CommandSender<InputCommand> commands;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  // The controller status broadcast (room 16 per subscriber): sessions
  // subscribe (host/gamepad/status_broadcast.h) and tell their viewer.
  std::shared_ptr<gamepad::StatusBroadcast> pad_status = nullptr;

  // Stamps the event with the current generation and queues it without
  // waiting; on a full channel the event is dropped, the generation moves
  // forward and `Wake` is queued, so held input is released.
  void forward_event(protocol::InputMessage event);
  // Queues a command without waiting; on a full channel the generation
  // moves forward and `Wake` is queued instead. False when it was not queued.
  bool send_or_wake(InputCommand command);
  // Moves the generation forward (discarding queued events).
  void bump_generation() { generation->fetch_add(1); }
};

// The thread's body: runs until `Shutdown` or until every sender is gone.
void injector_loop(CommandReceiver<InputCommand> commands, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                   InputServices services);

// Starts the thread "input" and returns its handle; the thread is detached.
Result<InputHandle> start_thread(InputServices services);

// `ResumeControllers` or `Shutdown`: waits for room, then for the answer.
// Before `Shutdown` the generation moves forward, so input still queued is
// dropped and controllers are parked. Returns at once when the thread is
// gone. Blocking: call from a blocking worker.
void send_command_blocking(InputHandle& handle, bool shutdown);

}  // namespace qs::host::input
