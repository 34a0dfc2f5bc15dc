// ICE servers as an application configures them (URLs with optional
// credentials) turned into what the agent gathers from: resolved STUN
// servers and TURN-over-UDP relay servers, each remembering its URL text
// for the stats.
//
//   auto set = resolve_ice_servers({{{"stun:127.0.0.1:3478"}, "", ""},
//                                   {{"turn:127.0.0.1:5000?transport=udp"}, "alice", "secret"}});
//   config.stun_servers = set->stun; config.relay_servers = set->relays;
//
// Host names go through the system resolver, which may block: call it on
// the blocking pool. URLs the agent cannot use ("stuns:", "turns:", TURN
// over TCP: the caller reaches those relays through a local tunnel and
// gives the tunnel's "turn:...?transport=udp" URL instead) and names that
// do not resolve are listed apart, not fatal; a malformed URL or a TURN
// URL without credentials fails the whole set.
#pragma once

#include <string>
#include <vector>

#include "transport/error.h"
#include "transport/ice/agent.h"

namespace qs::ice {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct IceServerSet {
  std::vector<StunServer> stun;
  std::vector<RelayServer> relays;
  std::vector<std::string> unsupported;  // URL texts left out: scheme or transport
  std::vector<std::string> unresolved;   // URL texts left out: the host did not resolve
};

error::Result<IceServerSet> resolve_ice_servers(const std::vector<IceServer>& servers);

}  // namespace qs::ice
