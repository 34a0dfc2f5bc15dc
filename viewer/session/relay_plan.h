// Which of a grant's relay servers the session's ICE agent reaches over UDP
// itself and which through a local TURN tunnel over TCP or TLS: per server,
// every usable "turn:" UDP URL, and at most one TCP and one TLS relay (the
// first listed, unless a later one uses the usual port 80 or 443 and the
// first does not); four tunnels at most for the whole session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/ice/ice_servers.h"
#include "viewer/app/grant.h"

namespace qs::viewer::session {

// One relay to be reached through a tunnel.
struct TunneledServer {
  std::string host;  // as in the URL: a name or an address literal
  std::uint16_t port = 0;
  std::string username;
  std::string credential;
  bool tls = false;  // the URL was "turns:"
  friend bool operator==(const TunneledServer&, const TunneledServer&) = default;
};

inline constexpr std::size_t kMaxTunnels = 4;

struct RelayPlan {
  std::vector<ice::IceServer> udp;       // used by the ICE agent directly
  std::vector<TunneledServer> tunneled;  // at most kMaxTunnels
};

RelayPlan relay_plan(const std::vector<IceServer>& servers);

}  // namespace qs::viewer::session
