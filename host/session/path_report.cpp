// The connection path report.
#include "host/session/path_report.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "host/session/session_log.h"
#include "protocol/log_text.h"
#include "transport/peer/peer_connection.h"

namespace qs::host::session {
namespace {

using transport::IpAddr;

CandidateKind kind_of(std::string_view type) {
  if (type == "host") return CandidateKind::Host;
  if (type == "srflx") return CandidateKind::Srflx;
  if (type == "prflx") return CandidateKind::Prflx;
  if (type == "relay") return CandidateKind::Relay;
  return CandidateKind::Unknown;
}

std::optional<IpAddr> as_v4_if_mapped(const IpAddr& ip) {
  if (!ip.is_v6()) return ip;
  const auto& b = ip.v6_octets();
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return std::nullopt;
  if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
  return IpAddr::v4(b[12], b[13], b[14], b[15]);
}

// None means no readable address, which lets `describe` borrow the other side's family.
std::optional<std::string_view> family(const std::optional<std::string>& address, bool mapped_counts_as_v4) {
  auto ip = display_address(address);
  if (!ip) return std::nullopt;
  if (ip->is_v4()) return "IPv4";
  if (mapped_counts_as_v4 && as_v4_if_mapped(*ip)) return "IPv4";
  return "IPv6";
}

std::string_view network_word(const std::optional<std::string>& address) {
  auto ip = display_address(address);
  if (!ip) return "hidden";
  // Judged as IPv6, a mapped address would match none of the local ranges and come out as
  // "internet".
  if (auto v4 = as_v4_if_mapped(*ip)) {
    const auto o = v4->v4_octets();
    // The masked byte covers a range: 172.20.x.x gives 20 & 0xF0 = 16 and matches, 172.32.x.x
    // gives 32 and does not.
    if (o[0] == 10 || o[0] == 127 || (o[0] == 169 && o[1] == 254) || (o[0] == 172 && (o[1] & 0xF0) == 16) ||
        (o[0] == 192 && o[1] == 168))
      return "same network";
    if (o[0] == 100 && (o[1] & 0xC0) == 64) return "carrier or VPN";
    return "internet";
  }
  const auto& b = ip->v6_octets();
  if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || *ip == IpAddr::v6_loopback())
    return "same network";
  return "internet";
}

// A relay on this computer's side decides alone; otherwise the viewer's kind does. A
// peer-reflexive address is learned from connectivity checks and may belong to a relay, hence the
// open wording.
std::string_view path_kind(const PathRecord& r) {
  if (r.local.kind == CandidateKind::Relay) return "relay";
  switch (r.remote.kind) {
    case CandidateKind::Host:
    case CandidateKind::Srflx:
      return "direct";
    case CandidateKind::Prflx:
      return "direct or relay (peer-reflexive)";
    case CandidateKind::Relay:
      return "relay";
    case CandidateKind::Unknown:
      break;
  }
  return "unknown";
}

std::optional<std::uint64_t> rtt_ms(const std::optional<double>& seconds) {
  // The negated comparison rejects NaN along with zero and negative values.
  if (!seconds || !(*seconds > 0)) return std::nullopt;
  const double ms = std::round(*seconds * 1000.0);
  // The bound is 2^64; casting a double that large would be undefined, so it saturates. Below it,
  // 0.0234 s becomes 23, and 0.0004 s becomes 0, which still counts as a known time.
  if (!(ms < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

const char* to_string(CandidateKind k) {
  switch (k) {
    case CandidateKind::Host:
      return "host";
    case CandidateKind::Srflx:
      return "srflx";
    case CandidateKind::Prflx:
      return "prflx";
    case CandidateKind::Relay:
      return "relay";
    case CandidateKind::Unknown:
      break;
  }
  return "unknown";
}

CandidateInfo CandidateInfo::from_stats(const peer::IceCandidateStats& stats) {
  return CandidateInfo{ascii_lowercase(stats.protocol), stats.address, kind_of(stats.candidate_type)};
}

// Text that is not an IP literal, such as a host name, gives none. "[fe80::1%en0]" loses its
// brackets, then its zone, leaving fe80::1.
std::optional<IpAddr> display_address(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  if (auto zone = t.find('%'); zone != std::string_view::npos) t = t.substr(0, zone);
  auto ip = IpAddr::parse(t);
  if (!ip) return std::nullopt;
  return *ip;
}

const peer::IceCandidateStats* path_candidates(const peer::StatsReport& report, const std::string& id, bool remote) {
  auto of_side = [&](const std::string& key) -> const peer::IceCandidateStats* {
    const auto* c = report.candidate(key);
    return c && c->remote == remote ? c : nullptr;
  };
  // The prefixed key is tried only when the plain id finds nothing or an entry of the other side.
  if (const auto* c = of_side(id)) return c;
  return of_side((remote ? "RTCRemoteIceCandidate_" : "RTCLocalIceCandidate_") + id);
}

std::string PathRecord::describe(bool after_reconnect) const {
  const std::string_view local_family =
      family(local.address, false).value_or(family(remote.address, false).value_or("unknown"));
  const std::string_view remote_family =
      family(remote.address, true).value_or(family(local.address, false).value_or("unknown"));
  const std::string rtt = rtt_ms ? fmt::format("rtt {} ms", *rtt_ms) : std::string("rtt unknown");
  return fmt::format("{}{} · this computer {}/{}/{} · viewer {}/{}/{} {} · {}",
                     after_reconnect ? "connection path after reconnect: " : "connection path: ", path_kind(*this),
                     to_string(local.kind), local.protocol, local_family, to_string(remote.kind), remote.protocol,
                     remote_family, network_word(remote.address), rtt);
}

std::optional<PathRecord> selected_path(const peer::StatsReport& report) {
  const peer::CandidatePairStats* pair = nullptr;
  for (const auto& e : report.entries) {
    const auto* t = std::get_if<peer::TransportStats>(&e);
    // The first transport naming a pair settles the search, even if the report then has no such
    // pair and the result is none.
    if (!t || !t->selected_candidate_pair_id || t->selected_candidate_pair_id->empty()) continue;
    pair = report.pair(*t->selected_candidate_pair_id);
    break;
  }
  if (!pair) return std::nullopt;
  const auto* local = path_candidates(report, pair->local_candidate_id, false);
  const auto* remote = path_candidates(report, pair->remote_candidate_id, true);
  PathRecord r;
  r.rtt_ms = rtt_ms(pair->current_round_trip_time);
  if (local) r.local = CandidateInfo::from_stats(*local);
  if (remote) r.remote = CandidateInfo::from_stats(*remote);
  // A missing candidate still yields a record, with the other side's protocol filled in. A missing
  // viewer entry is then classed as peer-reflexive, so its path reads "direct or relay" unless the
  // local side is a relay.
  if (!local && !remote) {
    r.local.protocol = r.remote.protocol = "udp";
  } else if (!local) {
    r.local.protocol = r.remote.protocol;
  } else if (!remote) {
    r.remote.protocol = r.local.protocol;
  }
  if (!local) r.local.kind = CandidateKind::Unknown;
  if (!remote) r.remote.kind = CandidateKind::Prflx;
  return r;
}

StatsSource stats_of(std::shared_ptr<peer::PeerConnection> pc) {
  // The coroutine reads `pc` through the closure, so the source must outlive each task it starts;
  // `report_connection_path` holds it in its own frame.
  return [pc = std::move(pc)]() -> Task<peer::StatsReport> { co_return co_await pc->get_stats(); };
}

Task<void> report_connection_path(std::string session_id, StatsSource stats, bool after_reconnect, Clock& clock) {
  const Instant deadline = clock.now() + kPathReportWindow;
  std::optional<PathRecord> latest;
  for (;;) {
    const peer::StatsReport report = co_await stats();
    if (auto record = selected_path(report)) {
      if (record->rtt_ms) {
        log_session(log::Level::info, record->describe(after_reconnect), session_id);
        co_return;
      }
      // Kept in case no round-trip time turns up; a later observation without a pair does not
      // erase it.
      latest = std::move(record);
    }
    // Tested after the observation, so at least one is made. If statistics arrive instantly, the
    // last of them falls at 5000 ms.
    if (clock.now() >= deadline) break;
    co_await sleep_for(clock, kPathReportRetry);
  }
  if (latest)
    log_session(log::Level::info, latest->describe(after_reconnect), session_id);
  else
    log_session(log::Level::info, "connection path unknown: no candidate pair selected yet", session_id);
}


}  // namespace qs::host::session
