// The agent loop's own state and event types, shared by its files
// (start-up, the loop, viewers). Not part of the module's interface.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <array>
#include <optional>
#include <variant>

#include "base/log.h"
#include "host/agent/agent.h"

namespace qs::host::agent::detail {

struct SessionSignal {
  protocol::SignalMessage message;
};
struct SessionEnded {
  std::string session_id;
};
struct IncomingSignal {
  std::optional<protocol::JsonValue> envelope;  // none: the queue has closed
};
struct HeartbeatDone {
  std::optional<Result<account::HeartbeatResponse>> outcome;  // none: the task ended without a result
  std::string how_it_ended;
};
struct StopNow {};
struct Wake {};
struct HelperDone {};
using Event = std::variant<SessionSignal, SessionEnded, IncomingSignal, HeartbeatDone, StopNow, Wake, HelperDone>;

// The eight sources, in the order they are listed to each pass.
enum Source : std::size_t {
  kStatusTick,
  kMemoryTick,
  kHeartbeatTimer,
  kHeartbeatTasks,
  kSessionSignals,
  kSessionEnds,
  kIncoming,
  kShutdown,
  kSourceCount
};

struct LastHeartbeat {
  Instant at{};
  local::reachability::Reachability reachability;
};

// Everything start-up creates and the loop owns.
struct AgentState {
  AgentOptions options;
  Clock& clock;
  bool supervised = false;
  UniqueFd instance_listener;
  local::Pairing pairing;
  StreamSettings settings;
  std::shared_ptr<const account::Client> service_client;
  std::shared_ptr<InputLink> input;
  std::optional<SignalingHandle> signaling;
  // The loop keeps one sending end of each session queue, so neither ends.
  Sender<protocol::SignalMessage> session_signals;
  Sender<std::string> session_ends;

  Instant heartbeat_deadline{};
  Duration heartbeat_interval = std::chrono::seconds(20);
  bool heartbeat_running = false;
  std::optional<LastHeartbeat> last_heartbeat;
  std::optional<std::string> account_email;
  bool account_wanted = true;

  local::runtime_status::RuntimeStatus status;
  Instant next_status_tick{};
  Instant next_memory_tick{};
  std::uint64_t memory_peak = 0;
  std::optional<Instant> last_memory_warning;

  std::vector<HeldSignal> held;
  std::optional<CurrentSession> current;

  explicit AgentState(AgentOptions o) : options(std::move(o)), clock(*options.clock) {}
};

// How the loop ends: nothing while it goes on.
using Ending = std::optional<Result<void>>;

// Viewer-facing events (viewers.cpp).
Task<Ending> on_incoming(AgentState& state, IncomingSignal signal);
Task<void> on_session_signal(AgentState& state, protocol::SignalMessage message);
Task<void> on_session_end(AgentState& state, std::string session_id);
// Ends the current session, if any: bye (when asked), keys forgotten, closed.
Task<void> end_current_session(AgentState& state, bool with_bye);
// Viewers 1 when a current session is connected, else 0.
std::uint32_t viewers_now(const AgentState& state);
// Sets viewers to 0 and writes the status file when it was not 0.
Task<void> clear_viewers(AgentState& state);
// Logs one line with the field `session`.
void log_session(log::Level level, std::string_view target, std::string_view message, std::string_view session_id);

// The loop over a started state (loop.cpp).
Task<Result<void>> agent_loop(AgentState& state, Receiver<protocol::SignalMessage> session_signals,
                              Receiver<std::string> session_ends);

}  // namespace qs::host::agent::detail
