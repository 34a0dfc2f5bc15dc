// TURN tunnels: the ICE agent speaks TURN over UDP only, so a relay that is
// reachable only over TCP or TLS gets a tunnel: a UDP socket on 127.0.0.1
// that the agent is given as "turn:127.0.0.1:<port>?transport=udp". Each
// UDP socket of the session that talks to it (a source) gets its own
// stream to the real relay; datagrams from the source are framed for the
// stream, and TURN messages cut from the stream go back to the source as
// datagrams. To the relay each source is an ordinary TURN-over-TCP/TLS
// client.
//
// Bounded everywhere: at most 8 sources per tunnel (idle ones purged after
// 900 s, ended ones after 30 s), 256 queued datagrams per source (more are
// dropped, nothing waits), 5 s to connect and 5 s for the TLS handshake,
// and a relay that sends anything but TURN loses its stream.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/result.h"
#include "transport/ice/stun.h"
#include "transport/signaling/ws_client.h"
#include "transport/socket_addr.h"

namespace qs::viewer {

// The relay to reach.
struct Target {
  std::string host;  // a name or an address literal, as in the relay's URL
  std::uint16_t port = 0;
  bool tls = false;
  // "TLS to 192.0.2.10:443", "TCP to [2001:db8::1]:3478".
  std::string to_string() const;
};

namespace turn_tunnel {

inline constexpr std::size_t kQueueRoom = 256;
inline constexpr std::size_t kMaxSources = 8;
inline constexpr std::size_t kRememberedRequests = 64;

// One datagram framed for the stream, or nothing when it is refused: a
// ChannelData message (first byte 0x40-0x7F) cut to 4 + its length and
// padded with zeros to a multiple of 4, or a whole STUN message as it is.
std::optional<Bytes> to_stream(ByteView datagram);

// The order in which a relay's addresses are tried: IPv4 before IPv6,
// otherwise as the resolver gave them.
std::vector<transport::SocketAddr> connect_order(std::vector<transport::SocketAddr> resolved);

// Cuts whole TURN messages off the front of what a relay stream brought:
// ChannelData with its padding, STUN by its length.
class Cutter {
 public:
  void push(ByteView bytes);
  // The next whole message (ChannelData with its padding); nothing
  // while more bytes are needed; "the server sent something other than
  // TURN" for bytes that are neither.
  Result<std::optional<Bytes>> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
};

// The transaction ids of the last 64 STUN requests written to one stream.
class Requests {
 public:
  // False only for a STUN request whose id is remembered (a retransmission
  // the stream has already carried).
  bool first_time(ByteView datagram);

 private:
  std::deque<ice::stun::TransactionId> ids_;
};

using Accept = std::function<bool(const transport::SocketAddr&)>;

// Seams for tests; the viewer uses the defaults.
struct Options {
  Clock* clock = &real_clock();
  signaling::TrustRoots roots;  // the built-in roots; tests add theirs
  Duration connect_delay = std::chrono::milliseconds(500);
  Duration connect_limit = std::chrono::seconds(5);
};

}  // namespace turn_tunnel

// One open tunnel. Dropping it ends its task and every stream.
class Tunnel {
 public:
  // Binds 127.0.0.1:0 and starts serving on `executor`. Datagrams from
  // addresses `accept` refuses are dropped (the viewer's: the session's
  // own sockets, udp::is_peer_socket).
  static Result<Tunnel> open(asio::any_io_executor executor, Target target, turn_tunnel::Accept accept,
                             turn_tunnel::Options options = {});
  // The same, accepting the session's own sockets.
  static Result<Tunnel> open(asio::any_io_executor executor, Target target);

  Tunnel(Tunnel&&) noexcept;
  Tunnel& operator=(Tunnel&&) noexcept;
  ~Tunnel();

  const Target& target() const;
  const transport::SocketAddr& local() const;
  // "turn:127.0.0.1:<port>?transport=udp"
  std::string ice_url() const;

  struct State;

 private:
  explicit Tunnel(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qs::viewer
