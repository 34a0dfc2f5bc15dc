// What the ICE agent needs of a TURN client to gather and use relayed
// candidates: a sans-I/O allocation on one server, fed the datagrams that
// arrive from that server on the agent's socket, and polled for datagrams
// to the server, events and its next deadline.
//
// The agent makes one `RelayClient` per TURN server and per local socket of
// the server's address family, through the `RelayFactory` of its
// configuration, calls `allocate`, and on `Allocated` announces a relayed
// candidate. Checks and data to a remote candidate from that relayed
// candidate go through `send`, after `create_permission` for the peer's IP;
// `Data` events come back as datagrams received on the relayed candidate.
// The TURN client of this folder (`TurnClient`) has this shape; an adapter
// that wraps it is all a caller needs to supply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.h"
#include "base/encoding.h"
#include "transport/error.h"
#include "transport/socket_addr.h"

namespace qs::ice {

// One TURN server as the agent is configured with it.
struct RelayServer {
  transport::SocketAddr address;  // resolved
  std::string url;                // as configured ("turn:127.0.0.1:3478?transport=udp")
  std::string username;
  std::string password;
};

namespace relay_event {
struct Allocated {
  transport::SocketAddr relayed;
  transport::SocketAddr mapped;
};
struct Failed {
  error::Error error;
};
// A working allocation ended.
struct Lost {
  error::Error error;
};
struct Data {
  transport::SocketAddr peer;
  Bytes data;
};
}  // namespace relay_event

using RelayEvent = std::variant<relay_event::Allocated, relay_event::Failed, relay_event::Lost,
                                relay_event::Data>;

struct RelayTransmit {
  transport::SocketAddr destination;  // the server
  Bytes payload;
};

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual void allocate(Instant now) = 0;
  // Installs (and keeps fresh) a permission for `peer`; repeated calls for
  // an installed peer do nothing.
  virtual void create_permission(const transport::IpAddr& peer, Instant now) = 0;
  virtual error::Result<void> send(const transport::SocketAddr& peer, ByteView data, Instant now) = 0;
  virtual void close(Instant now) = 0;
  // False when the datagram is not for this client.
  virtual bool handle_input(Instant now, const transport::SocketAddr& from, ByteView datagram) = 0;
  virtual void handle_timeout(Instant now) = 0;
  virtual std::optional<RelayTransmit> poll_transmit() = 0;
  virtual std::optional<RelayEvent> poll_event() = 0;
  virtual std::optional<Instant> poll_timeout() const = 0;
};

using RelayFactory = std::function<std::unique_ptr<RelayClient>(const RelayServer& server)>;

}  // namespace qs::ice
