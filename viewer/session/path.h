// The two small records the supervisor leans on for the network path.
//
// The path lookup turns one statistics report of the peer connection into a
// `PathInfo`: which local and which remote candidate carry the session and
// whether the path goes through a relay. A candidate gathered through a
// relay that the session reaches by a local tunnel shows that relay's real
// transport ("tcp", "tls") from the relay-label table; any other shows its
// protocol in lower case.
//
// `Recovery` follows a lost path from the loss until the connection is back
// or the session gives up (18 s after the first loss): grace (5 s, or cut
// short by a failed state), reopening (signalling opened again), restarting
// (an ICE-restart offer out, repeated every 2 s), answered (the restart was
// answered; waiting for the connected state). The supervisor moves the
// phases itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "transport/peer/stats.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs::viewer::session {

// Prefixes with which a report may write a candidate's id.
inline constexpr std::string_view kLocalCandidatePrefix = "RTCLocalIceCandidate_";
inline constexpr std::string_view kRemoteCandidatePrefix = "RTCRemoteIceCandidate_";

// The path the candidates `local_id` and `remote_id` make, looked up among
// `entries`; none when either candidate is not listed (the last entry listed
// under an id counts).
std::optional<PathInfo> path_candidates(std::string_view local_id, std::string_view remote_id,
                                        const std::vector<peer::StatsEntry>& entries,
                                        const std::vector<RelayLabel>& relay_labels);

// The path of the report's selected candidate pair; none without a transport
// entry, a selected pair or that pair's entry.
std::optional<PathInfo> selected_path(const peer::StatsReport& report, const std::vector<RelayLabel>& relay_labels);

// How long a lost path may take to come back before signalling is opened
// again for an ICE restart.
inline constexpr Duration kRecoveryGrace = std::chrono::seconds(5);
// The session gives up this long after the loss.
inline constexpr Duration kRecoveryLimit = std::chrono::seconds(18);
// An unanswered restart offer goes out again after this long; a failed
// reopen of signalling is retried after as long.
inline constexpr Duration kRestartRepeat = std::chrono::seconds(2);
inline constexpr Duration kReopenRetry = std::chrono::seconds(2);

struct Recovery {
  enum class Phase { Idle, Grace, Reopening, Restarting, Answered };

  // When the path was lost.
  Instant lost_at{};
  Phase phase = Phase::Idle;
  // Grace: the grace deadline. Restarting: when the last restart offer went out.
  Instant at{};

  bool running() const { return phase != Phase::Idle; }
  // Starts a recovery in grace, unless one runs already (its first loss then
  // still counts).
  void lost(Instant now);
  void clear() { phase = Phase::Idle; }
  // When the supervisor next has to act on the recovery: the give-up instant,
  // or earlier the grace deadline (grace) or the next restart offer
  // (restarting); none while idle.
  std::optional<Instant> deadline() const;
};

const char* to_string(Recovery::Phase phase);

}  // namespace qs::viewer::session
