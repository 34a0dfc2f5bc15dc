/*
 * Turns controller commands into frames on the app's socket, holding each slot's states until they
 * can go out. apply_pad_event changes a slot's queue and due instant, or unplugs at once; run_pass
 * then retries failed unplugs and calls deliver for the slots that are due. deliver opens the
 * socket and plugs a controller only when a queued state needs them. Failed plugs and reports keep
 * the state queued and set a later due instant, and reports that keep failing lead to a reconnect.
 * All steps share one PassthroughState without a lock, so it must stay on one thread.
 */
#include "host/gamepad/passthrough.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/clock_wait.h"
#include "base/log.h"
#include "transport/error_foreign.h"

namespace qs::host::gamepad {

namespace {

constexpr std::string_view kTarget = "quillstone_host::gamepad";
constexpr std::string_view kFourPlugged = "four controllers are plugged in already";

// Controllers are numbered for people from 1.
std::size_t number(std::size_t slot) { return slot + 1; }

// Runs the observer synchronously, so a slow observer delays every slot. Both a null pointer and
// an empty function are accepted.
void notify(const PassthroughState& s, const PadStatus& status) {
  if (s.observer && *s.observer) (*s.observer)(status);
}

// Plugs a controller of the slot's kind into the lowest free app slot. An
// app slot whose unplug is still to be retried is not free: the retry would
// unplug the new controller.
Result<std::uint8_t> plug(PassthroughState& s, std::size_t i) {
  auto& socket = *s.socket;
  std::optional<std::uint8_t> free;
  for (std::uint8_t a = 0; a < kAppSlots && !free; ++a) {
    const bool stuck = std::any_of(s.stuck.begin(), s.stuck.end(), [a](const StuckPad& p) { return p.app_slot == a; });
    if (!socket.plugged[a] && !stuck) free = a;
  }
  if (!free) return fail(std::string(kFourPlugged));
  const std::uint8_t app_slot = *free;
  const std::uint8_t kind = static_cast<std::uint8_t>(s.kinds[i]);
  const std::uint8_t seq = QS_TRY(socket.write_frame(PadFrameKind::PlugIn, app_slot, std::span(&kind, 1)));
  // The app slot counts as plugged only once the app has acknowledged; on a refusal or time-out it
  // stays free for the next try.
  QS_TRY(wait_ack(socket, seq));
  socket.plugged[app_slot] = true;
  return app_slot;
}

// Encodes for the kind that was plugged. No acknowledgement is awaited, so a failure here is a
// failed write.
Result<std::uint8_t> write_report(PadSocket& socket, const PluggedPad& pad, const PadState& state) {
  if (pad.kind == PadKind::PlayStation) {
    const auto r = playstation_report(state);
    return socket.write_frame(PadFrameKind::Report, pad.app_slot, r);
  }
  const auto r = xbox_report(state);
  return socket.write_frame(PadFrameKind::Report, pad.app_slot, r);
}

// Drops the backlog so that old states are not replayed after a long failure; an empty queue stays
// empty.
void keep_newest(PadSlot& slot) {
  while (slot.queue.size() > 1) slot.queue.pop_front();
}

// Reports keep failing and reconnects are left: forget every controller,
// drop the socket, and deliver afresh a little later.
void reconnect(PassthroughState& s, std::size_t i, Instant t, const Error& e) {
  ++s.reconnects;
  QS_WARN(kTarget, "controller {} refuses reports ({}); reconnecting to the driver", number(i), e.to_string());
  keep_newest(s.slots[i]);
  // A new socket starts with no controllers, so every slot is reset, not just the failing one. A
  // slot with nothing queued gets its last delivered state again, which restores held buttons and
  // sticks after the replug. Clearing `reported` makes the next first report announce Ready again.
  for (auto& slot : s.slots) {
    const bool had_controller = slot.plugged.has_value();
    slot.plugged.reset();
    slot.reported = false;
    slot.last_report.reset();
    slot.failing_since.reset();
    if (had_controller && slot.queue.empty() && slot.last_delivered) slot.queue.push_back(*slot.last_delivered);
    if (!slot.queue.empty()) slot.due = t + kReconnectDelay;
  }
  // Destroying the socket writes unplugAll, and so does opening the next one, so single unplug
  // retries are no longer needed.
  s.stuck.clear();
  s.retry_at.reset();
  s.socket.reset();
}

void report_failed(PassthroughState& s, std::size_t i, Instant t, const Error& e) {
  PadSlot& slot = s.slots[i];
  if (!slot.failing_since) slot.failing_since = t;
  // A controller that has reported gets 1 s from its first failure; a new one gets 3 s from its
  // plug instant. Plugged at 10.0 s with no report yet, it is retried every 10 ms until 13.0 s.
  const Instant limit =
      slot.reported ? *slot.failing_since + kReportLimit : slot.plugged->since + kFirstReportLimit;
  if (t < limit) {
    slot.due = t + kReportRetry;
    return;
  }
  // The count spans all slots and starts again only on Resume or release_all. After 3 reconnects
  // the slot keeps trying its newest state every 250 ms and the observer is told once.
  if (s.reconnects < kMaxReconnects) return reconnect(s, i, t, e);
  keep_newest(slot);
  slot.due = t + kReconnectDelay;
  if (!slot.warned) {
    slot.warned = true;
    QS_WARN(kTarget, "controller {} update failed: {}", number(i), e.to_string());
    notify(s, pad_status::Failed{static_cast<std::uint8_t>(i), e.text()});
  }
}

// Sends at most the front state of one slot. Each early return either leaves a new due instant for
// run_pass or clears it because nothing is left to send.
void deliver(PassthroughState& s, std::size_t i, Instant now) {
  PadSlot& slot = s.slots[i];
  if (slot.queue.empty()) {
    slot.due.reset();
    return;
  }
  // A copy, because the entry is popped before its buttons are recorded below.
  const PadState front = slot.queue.front();
  // Button changes are paced; stick and trigger changes are not.
  if (slot.last_report && front.buttons != slot.last_report_buttons && now < *slot.last_report + kButtonPace) {
    // With the last report at 100 ms, a button change seen at 105 ms waits until 116 ms, so a
    // quick press and release reach the app as separate reports.
    slot.due = *slot.last_report + kButtonPace;
    return;
  }
  if (!s.socket) {
    Result<PadSocket> opened = s.connector ? s.connector() : Result<PadSocket>(fail("no controller socket"));
    if (!opened) {
      QS_WARN(kTarget, "gamepad passthrough unavailable: {}", opened.error().to_string());
      // From here State commands are ignored until Resume or release_all clears the flag; the
      // queues are emptied so that no slot keeps retrying the connector.
      s.unavailable = true;
      for (auto& other : s.slots) {
        other.queue.clear();
        other.due.reset();
      }
      notify(s, pad_status::Unavailable{opened.error().text()});
      return;
    }
    s.socket.emplace(std::move(*opened));
  }
  if (!slot.plugged) {
    auto app_slot = plug(s, i);
    if (!app_slot) {
      // The state stays queued for the retry. `warned` limits the log and the status to one per
      // slot until the slot is removed.
      slot.due = now + kPlugRetry;
      if (!slot.warned) {
        slot.warned = true;
        QS_WARN(kTarget, "controller {} could not be plugged in: {}", number(i), app_slot.error().to_string());
        notify(s, pad_status::Failed{static_cast<std::uint8_t>(i), app_slot.error().text()});
      }
      return;
    }
    slot.plugged = PluggedPad{*app_slot, s.kinds[i], now};
    // The new controller has had no report, so its first one must not be held back by pacing
    // against the previous controller's.
    slot.last_report.reset();
  }
  // Opening and plugging can take seconds, so the clock is read again; the maximum keeps the time
  // from falling behind the pass's own instant.
  const Instant t = std::max(s.clock->now(), now);
  auto written = write_report(*s.socket, *slot.plugged, front);
  if (!written) return report_failed(s, i, t, written.error());
  slot.queue.pop_front();
  slot.failing_since.reset();
  slot.last_report = t;
  slot.last_report_buttons = front.buttons;
  slot.last_delivered = front;
  // Further states are looked at in the next pass, where the pacing check decides how long they
  // wait.
  if (slot.queue.empty()) slot.due.reset();
  else slot.due = t;
  if (!slot.reported) {
    QS_INFO(kTarget,
            "controller {} connected (Xbox Wireless Controller or DualShock 4 via the Quillstone app (macOS 15 or "
            "later))",
            number(i));
    notify(s, pad_status::Ready{static_cast<std::uint8_t>(i), std::nullopt});
  }
  slot.reported = true;
}

}  // namespace

std::string to_string(const PadStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        // Doubled braces are literal ones in fmt: slot 0 without a player gives `Ready { slot: 0,
        // player: None }`.
        if constexpr (std::is_same_v<T, pad_status::Ready>) {
          return fmt::format("Ready {{ slot: {}, player: {} }}", s.slot,
                             s.player ? fmt::format("Some({})", *s.player) : std::string("None"));
        } else if constexpr (std::is_same_v<T, pad_status::Unavailable>) {
          return fmt::format("Unavailable {{ reason: {} }}", error::quoted(s.reason));
        } else {
          return fmt::format("Failed {{ slot: {}, reason: {} }}", s.slot, error::quoted(s.reason));
        }
      },
      status);
}

PassthroughState make_state(Clock& clock, PadConnector connector, PadObserver observer) {
  PassthroughState s;
  s.clock = &clock;
  s.connector = std::move(connector);
  s.observer = std::move(observer);
  // Holds the clock by reference, as `s.clock` does by pointer, so the clock must outlive the
  // state.
  s.sleep_until = [&clock](Instant t) { qs::block_until(clock, t); };
  return s;
}

void apply_pad_event(PassthroughState& s, PadCommand command, Instant now) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, pad_command::Resume>) {
          s.unavailable = false;
          s.reconnects = 0;
        } else if constexpr (std::is_same_v<T, pad_command::Neutral>) {
          if (c.slot >= kSlots) return;
          PadSlot& slot = s.slots[c.slot];
          slot.queue.clear();
          // Without a last report the neutral state skips the 16 ms pacing, so held buttons are
          // let go without delay.
          slot.last_report.reset();
          // An unplugged slot has nothing to let go, and queueing a state would plug a controller
          // just for that.
          if (!slot.plugged) {
            slot.due.reset();
            return;
          }
          slot.queue.push_back(PadState{});
          if (!slot.due) slot.due = now;
        } else if constexpr (std::is_same_v<T, pad_command::State>) {
          if (s.unavailable || c.slot >= kSlots) return;
          PadSlot& slot = s.slots[c.slot];
          // Movement between button changes collapses into the newest state.
          if (!slot.queue.empty() && slot.queue.back().buttons == c.state.buttons) {
            slot.queue.back() = c.state;
          } else {
            // The oldest state gives way when 64 are waiting; at 16 ms per button change that is
            // about 1 s of backlog (64 × 16 = 1024 ms).
            if (slot.queue.size() >= kQueueLimit) slot.queue.pop_front();
            slot.queue.push_back(c.state);
          }
          // An instant already set may be a pacing or retry delay, which a new state must not cut
          // short.
          if (!slot.due) slot.due = now;
        } else if constexpr (std::is_same_v<T, pad_command::Kind>) {
          if (c.slot >= kSlots || s.kinds[c.slot] == c.kind) return;
          // The old controller goes, with its queued states; the next State command plugs one of
          // the new kind.
          remove_slot(s, c.slot, "another kind of controller took its place");
          s.kinds[c.slot] = c.kind;
        } else if constexpr (std::is_same_v<T, pad_command::Remove>) {
          if (c.slot >= kSlots) return;
          remove_slot(s, c.slot, c.reason);
        } else {
          release_all(s);
        }
      },
      command);
}

void remove_slot(PassthroughState& s, std::size_t slot, std::string_view reason) {
  // The slot is emptied before the unplug, so it is reusable even if that fails; the exchange also
  // resets `warned`, so later trouble is reported anew.
  PadSlot taken = std::exchange(s.slots[slot], PadSlot{});
  if (!taken.plugged) return;
  unplug_pad(s, taken.plugged->app_slot, taken.plugged->kind, slot);
  QS_INFO(kTarget, "controller {} removed ({})", number(slot), reason);
}

void unplug_pad(PassthroughState& s, std::uint8_t app_slot, PadKind kind, std::size_t slot) {
  // Without a socket no controller is left to unplug: closing one already sent unplugAll.
  if (!s.socket) return;
  Error last;
  for (int attempt = 0; attempt < kUnplugAttempts; ++attempt) {
    if (attempt > 0) s.sleep_until(s.clock->now() + kUnplugGap);
    auto seq = send_frame(*s.socket, PadFrameKind::Unplug, app_slot);
    if (!seq) {
      last = seq.error();
      continue;
    }
    // Cleared once the frame is written, before the answer. If no attempt is acknowledged, the
    // stuck entry below is what keeps the app slot from being reused.
    if (app_slot < kAppSlots) s.socket->plugged[app_slot] = false;
    auto acked = wait_ack(*s.socket, *seq);
    if (acked) return;
    last = acked.error();
  }
  QS_WARN(kTarget, "controller {} did not unplug: {}", number(slot), last.to_string());
  s.stuck.push_back(StuckPad{app_slot, kind, static_cast<std::uint8_t>(slot)});
  // An earlier deadline is kept, so all stuck controllers are retried together.
  if (!s.retry_at) s.retry_at = s.clock->now() + kStuckRetry;
}

void release_all(PassthroughState& s) {
  // Controllers are unplugged while the socket is still open; its destructor then sends unplugAll
  // for any that stuck. The chosen kinds are kept.
  for (std::size_t i = 0; i < kSlots; ++i) remove_slot(s, i, "the session ended");
  s.stuck.clear();
  s.retry_at.reset();
  s.socket.reset();
  s.unavailable = false;
  s.reconnects = 0;
}

std::optional<Instant> run_pass(PassthroughState& s, Instant now) {
  if (s.retry_at && now >= *s.retry_at) {
    // The list is taken out first because unplug_pad appends to `s.stuck` when it fails again, and
    // sets a new deadline. Retrying before delivery lets a freed app slot be used in this same
    // pass.
    auto stuck = std::exchange(s.stuck, {});
    s.retry_at.reset();
    for (const auto& pad : stuck) unplug_pad(s, pad.app_slot, pad.kind, pad.slot);
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (s.slots[i].due && *s.slots[i].due <= now) deliver(s, i, now);
  }
  std::optional<Instant> next = s.retry_at;
  for (const auto& slot : s.slots) {
    if (slot.due && (!next || *slot.due < *next)) next = slot.due;
  }
  return next;
}

void passthrough_thread(PassthroughState state, CommandReceiver<PadCommand> commands) {
  Clock& clock = *state.clock;
  for (;;) {
    const auto next = run_pass(state, clock.now());
    bool timed_out = false;
    // With nothing due the thread sleeps until a command comes.
    auto command = next ? commands.recv_until(clock, *next, timed_out) : commands.recv();
    if (command) {
      // Waiting commands are all applied before the next pass, so a burst of stick movement
      // collapses into one report.
      apply_pad_event(state, std::move(*command), clock.now());
      while (auto more = commands.try_recv()) apply_pad_event(state, std::move(*more), clock.now());
      continue;
    }
    // No command and no time-out means that every sender is gone.
    if (timed_out) continue;
    release_all(state);
    return;
  }
}

}  // namespace qs::host::gamepad
