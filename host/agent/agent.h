// The host agent's `run`: start-up with its refusals and the single-instance
// guard, then one loop over eight sources until shutdown, removal from the
// account, a memory restart or the end of signalling.
//
//   status tick (2 s) ─┐
//   memory tick (60 s) ┤
//   heartbeat timer ───┤                     ┌─ heartbeat task (blocking pool)
//   heartbeat result ──┤                     │
//   session signals ───┼──▶ one event queue ─┼─▶ agent loop ──▶ agent::send
//   session ends ──────┤    (one pass, one   │        │
//   incoming signals ──┤     event, fairly)  │        └──▶ ViewerSession (one at a time)
//   shutdown watch ────┘                     └─ runtime-status.json (blocking pool)
//
// Each queue source is taken one value at a time by a helper that waits for
// the loop to finish with it, so the queues keep their room and their order;
// timers are deadlines the loop keeps itself. When several sources are ready,
// each pass starts looking at a pseudo-random one.
//
// Negotiation never waits on the loop: an answer joins the session signal
// queue without waiting for room (behind the messages already queued), and
// the loop sends it in its turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "host/agent/neighbours.h"
#include "host/agent/signaling.h"
#include "host/local/config.h"
#include "host/agent/memory.h"
#include "host/local/runtime_status.h"
#include "host/account/account_api.h"

namespace qs::host::agent {

inline constexpr std::string_view kTarget = "quillstone_host::agent";
inline constexpr std::string_view kSessionTarget = "quillstone_host::session";
inline constexpr std::uint16_t kInstancePort = 47631;
inline constexpr std::size_t kSessionSignalRoom = 64;
inline constexpr std::size_t kSessionEndRoom = 8;

// --- held signals ------------------------------------------------------------

inline constexpr std::size_t kMaxHeld = 128;
inline constexpr Duration kHeldFor = std::chrono::seconds(10);

// An `offer` or `ice` of a session that is not current (yet).
struct HeldSignal {
  Instant received{};
  protocol::SignalMessage message;
};

// Drops entries 10 s old or older, then appends the message unless 128
// entries remain (the new one is then discarded).
void hold_signal(std::vector<HeldSignal>& held, Instant now, protocol::SignalMessage message);
// Moves out the messages of `session_id`, in arrival order.
std::vector<protocol::SignalMessage> take_held(std::vector<HeldSignal>& held, std::string_view session_id);

// --- negotiation ---------------------------------------------------------------

inline constexpr std::size_t kMaxPendingCandidates = 128;

// The current session with what the negotiation keeps of it.
struct CurrentSession {
  std::unique_ptr<ViewerSession> session;
  bool remote_description_set = false;
  // The offer of the last successful negotiation and the answer sent for it.
  std::optional<std::pair<std::string, std::string>> last_exchange;
  // Candidates that arrived before the first offer was applied.
  std::vector<protocol::IceCandidateInit> pending_candidates;
  bool events_started = false;

  const std::string& id() const { return session->id(); }
  bool connected() const { return session->connected(); }
};

// The answer text as the viewer receives it: every "a=ssrc-group:FEC " becomes
// "a=ssrc-group:FEC-FR ".
std::string rewrite_fec_group(std::string_view sdp);

// Adds a viewer candidate, or keeps it (at most 128) until the first offer
// was applied. A candidate the peer connection refuses is logged and skipped.
Task<void> add_remote_candidate(CurrentSession& current, protocol::IceCandidateInit candidate);

// One `offer` or `ice` of the current session. Answers go to `answers`
// without waiting for room. A failed first offer ends the session (bye, keys
// forgotten, closed, slot emptied); a failed re-offer keeps it.
Task<void> answer_offer(std::optional<CurrentSession>& slot, SignalingHandle& signaling,
                        Sender<protocol::SignalMessage>& answers, protocol::SignalMessage message);

// --- heartbeat ---------------------------------------------------------------

struct HeartbeatInput {
  std::shared_ptr<const account::Client> client;
  local::Pairing pairing;
  local::reachability::Reachability reachability;
  bool account_wanted = true;
};

// One beat on the blocking pool (the service client bounds connect and total
// time); 403 gives the `Removed` error.
Task<Result<account::HeartbeatResponse>> heartbeat(HeartbeatInput input);

// --- run -----------------------------------------------------------------------

// The seams of one run. `from_environment` gives the program's values.
struct AgentOptions {
  Clock* clock = &real_clock();
  bool supervised = false;  // QUILLSTONE_SUPERVISED present
  bool replacing = false;   // QUILLSTONE_REPLACING present

  std::string instance_host = "127.0.0.1";
  std::uint16_t instance_port = kInstancePort;
  Duration replace_wait = std::chrono::seconds(30);
  Duration replace_retry = std::chrono::milliseconds(250);

  Neighbours neighbours;
  // Builds the account service client for `apiBase`.
  std::function<Result<std::shared_ptr<const account::Client>>(const std::string& api_base)> service_client;
  std::function<SignalingHandle(asio::any_io_executor, const local::Pairing&)> start_signaling;
  std::function<Task<Result<account::HeartbeatResponse>>(HeartbeatInput)> heartbeat;
  // Writes runtime-status.json (stamping `updatedAtMs`); failures are the writer's.
  std::function<Task<void>(local::runtime_status::RuntimeStatus&)> write_status;
  std::function<Task<std::optional<std::string>>(std::string device_id)> read_account_email;
  std::function<Task<Result<void>>(std::string device_id, std::string email)> save_account_email;

  memory::MemoryThresholds thresholds;
  // The process's memory footprint in bytes, or nothing when it cannot be read.
  std::function<Task<std::optional<std::uint64_t>>()> footprint;
  // Ends the process for a restart (the program's never returns).
  std::function<void()> restart_host;

  bool watch_sigint = true;
  int stdin_fd = 0;  // watched for hang-up when supervised
  // Tests: a value received here stops the loop as SIGINT does.
  std::optional<Receiver<bool>> stop_requests;
  // The fair start of each pass.
  std::function<std::uint32_t()> random;

  // The program's values: environment flags, the real clock, the default
  // neighbours and service calls.
  static AgentOptions from_environment();
};

// The result of `run` when the memory watchdog's restart returns (only in
// tests: the program's restart ends the process).
inline constexpr std::string_view kRestartedText = "the host restarts to free memory";

// The body of `quillstone-host run`. Success after an orderly shutdown; the
// `Removed` error after the service removed this computer; any other error
// for a refusal or the end of signalling. Run it on a strand.
Task<Result<void>> run(local::Config config, AgentOptions options);

// The single-instance guard: a listening TCP socket on host:port (address
// reuse allowed, no port sharing), never accepted from.
Result<UniqueFd> bind_instance_listener(const std::string& host, std::uint16_t port);

}  // namespace qs::host::agent
