// The viewer-facing events of the agent loop: incoming signals (admission of
// one viewer at a time, routing, bye), messages sessions want sent, and
// sessions that end by themselves.
#include "base/epoch_time.h"
#include "base/log.h"
#include "host/agent/loop_state.h"
#include "protocol/log_text.h"

namespace qs::host::agent::detail {
namespace {

// Handles what viewers and their sessions report to the agent loop, with `state.current` as the
// one session slot. `on_incoming` opens an envelope and passes a hello to `admit`, an offer or
// candidate to `route` and a bye to `viewer_left`. The paths that close a session first move it
// out of the slot, then forget its keys and close it last, so whatever looks at the slot during
// the close finds it empty.
constexpr std::string_view kBusyText = "Another viewer is connected to this computer.";

Task<void> send_busy(AgentState& state, const std::string& session_id, std::string reason) {
  const protocol::SignalMessage busy(protocol::signal::Busy{"host", session_id, std::move(reason)});
  // Has to come before `forget`, because sealing needs the session's keys. They exist although the
  // viewer is turned away: `open` stored them when it accepted the hello.
  co_await agent::send(*state.signaling, busy);
  state.signaling->security.forget(session_id);
}

Task<void> admit(AgentState& state, protocol::signal::Hello hello) {
  // Refers into the by-value parameter, which lives in the coroutine frame, so it stays good
  // across the awaits below.
  const std::string& id = hello.session_id;
  if (state.current && state.current->id() == id) co_return;  // a re-sent hello
  // Only a connected viewer blocks a newcomer; a session still waiting for its connection gives
  // way below.
  if (state.current && state.current->connected()) {
    auto busy = send_busy(state, id, std::string(kBusyText));
    co_await std::move(busy);
    co_return;
  }
  if (state.current) {
    const std::string old_id = state.current->id();
    log_session(log::Level::info, kTarget, "replacing unconnected session for a new viewer", old_id);
    co_await end_current_session(state, true);
  }
  log_session(log::Level::info, kTarget,
              fmt::format("viewer hello: {} fps, {}p max, {}", hello.caps.max_fps, hello.caps.max_height,
                          protocol::escape_for_log(hello.caps.user_agent)),
              id);
  SessionStart start{hello.caps, id, state.settings, state.session_signals, state.session_ends, state.input};
  auto build = state.options.neighbours.sessions->build(std::move(start));
  auto built = co_await std::move(build);
  if (!built) {
    QS_WARN(kTarget, "could not create session: {}", protocol::escape_for_log(built.error().to_string()));
    // The viewer gets the plain error text, while the log line above gets an escaped one.
    std::string reason = "Host error: " + built.error().text();
    auto busy = send_busy(state, id, std::move(reason));
    co_await std::move(busy);
    co_return;
  }
  // The slot is filled only after a successful build, so a failed one leaves no current session.
  state.current.emplace();
  state.current->session = std::move(*built);
  // Replays the offers and candidates that `route` put aside under this id while it was not the
  // current session.
  for (auto& held : take_held(state.held, id)) {
    auto step = answer_offer(state.current, *state.signaling, state.session_signals, std::move(held));
    co_await std::move(step);
  }
}

Task<void> route(AgentState& state, protocol::SignalMessage message) {
  if (state.current && state.current->id() == message.session_id()) {
    auto step = answer_offer(state.current, *state.signaling, state.session_signals, std::move(message));
    co_await std::move(step);
    co_return;
  }
  // A signal for a session other than the current one is kept with its arrival time instead of
  // being dropped, for `admit` to pick up.
  hold_signal(state.held, state.clock.now(), std::move(message));
}

Task<void> viewer_left(AgentState& state, const std::string& id) {
  // Done even when the id is not the current session, since an admitted id can have keys and held
  // signals without holding the slot.
  state.signaling->security.forget(id);
  (void)take_held(state.held, id);
  if (!state.current || state.current->id() != id) co_return;
  log_session(log::Level::info, kTarget, "viewer left", id);
  CurrentSession left = std::move(*state.current);
  state.current.reset();
  co_await left.session->close();
}

}  // namespace

void log_session(log::Level level, std::string_view target, std::string_view message, std::string_view session_id) {
  // Checked first, so a disabled level does not pay for escaping the id.
  if (!log::enabled(target, level)) return;
  const log::Field session = log::field("session", protocol::escape_for_log(session_id));
  log::emit(level, target, message, {&session, 1});
}

// At most 1, as there is one slot; a session that is still connecting counts as 0.
std::uint32_t viewers_now(const AgentState& state) { return state.current && state.current->connected() ? 1 : 0; }

Task<void> clear_viewers(AgentState& state) {
  // Skips the file write when the status already shows no viewers.
  if (state.status.viewers == 0) co_return;
  state.status.viewers = 0;
  co_await state.options.write_status(state.status);
}

// Does nothing when the slot is empty. The bye goes out before `forget`, as it could not be sealed
// without the keys.
Task<void> end_current_session(AgentState& state, bool with_bye) {
  if (!state.current) co_return;
  CurrentSession ended = std::move(*state.current);
  state.current.reset();
  const std::string id = ended.id();
  if (with_bye) {
    const protocol::SignalMessage bye(protocol::signal::Bye{"host", id});
    co_await agent::send(*state.signaling, bye);
  }
  state.signaling->security.forget(id);
  co_await ended.session->close();
}

Task<Ending> on_incoming(AgentState& state, IncomingSignal signal) {
  // No envelope means that the channel is closed. The status is cleared first, so it does not go
  // on showing a viewer, and the failed Ending carries the reason to the caller.
  if (!signal.envelope) {
    co_await clear_viewers(state);
    // The session is released as it stands: no bye, no close.
    state.current.reset();
    co_return Ending(fail("signaling channel closed"));
  }
  auto opened = agent::open(state.signaling->security, *signal.envelope, wall_seconds(state.clock));
  if (!opened) {
    QS_DEBUG(signaling::kLogTarget, "ignoring malformed signal: {}", protocol::escape_for_log(opened.error().text()));
    // A signal that does not open is skipped and an empty Ending returned, so one bad message does
    // not count as a closed channel.
    co_return Ending();
  }
  protocol::SignalMessage message = std::move(*opened);
  // Repeats a check `open` has already made.
  if (message.from() != "viewer") co_return Ending();
  if (auto* hello = std::get_if<protocol::signal::Hello>(&message)) {
    protocol::signal::Hello h = std::move(*hello);
    auto step = admit(state, std::move(h));
    co_await std::move(step);
  } else if (std::holds_alternative<protocol::signal::Offer>(message) ||
             std::holds_alternative<protocol::signal::Ice>(message)) {
    auto step = route(state, std::move(message));
    co_await std::move(step);
  } else if (std::holds_alternative<protocol::signal::Bye>(message)) {
    const std::string id = message.session_id();
    co_await viewer_left(state, id);
  }
  co_return Ending();
}

Task<void> on_session_signal(AgentState& state, protocol::SignalMessage message) {
  // A message still queued from a session that has ended is dropped in `send`: its keys are
  // forgotten, so `seal` refuses it.
  co_await agent::send(*state.signaling, message);
}

Task<void> on_session_end(AgentState& state, std::string session_id) {
  // The id is compared because a notice can arrive after its session was replaced; a late one must
  // not close the new viewer's session.
  if (!state.current || state.current->id() != session_id) co_return;
  log_session(log::Level::info, kTarget, "session ended", session_id);
  CurrentSession ended = std::move(*state.current);
  state.current.reset();
  // No bye is sent on this path.
  state.signaling->security.forget(session_id);
  co_await ended.session->close();
}

}  // namespace qs::host::agent::detail
