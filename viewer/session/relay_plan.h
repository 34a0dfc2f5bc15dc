// Which of a grant's relay servers the session's ICE agent reaches over UDP
// itself and which through a local TURN tunnel over TCP or TLS: per server,
// every usable "turn:" UDP URL, and at most one TCP and one TLS relay (the
// first listed, unless a later one uses the usual port 80 or 443 and the
// first does not); four tunnels at most for the whole session. `Relay`
// then opens the tunnels and `BindAddrs` names the addresses the session's
// UDP sockets are bound to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "transport/ice/ice_servers.h"
#include "transport/socket_addr.h"
#include "viewer/app/grant.h"
#include "viewer/connect/turn_tunnel.h"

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

// The relays of one session: the ICE-server entries (first the plan's UDP
// entries, then one per opened tunnel) and the open tunnels, in the order
// of their entries. The session owns it; dropping it stops the tunnels.
struct Relay {
  std::vector<ice::IceServer> servers;
  std::vector<Tunnel> tunnels;

  // Opens a tunnel for each tunnelled relay in order (accepting the
  // session's own sockets) and adds its "turn:127.0.0.1:<port>?transport=udp"
  // entry. A tunnel that cannot be opened is left out with a warning; the
  // call never fails.
  static Relay open(asio::any_io_executor executor, std::vector<ice::IceServer> udp,
                    std::vector<TunneledServer> tunneled, turn_tunnel::Options options = {});

  // The transports in use, such as "UDP, TLS": UDP when some entry is not a
  // tunnel's, TCP and TLS by the tunnels' targets; "" for an empty relay.
  std::string transports() const;
};

// Where the session's UDP sockets are bound: the `--bind` address, or every
// usable local address on a port of the system's choice.
struct BindAddrs {
  std::optional<std::string> bind;
  // The texts used without a bind address (the usable interfaces); tests
  // give their own.
  std::function<std::vector<std::string>()> interfaces;

  // Each text resolved ("address:port", a host name through the system
  // resolver, which may block), the results concatenated in order; the
  // first text that does not resolve fails the whole call with its error.
  Result<std::vector<transport::SocketAddr>> to_socket_addrs() const;
};

}  // namespace qs::viewer::session
