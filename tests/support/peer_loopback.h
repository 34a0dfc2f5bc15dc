// A peer-connection configuration for loopback only: one socket on
// 127.0.0.1, no STUN or TURN server. Shared by the peer-connection tests and
// the benchmarks that run over real sockets.
#pragma once

#include "transport/peer/peer_connection.h"

namespace qs::peer::testing {

inline Configuration loopback_config() {
  Configuration c;
  c.bind_list = {transport::SocketAddr(transport::IpAddr::v4_loopback(), 0)};
  c.loopback_candidates = true;
  return c;
}

}  // namespace qs::peer::testing
