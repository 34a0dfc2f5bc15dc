/*
 * Finds the two candidates behind the selected pair in a statistics report and computes when a
 * lost path next needs action. The lookup goes from the pair's ids to the matching entries and
 * copies what it needs, so the result does not depend on the report's lifetime. The recovery
 * record does no waiting itself: its owner sets the phase and times, and reads the deadline from
 * them.
 */
#include "viewer/session/path.h"

#include <algorithm>
#include <variant>

#include "base/ascii.h"

namespace qs::viewer::session {

namespace {

// Only the entry's id may carry the prefix: "RTCLocalIceCandidate_abc" matches "abc", but not the
// reverse. Comparing sizes first rules out partial matches.
bool names(std::string_view entry_id, std::string_view id, std::string_view prefix) {
  if (entry_id == id) return true;
  return entry_id.size() == prefix.size() + id.size() && entry_id.substr(0, prefix.size()) == prefix &&
         entry_id.substr(prefix.size()) == id;
}

bridge::Candidate candidate_of(const peer::IceCandidateStats& s, const std::vector<RelayLabel>& relay_labels) {
  bridge::Candidate c;
  c.kind = s.candidate_type;
  c.address = s.address.value_or("");
  c.port = s.port;
  const auto label = std::find_if(relay_labels.begin(), relay_labels.end(),
                                  [&](const RelayLabel& l) { return l.url == s.url; });
  // The first label whose URL equals the candidate's wins and is used as written; only the
  // fallback is lowercased.
  c.protocol = label != relay_labels.end() ? label->label : ascii_lowercase(s.protocol);
  return c;
}

}  // namespace

std::optional<PathInfo> path_candidates(std::string_view local_id, std::string_view remote_id,
                                        const std::vector<peer::StatsEntry>& entries,
                                        const std::vector<RelayLabel>& relay_labels) {
  const peer::IceCandidateStats* local = nullptr;
  const peer::IceCandidateStats* remote = nullptr;
  for (const auto& entry : entries) {
    const auto* c = std::get_if<peer::IceCandidateStats>(&entry);
    if (!c) continue;
    // The side is checked along with the id, so a remote entry cannot stand in for a local one.
    if (!c->remote && names(c->id, local_id, kLocalCandidatePrefix)) local = c;
    if (c->remote && names(c->id, remote_id, kRemoteCandidatePrefix)) remote = c;
  }
  if (!local || !remote) return std::nullopt;
  PathInfo path;
  path.relayed = local->candidate_type == "relay" || remote->candidate_type == "relay";
  path.local = candidate_of(*local, relay_labels);
  path.remote = candidate_of(*remote, relay_labels);
  return path;
}

std::optional<PathInfo> selected_path(const peer::StatsReport& report, const std::vector<RelayLabel>& relay_labels) {
  const peer::CandidatePairStats* pair = report.selected_pair();
  if (!pair) return std::nullopt;
  return path_candidates(pair->local_candidate_id, pair->remote_candidate_id, report.entries, relay_labels);
}

void Recovery::lost(Instant now) {
  // A repeated loss must not move lost_at, or a flapping path would keep pushing the give-up time
  // back.
  if (running()) return;
  lost_at = now;
  phase = Phase::Grace;
  at = now + kRecoveryGrace;
}

std::optional<Instant> Recovery::deadline() const {
  const Instant give_up = lost_at + kRecoveryLimit;
  switch (phase) {
    case Phase::Idle:
      return std::nullopt;
    case Phase::Grace:
      return std::min(give_up, at);
    case Phase::Restarting:
      // Relies on `at` holding the time of the last offer. One sent 17 s after the loss would
      // repeat at 19 s, so the 18 s limit comes first.
      return std::min(give_up, at + kRestartRepeat);
    case Phase::Reopening:
    case Phase::Answered:
      break;
  }
  return give_up;
}

const char* to_string(Recovery::Phase phase) {
  switch (phase) {
    case Recovery::Phase::Idle:
      return "idle";
    case Recovery::Phase::Grace:
      return "grace";
    case Recovery::Phase::Reopening:
      return "reopening";
    case Recovery::Phase::Restarting:
      return "restarting";
    case Recovery::Phase::Answered:
      break;
  }
  return "answered";
}

}  // namespace qs::viewer::session
