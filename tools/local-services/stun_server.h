// Loopback stand-in of a STUN server, for tests and demos: a Binding
// responder (RFC 8489) with the NAT behaviour discovery of RFC 5780.
//
// `StunServer::start()` binds four UDP sockets on ports the system picks:
// the primary address and port (127.0.0.1:P1), the alternate port on the
// primary address (127.0.0.1:P2) and the same two ports on the alternate
// address (127.0.0.2:P1, 127.0.0.2:P2). Every Binding request gets a
// success response with XOR-MAPPED-ADDRESS (the sender as seen here),
// RESPONSE-ORIGIN (the socket that answers) and OTHER-ADDRESS
// (127.0.0.2:P2). A CHANGE-REQUEST moves the answer to the socket with the
// other address and/or the other port, as RFC 5780 section 6 asks. The
// answer carries FINGERPRINT when the request did.
//
// Tests script misbehaviour with `set_behaviour`: drop plain requests or
// change requests, answer a change request from the receiving socket (a
// server that cannot change), leave OTHER-ADDRESS out, or report another
// address than the sender's (as a NAT in front of the client would). Every
// request is recorded before it is answered.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "transport/socket_addr.h"

namespace qs::local_services {

struct StunBehaviour {
  bool answer_plain = true;      // Binding requests without CHANGE-REQUEST
  bool answer_change = true;     // ... with CHANGE-REQUEST (false: dropped)
  bool honour_change = true;     // false: answered from the receiving socket
  bool other_address = true;     // OTHER-ADDRESS in answers
  // XOR-MAPPED-ADDRESS names this address (with the sender's port) instead
  // of the sender's own.
  std::optional<transport::IpAddr> mapped_ip{};
};

struct StunRequestRecord {
  transport::SocketAddr from;
  transport::SocketAddr to;  // the socket that received it
  std::array<std::uint8_t, 12> transaction_id{};
  bool change_ip = false;
  bool change_port = false;
};

class StunServer {
 public:
  static Result<std::unique_ptr<StunServer>> start(
      transport::IpAddr primary = transport::IpAddr::v4_loopback(),
      transport::IpAddr alternate = transport::IpAddr::v4(127, 0, 0, 2));
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  // Primary address and port: where clients send.
  transport::SocketAddr address() const;
  // Alternate address and port: what OTHER-ADDRESS says.
  transport::SocketAddr other_address() const;
  // "stun:127.0.0.1:<P1>".
  std::string url() const;

  void set_behaviour(StunBehaviour behaviour);
  // Every Binding request received so far, oldest first.
  std::vector<StunRequestRecord> requests() const;

  // Closes the sockets (also done on destruction).
  void stop();

  struct State;

 private:
  StunServer();
  std::unique_ptr<State> state_;
};

}  // namespace qs::local_services
