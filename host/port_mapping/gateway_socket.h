// The UDP socket of one or two exchanges with the gateway (the two NAT-PMP
// requests of one attempt share one), and the loop that runs an exchange
// core on it: send what the core hands out, give it every datagram from the
// gateway, wake it at its deadline on the injectable clock.
#pragma once

#include <memory>
#include <optional>

#include "base/async.h"
#include "base/clock.h"
#include "host/port_mapping/exchange.h"
#include "transport/socket_addr.h"

namespace qs::host::port_mapping {

class GatewaySocket {
 public:
  // Bound to port 0 on 0.0.0.0 (on 127.0.0.1 for a gateway on a 127.x
  // address) and connected to `gateway`, so that only its datagrams arrive.
  // None when that fails or the socket's local address is not an IPv4
  // address other than 0.0.0.0.
  static std::optional<GatewaySocket> open(asio::any_io_executor executor,
                                           const transport::SocketAddr& gateway);
  GatewaySocket(GatewaySocket&&) noexcept;
  GatewaySocket& operator=(GatewaySocket&&) noexcept;
  ~GatewaySocket();

  // The PCP client address and the internal address of a NAT-PMP mapping.
  const transport::IpAddr& local_ipv4() const;

  // Runs `exchange` to its end (an answer, no answer, or a socket error).
  Task<void> run(ExchangeCore& exchange, Clock& clock);

 private:
  struct Impl;
  explicit GatewaySocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::host::port_mapping
