// What the session does to ICE candidate lines on their way to the viewer:
//
// - host candidates on carrier-grade NAT or Tailscale-style VPN addresses
//   (100.64.0.0/10, fd7a:115c:a1e0::/48) keep their type preference but get
//   the lowest local preference, so that the viewer tries them last;
// - one extra server-reflexive candidate per session for the address that
//   the router maps, or that the user forwarded by hand, to the session's
//   UDP port (see `RouterHints`).
//
// A candidate line, fields counted from 0:
//   candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> [raddr <a> rport <p>] ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/socket_addr.h"

namespace qs::host::session {

// The line with the priority rewritten when it is a host candidate on one of
// those addresses; otherwise the line unchanged.
std::string rewrite_host_priority(const std::string& line);

// What the session knows of the router's view of its claimed UDP port.
struct RouterHints {
  std::optional<transport::SocketAddr> mapped;  // external side of the router mapping
  transport::IpAddr local_address;              // the routed local IPv4 address
  std::uint16_t local_port = 0;                 // the session port
  bool forward_allowed = false;                 // false whenever `mapped` is present
  bool announced = false;                       // an extra candidate was derived already
};

struct ExtraCandidate {
  std::string line;
  transport::SocketAddr announced;  // the address the line offers
  std::string_view description;     // "the router's port mapping" / "a port forward set up by hand"
};

// Derives at most one extra candidate from a gathered one, updating
// `announced`.
std::optional<ExtraCandidate> extra_candidate(RouterHints& hints, std::string_view gathered_line);

// The line split at ASCII white space (space, tab, LF, FF, CR), empty pieces
// left out.
std::vector<std::string_view> candidate_fields(std::string_view line);

}  // namespace qs::host::session
