/*
 * Runs a detached thread that takes commands from one queue and performs them in order: pointer,
 * key and wheel events, pasteboard work and controller hand-over. InputHandle stamps each event
 * with a shared generation counter; when Loop finds the counter moved, it releases held input,
 * parks the controllers and drops events with another stamp. A full queue and a shutdown both move
 * the counter, so input left over from before is discarded instead of replayed. Held keys, pointer
 * caches and the geometry belong to the loop and need no lock, while the clipboard record is
 * shared and is locked.
 */
#include "host/input/thread.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/log.h"
#include "base/numbers.h"
#include "host/gamepad/handover.h"
#include "host/gamepad/status_broadcast.h"
#include "host/input/keys.h"
#include "host/input/pointer.h"

namespace qs::host::input {

namespace {

constexpr std::string_view kTarget = "quillstone_host::input";
constexpr auto kGeometryMaxAge = std::chrono::seconds(1);
// In bytes, for the code and the key text alike; a key message with a longer field is ignored.
constexpr std::size_t kMaxKeyField = 64;
constexpr auto kExpiryInterval = std::chrono::seconds(1);

using Msg = protocol::InputMessage;

double ms_between(Instant from, Instant to) {
  if (to < from) return 0.0;
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::uint64_t signal_time(const CursorSignals& c, Instant now) {
  auto ms = now < c.start ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - c.start).count();
  // The result is at least 1, even for a signal at the start itself or with a clock that stepped
  // back, so 0 never stands for a real signal.
  return static_cast<std::uint64_t>(ms) + 1;
}

// Merges `next` into `first` when both are the same kind of move of the same
// generation; false leaves both unchanged.
bool merge_motion(command::Event& first, const InputCommand& next) {
  // The caller must pass a move as `first`: after the index comparison, anything other than a
  // MouseMove is read as a MouseRelative.
  const auto* e = std::get_if<command::Event>(&next);
  if (!e || e->generation != first.generation || e->event.index() != first.event.index()) return false;
  if (auto* mm = std::get_if<Msg::MouseMove>(&first.event)) {
    *mm = std::get<Msg::MouseMove>(e->event);
    // The newest absolute position replaces the older one, whereas relative deltas below are added
    // up: (3, 1) and (2, -4) become (5, -3).
    return true;
  }
  auto& acc = std::get<Msg::MouseRelative>(first.event);
  const auto& add = std::get<Msg::MouseRelative>(e->event);
  double sx = acc.dx + add.dx, sy = acc.dy + add.dy;
  // A non-finite delta is left to run as its own command, where relative_move rejects it without
  // spoiling the sum gathered so far.
  if (!std::isfinite(add.dx) || !std::isfinite(add.dy) || !std::isfinite(sx) || !std::isfinite(sy)) return false;
  acc = {sx, sy};
  return true;
}

// The state and the command loop of the input thread. It is built and run on that thread, and its
// members are used from there alone.
class Loop {
 public:
  Loop(CommandReceiver<InputCommand> commands, std::shared_ptr<std::atomic<std::uint64_t>> generation,
       InputServices services, std::shared_ptr<platform::InputInjector> injector)
      : commands_(std::move(commands)),
        generation_(std::move(generation)),
        services_(std::move(services)),
        injector_(std::move(injector)),
        state_(*injector_, *services_.displays, *services_.clock, services_.env) {
    if (auto main = services_.displays->main_display_pixels()) {
      state_.geometry.main_width = clamp_to<std::int32_t>(main->width);
      state_.geometry.main_height = clamp_to<std::int32_t>(main->height);
    }
    state_.geometry.refreshed = services_.clock->now();
    state_.double_click_interval = injector_->double_click_interval();
    pads_.clock = services_.clock;
    pads_.connector = services_.pad_connector;
    pads_.observer = services_.pad_observer;
    if (services_.pad_commands) pads_.sender = std::move(services_.pad_commands);
  }

  // Runs until `Shutdown` or until every sender is gone. Returns the reply
  // of a `Shutdown`, which the caller answers only once the loop is gone:
  // by then the queue is closed (a command sent after the answer fails at
  // once rather than being queued for nobody) and nothing the agent frees
  // after the answer is touched again.
  std::optional<std::promise<void>> run() {
    for (;;) {
      // The command set aside by coalesce was taken off the queue before those still in it, so it
      // must run next to keep the order.
      std::optional<InputCommand> cmd = std::exchange(look_ahead_, std::nullopt);
      if (!cmd) cmd = next_command();
      if (!cmd) break;
      if (auto* ev = std::get_if<command::Event>(&*cmd)) coalesce(*ev);
      const Instant now = services_.clock->now();
      // While commands keep arriving, next_command does not time out, so the expiry pass is also
      // run from here. A clock that stepped back triggers it too.
      if (gamepad::expiry_wanted(pads_) && (now < last_expiry_ || now - last_expiry_ >= kExpiryInterval))
        expire(now);
      std::uint64_t current = generation_->load();
      // Checked before the command is handled, so input held by the old session is released before
      // anything of the new one is pressed. A Wake command does nothing itself; it serves to bring
      // the loop to this check.
      if (current != last_generation_) {
        release_all();
        for (std::size_t slot = 0; slot < gamepad::kSlots; ++slot)
          gamepad::park(pads_, slot, services_.clock->now(), "the session ended");
        last_generation_ = current;
      }
      // Comes after the generation check, so a shutdown that moved the counter has already
      // released the input and parked the controllers.
      if (auto* stop = std::get_if<command::Shutdown>(&*cmd)) {
        finish();
        return std::move(stop->reply);
      }
      handle(*cmd, current);
    }
    finish();
    return std::nullopt;
  }

 private:
  // Waits for a command; while a controller slot is active or parked, at
  // most a second at a time, running the expiry pass on each time-out.
  std::optional<InputCommand> next_command() {
    Clock& clock = *services_.clock;
    // Asked again after each pass: once expiry is no longer wanted, the wait below has no time
    // limit.
    while (gamepad::expiry_wanted(pads_)) {
      bool timed_out = false;
      auto cmd = commands_.recv_until(clock, clock.now() + kExpiryInterval, timed_out);
      // This can also be an empty result, when the senders are gone; run ends on it.
      if (!timed_out) return cmd;
      expire(clock.now());
    }
    return commands_.recv();
  }

  void expire(Instant now) {
    gamepad::expire_parked(pads_, now);
    last_expiry_ = now;
  }

  void coalesce(command::Event& first) {
    if (!std::holds_alternative<Msg::MouseMove>(first.event) && !std::holds_alternative<Msg::MouseRelative>(first.event))
      return;
    // The limit keeps an unbroken stream of moves from postponing the injection without end.
    for (std::size_t i = 0; i < kMaxCoalesced; ++i) {
      auto next = commands_.try_recv();
      if (!next) return;
      if (!merge_motion(first, *next)) {
        // The command is already off the queue and cannot be put back, so it waits here for the
        // next round of run.
        look_ahead_ = std::move(next);
        return;
      }
    }
  }

  void release_all() {
    reset_input_state(state_);
    // The cursor's flags mirror the held set, so they are published after each change to it.
    publish_buttons();
  }

  void publish_buttons() {
    if (!services_.cursor) return;
    services_.cursor->button_held = state_.button_held();
    services_.cursor->right_button_held = state_.right_button_held();
  }

  void refresh_if_old(Instant now) {
    // A clock that stepped back also counts as old; otherwise the geometry could stay unrefreshed
    // until the clock caught up.
    if (now < state_.geometry.refreshed || now - state_.geometry.refreshed >= kGeometryMaxAge)
      refresh_pointer_geometry(state_);
  }

  // Every command but `Shutdown`, which `run` ends the loop on.
  void handle(InputCommand& cmd, std::uint64_t current) {
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, command::Event>) {
            // An event stamped 4 is dropped once the counter stands at 5, even if it was queued
            // ahead of the change.
            if (c.generation == current) handle_event(c.event);
          } else if constexpr (std::is_same_v<T, command::ResumeControllers>) {
            gamepad::send_if_running(pads_, gamepad::pad_command::Resume{});
            c.reply.set_value();
          } else if constexpr (std::is_same_v<T, command::ReleaseAll>) {
            release_all();
            gamepad::neutral_all(pads_);
          } else if constexpr (std::is_same_v<T, command::ReleaseAndRefresh>) {
            release_all();
            refresh_pointer_geometry(state_);
          } else if constexpr (std::is_same_v<T, command::RefreshDisplays>) {
            refresh_pointer_geometry(state_);
          } else if constexpr (std::is_same_v<T, command::SetTarget>) {
            // The target is set first because the refresh reads it. The caches go because the
            // carried positions belong to the old target.
            state_.target = c.target;
            forget_pointer_caches(state_);
            refresh_pointer_geometry(state_);
          } else if constexpr (std::is_same_v<T, command::ClipboardText>) {
            c.reply.answer(clipboard_text(c));
          } else if constexpr (std::is_same_v<T, command::ClipboardImage>) {
            c.reply.answer(clipboard_image(c));
          } else if constexpr (std::is_same_v<T, command::Probe>) {
            // Answers with the time this probe waited in the queue and the time the latest event
            // took to inject.
            c.reply.set_value({ms_between(c.queued_at, services_.clock->now()), inject_ms_});
          }
        },
        cmd);
  }

  void handle_event(const Msg& msg) {
    const Instant start = services_.clock->now();
    Result<void> r;
    auto* cursor = services_.cursor.get();
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, Msg::MouseMove>) {
            refresh_if_old(start);
            if (cursor) cursor->pointer_activity_ms = signal_time(*cursor, start);
            r = absolute_move(state_, m.x, m.y);
          } else if constexpr (std::is_same_v<T, Msg::MouseRelative>) {
            // No geometry refresh here: a relative move uses the geometry only as its clamp
            // bounds, and those may be older than a second.
            if (cursor) cursor->pointer_activity_ms = signal_time(*cursor, start);
            r = relative_move(state_, m.dx, m.dy);
          } else if constexpr (std::is_same_v<T, Msg::MouseDown> || std::is_same_v<T, Msg::MouseUp>) {
            // Leaves the visitor only; the timing below is still taken and r stays a success.
            if (m.b >= 5) return;
            refresh_if_old(start);
            r = button(state_, m.b, std::is_same_v<T, Msg::MouseDown>, m.x, m.y);
            publish_buttons();
          } else if constexpr (std::is_same_v<T, Msg::Wheel>) {
            r = scroll(state_, m.dx, m.dy);
          } else if constexpr (std::is_same_v<T, Msg::KeyDown>) {
            if (m.code.size() > kMaxKeyField || m.key.size() > kMaxKeyField) return;
            if (cursor) cursor->key_down_ms = signal_time(*cursor, start);
            r = key_down(state_, m.code, m.key);
          } else if constexpr (std::is_same_v<T, Msg::KeyUp>) {
            if (m.code.size() > kMaxKeyField || m.key.size() > kMaxKeyField) return;
            r = key_up(state_, m.code, m.key);
          } else if constexpr (std::is_same_v<T, Msg::Gamepad>) {
            gamepad::handle_gp(pads_, m.i, m.b, m.a, m.k);
          }
          // Probes reach the thread as their own command.
        },
        msg);
    inject_ms_ = ms_between(start, services_.clock->now());
    // A failed injection is logged and the loop goes on, so one bad event does not stop later
    // input.
    if (!r) QS_DEBUG(kTarget, "input error: {}", r.error().to_string());
  }

  Result<platform::Pasteboard*> pasteboard() {
    // Made at the first request and kept until finish. A failure is not remembered, so the next
    // request tries again.
    if (!pasteboard_) {
      if (!services_.make_pasteboard) return fail(std::string(platform::kPasteboardUnavailableText));
      pasteboard_ = QS_TRY(services_.make_pasteboard());
      if (!pasteboard_) return fail(std::string(platform::kPasteboardUnavailableText));
    }
    return pasteboard_.get();
  }

  Result<std::string> clipboard_text(command::ClipboardText& c) {
    platform::Pasteboard* pb = QS_TRY(pasteboard());
    if (c.text) {
      {
        auto& record = *services_.clipboard_record;
        // Held over both the write and the reading of the change count, so whoever takes the lock
        // sees a record that matches the pasteboard write.
        std::lock_guard lock(record.mu);
        QS_TRY(pb->write_text(*c.text));
        record.last = HostClipboardWrite::Entry{pb->change_count(), text_signature(*c.text)};
      }
      if (c.paste || c.copy) QS_TRY(press_clipboard_shortcut(state_, c.copy));
      return std::string();
    }
    // Presses the shortcut and returns at once with an empty string; the copied text has to be
    // fetched by a later read.
    if (c.copy) {
      QS_TRY(press_clipboard_shortcut(state_, true));
      return std::string();
    }
    // Files are checked before text, since a pasteboard holding files can also offer their names
    // as text.
    if (QS_TRY(platform::pasteboard_file_urls(pb)))
      return fail("The clipboard contains files. Choose Receive under Clipboard & Files.");
    auto text = QS_TRY(pb->text());
    if (!text) return fail("The clipboard holds no text.");
    return std::move(*text);
  }

  ClipboardImageAnswer clipboard_image(command::ClipboardImage& c) {
    platform::Pasteboard* pb = QS_TRY(pasteboard());
    if (!c.image) {
      // Files count as no picture, and the request succeeds with an empty answer, unlike a text
      // read, which fails.
      if (QS_TRY(platform::pasteboard_file_urls(pb))) return std::optional<platform::RgbaImage>();
      return pb->image();
    }
    Result<void> written;
    // The write is recorded only with a signature to store; without one the record keeps its
    // earlier entry.
    if (c.signature) {
      auto& record = *services_.clipboard_record;
      std::lock_guard lock(record.mu);
      written = pb->write_image(*c.image);
      if (written) record.last = HostClipboardWrite::Entry{pb->change_count(), *c.signature};
    } else {
      written = pb->write_image(*c.image);
    }
    if (!written) {
      QS_WARN(kTarget, "could not write clipboard image: {}", written.error().to_string());
      return fail(written.error());
    }
    // Reached only after a successful write, so the shortcut does not paste older contents. If the
    // shortcut fails, the picture stays on the pasteboard and the error is returned.
    if (c.paste) QS_TRY(press_clipboard_shortcut(state_, false));
    return std::optional<platform::RgbaImage>();
  }

  // Releases go out while the injector is still alive, then the controllers stop and the queue
  // closes. After this, run must not take another command.
  void finish() {
    release_all();
    gamepad::shutdown(pads_);
    pasteboard_.reset();
    look_ahead_.reset();
    commands_.close();
  }

  CommandReceiver<InputCommand> commands_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  InputServices services_;
  std::shared_ptr<platform::InputInjector> injector_;
  // Holds references to the injector and to the display and clock objects, so it must stay
  // declared after services_ and injector_: members are built in this order and destroyed in
  // reverse.
  InjectorState state_;
  // Holds at most one command. run empties it before coalesce can fill it, so nothing is
  // overwritten.
  std::optional<InputCommand> look_ahead_;
  std::shared_ptr<platform::Pasteboard> pasteboard_;
  // Matches the 0 the counter starts from in start_thread, so the first command causes no needless
  // release.
  std::uint64_t last_generation_ = 0;
  double inject_ms_ = 0.0;
  // The controller hand-over state and the passthrough's sender.
  gamepad::GamepadHandle pads_;
  Instant last_expiry_{};
};

}  // namespace

// Has to be applied before start_thread, which moves the services into the thread.
void apply_environment(InputServices& services) {
  services.disabled = env_present("QUILLSTONE_DISABLE_INPUT");
  services.env.synthetic = env_present("QUILLSTONE_SYNTHETIC");
}

void injector_loop(CommandReceiver<InputCommand> commands, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                   InputServices services) {
  if (services.disabled) {
    // Commands are still taken and dropped, so the queue does not fill up. A dropped command
    // destroys its promise, which ends the wait in send_command_blocking with a future_error.
    while (commands.recv()) {
    }
    return;
  }
  Result<std::shared_ptr<platform::InputInjector>> injector = fail("no input layer");
  if (services.make_injector) injector = services.make_injector();
  if (injector && !(*injector)->accessibility_trusted(true))
    injector = fail("the process is not trusted to control the computer");
  if (!injector) {
    QS_WARN(kTarget, "input injection unavailable: {}", injector.error().to_string());
    return;
  }
  // The temporary Loop is destroyed at the end of this statement, so the answer below is given
  // after its members are gone.
  auto shutdown = Loop(std::move(commands), std::move(generation), std::move(services), std::move(*injector)).run();
  if (shutdown) shutdown->set_value();
}

// Stamped when it is queued, not when it is handled; this is how the thread recognises events of
// an earlier generation.
void InputHandle::forward_event(protocol::InputMessage event) {
  (void)send_or_wake(command::Event{generation->load(), std::move(event)});
}

bool InputHandle::send_or_wake(InputCommand command) {
  auto r = commands.try_send(std::move(command));
  // The command is lost, and it may have been a key or button release. Moving the generation makes
  // the thread release everything held. If the Wake finds no room either, the commands still
  // queued bring the loop to the same check.
  if (r == SendResult::Full) {
    bump_generation();
    (void)commands.try_send(command::Wake{});
  }
  return r == SendResult::Sent;
}

Result<InputHandle> start_thread(InputServices services) {
  auto [tx, rx] = make_command_channel<InputCommand>(kCommandCapacity);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto pad_status = std::make_shared<gamepad::StatusBroadcast>();
  // Set before the services are moved into the thread; the handle keeps the same broadcast for its
  // readers.
  services.pad_observer = gamepad::StatusBroadcast::observer_of(pad_status);
  try {
    std::thread t([rx = std::move(rx), generation, services = std::move(services)]() mutable {
      pthread_setname_np(pthread_self(), "input");
      injector_loop(std::move(rx), std::move(generation), std::move(services));
    });
    // Nobody joins the thread; the answer to a Shutdown is how a caller learns that the loop has
    // ended.
    t.detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("could not start input thread: {}", e.what()));
  }
  return InputHandle{std::move(tx), std::move(generation), std::move(pad_status)};
}

// Waits without a time-out, for room in the queue and then for the answer. It must not be called
// on the input thread, which would wait for itself.
void send_command_blocking(InputHandle& handle, bool shutdown) {
  std::future<void> answered;
  bool queued;
  if (shutdown) {
    // Input still queued belongs to a session that is over: the generation
    // moves first, so the thread drops it, releases what is held and parks
    // the controllers before it stops.
    handle.bump_generation();
    command::Shutdown c;
    // The future is taken before the command, and the promise inside it, moves into the queue.
    answered = c.reply.get_future();
    queued = handle.commands.send_blocking(std::move(c));
  } else {
    command::ResumeControllers c;
    answered = c.reply.get_future();
    queued = handle.commands.send_blocking(std::move(c));
  }
  if (!queued) return;
  try {
    answered.get();
  } catch (const std::future_error&) {
    // The thread ended without answering.
  }
}

}  // namespace qs::host::input
