// What the viewer does to each UDP socket its ICE agent binds (the socket
// hook of the peer connection, LargeBuffers): larger kernel buffers (4 MiB
// to receive, 1 MiB to send), and a process-wide record of the session's
// own IPv4 sockets (udp::PEER_SOCKETS), so that the relay tunnels accept
// datagrams only from them.
//
// A socket is recorded under its bound IPv4 address and port, 0.0.0.0 as
// 127.0.0.1 (what a wildcard socket sends from to a loopback tunnel), from
// its bind until it closes. IPv6 sockets, sockets with address reuse on
// and sockets whose address cannot be read are not recorded.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "transport/ice/driver.h"
#include "transport/socket_addr.h"

namespace qs::viewer {

class LargeBuffers {
 public:
  static constexpr int kReceiveBytes = 4 << 20;
  static constexpr int kSendBytes = 1 << 20;

  // Enlarges the buffers (a refusal is a warning, each time; the granted
  // receive size is logged once per process) and records the socket.
  static void opened(int fd);
  // Removes the socket's record.
  static void closed(int fd);

  // The hook to set on the peer connection's configuration.
  static ice::SocketHook hook();
};

namespace udp {

// The recorded sockets: descriptor → the address it is known by.
struct PeerSockets {
  std::mutex mu;
  std::map<int, transport::SocketAddr> by_fd;
};
extern PeerSockets PEER_SOCKETS;

// The socket hook of a session's peer connection.
ice::SocketHook runtime();

// Whether `address` is the address of a recorded socket.
bool is_peer_socket(const transport::SocketAddr& address);

}  // namespace udp
}  // namespace qs::viewer
