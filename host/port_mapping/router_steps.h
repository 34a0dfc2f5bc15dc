// The PCP and NAT-PMP steps of a mapping attempt and the removal of a
// mapping made by either, each over its own gateway socket. A step gives
// an outcome, or nothing when the router did not speak the protocol (no
// answer, or a PCP version answer) so that the attempt tries the next one.
#pragma once

#include <optional>

#include "base/async.h"
#include "base/clock.h"
#include "host/port_mapping/outcome.h"

namespace qs::host::port_mapping {

struct RouterTarget {
  IpAddr gateway;
  std::uint16_t port = kGatewayPort;  // 5351; tests use a free loopback port
};

// Creates (or renews) the mapping by PCP MAP. `r` in [0, 1) spreads the
// renewal over the lease.
Task<std::optional<MapOutcome>> pcp_step(asio::any_io_executor executor, Clock& clock,
                                         const RouterTarget& target, const MappingNonce& nonce,
                                         const std::optional<PortMapping>& previous, double r);

// Asks for the external address, then for the mapping, over one socket.
Task<std::optional<MapOutcome>> nat_pmp_step(asio::any_io_executor executor, Clock& clock,
                                             const RouterTarget& target,
                                             const std::optional<PortMapping>& previous);

// PCP MAP with lifetime 0 for the mapping's external address and port;
// true when the router confirmed.
Task<bool> pcp_remove(asio::any_io_executor executor, Clock& clock, const RouterTarget& target,
                      const MappingNonce& nonce, const SocketAddr& external);
// The 12-byte NAT-PMP removal; true when the router confirmed.
Task<bool> nat_pmp_remove(asio::any_io_executor executor, Clock& clock, const RouterTarget& target);

}  // namespace qs::host::port_mapping
