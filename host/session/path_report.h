// The connection path report: once per connection, and again after each
// recovery, one log line saying how the viewer is reached, e.g.
//
//   connection path: direct · this computer host/udp/IPv4 · viewer srflx/udp/IPv4 internet · rtt 23 ms
//
// The task looks for the selected candidate pair in the statistics every
// 250 ms for up to 5 s and logs as soon as the pair has a round-trip time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/clock.h"
#include "transport/peer/stats.h"
#include "transport/socket_addr.h"

namespace qs::peer {
class PeerConnection;
}

namespace qs::host::session {

inline constexpr Duration kPathReportWindow = std::chrono::seconds(5);
inline constexpr Duration kPathReportRetry = std::chrono::milliseconds(250);

enum class CandidateKind { Host, Srflx, Prflx, Relay, Unknown };
const char* to_string(CandidateKind k);  // "host", "srflx", ...

struct CandidateInfo {
  std::string protocol;  // ASCII lower case
  std::optional<std::string> address;
  CandidateKind kind = CandidateKind::Unknown;
  static CandidateInfo from_stats(const peer::IceCandidateStats& stats);
};

struct PathRecord {
  std::optional<std::uint64_t> rtt_ms;
  CandidateInfo local;
  CandidateInfo remote;
  std::string describe(bool after_reconnect) const;
};

// The address in a candidate entry: brackets stripped, an IPv6 zone cut.
std::optional<transport::IpAddr> display_address(const std::optional<std::string>& text);

// The candidate entry stored under `id`, or under "RTCLocalIceCandidate_<id>"
// / "RTCRemoteIceCandidate_<id>", provided it is of the asked side.
const peer::IceCandidateStats* path_candidates(const peer::StatsReport& report, const std::string& id, bool remote);

// One observation of the selected pair; none when the report names no pair.
std::optional<PathRecord> selected_path(const peer::StatsReport& report);

using StatsSource = std::function<Task<peer::StatsReport>()>;
// The statistics of a peer connection (kept alive by the source).
StatsSource stats_of(std::shared_ptr<peer::PeerConnection> pc);

// The task body: logs one line (INFO, field `session`) and ends.
Task<void> report_connection_path(std::string session_id, StatsSource stats, bool after_reconnect, Clock& clock);

}  // namespace qs::host::session
