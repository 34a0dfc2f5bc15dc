// The agent's relay clients on this folder's TURN client: one `TurnClient`
// per relay server, seen through the `RelayClient` interface.
//
//   AgentConfig c;
//   c.relay_servers = {RelayServer{addr, "turn:127.0.0.1:3478?transport=udp", user, pass}};
//   c.relay_factory = turn_relay_factory();
#pragma once

#include "transport/ice/relay.h"
#include "transport/ice/turn_client.h"

namespace qs::ice {

class TurnRelay final : public RelayClient {
 public:
  explicit TurnRelay(TurnConfig config);

  void allocate(Instant now) override;
  void create_permission(const transport::IpAddr& peer, Instant now) override;
  error::Result<void> send(const transport::SocketAddr& peer, ByteView data, Instant now) override;
  void close(Instant now) override;
  bool handle_input(Instant now, const transport::SocketAddr& from, ByteView datagram) override;
  void handle_timeout(Instant now) override;
  std::optional<RelayTransmit> poll_transmit() override;
  std::optional<RelayEvent> poll_event() override;
  std::optional<Instant> poll_timeout() const override;

 private:
  TurnClient turn_;
  std::optional<RelayEvent> failed_;  // an allocation that could not start
};

// Makes a `TurnRelay` for each relay server; `base` gives the settings
// other than the server, its URL and the credentials.
RelayFactory turn_relay_factory(TurnConfig base = {});

}  // namespace qs::ice
