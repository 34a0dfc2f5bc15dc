// One mapping attempt (`map_port`): PCP, then NAT-PMP, then UPnP IGD, with
// the UPnP search running beside the first two; and the removal of a
// mapping when the agent shuts down.
//
// Every address the attempt reaches for is part of `Network`, so that tests
// point all of it at loopback stand-ins: the routed address, the default
// gateway and its port, the SSDP destination and the STUN servers of the
// reachability probe. `Network::system()` is what the agent uses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "host/port_mapping/ice_interfaces.h"
#include "host/port_mapping/outcome.h"
#include "host/port_mapping/upnp_client.h"

namespace qs::host::port_mapping {

inline constexpr std::string_view kLogTarget = "quillstone_host::port_mapping";

struct Network {
  std::function<std::optional<IpAddr>()> routed_ipv4;
  // Blocking: runs on the blocking pool.
  std::function<std::optional<IpAddr>()> default_gateway;
  std::function<std::vector<ice_interfaces::InterfaceAddr>()> interface_addrs;
  std::uint16_t gateway_port = kGatewayPort;
  UpnpSearchSettings upnp;
  Duration soap_timeout = std::chrono::seconds(5);
  // Spreads PCP renewals over the lease: a number in [0, 1).
  std::function<double()> random_unit;

  // The reachability probe: two STUN servers implementing RFC 5780
  // ("host:port", asked in order), each name resolved within
  // `resolve_limit`, and the UDP port the probe binds (the session port).
  std::vector<std::string> stun_servers;
  Duration resolve_limit = std::chrono::seconds(2);
  std::uint16_t probe_port = kSessionPort;
  // Whether a server's OTHER-ADDRESS can tell anything: a public address.
  std::function<bool(const IpAddr&)> usable_other_address = is_public_ipv4;

  // The real network: the system's routes and interfaces, the SSDP group,
  // the gateway's port 5351 and the public reachability STUN servers, with
  // the settings below applied from the environment.
  static Network system();
};

// Settings that point the router and reachability traffic elsewhere (a
// loopback stand-in in tests and demos; another router or STUN server for
// diagnosis):
//   QUILLSTONE_REACHABILITY_STUN  comma-separated "host:port" servers of the
//                                 probe; empty: no probe at all
//   QUILLSTONE_GATEWAY            the router, "a.b.c.d" or "a.b.c.d:port",
//                                 instead of the default route's gateway
//   QUILLSTONE_SSDP_ADDRESS       where the UPnP search goes, "a.b.c.d:port"
// A value that cannot be read turns the traffic it governs off (and says
// so in the returned problems): it never falls back to the real network.
std::vector<std::string> apply_network_settings(Network& network,
                                                const std::function<std::optional<std::string>(const char*)>& get);

// The reachability STUN servers of `Network::system()`.
inline constexpr std::string_view kDefaultStunServers[] = {"stun.stunprotocol.org:3478",
                                                           "stun.sipnet.net:3478"};

// One attempt; `previous` (the current mapping, when renewing) only
// supplies the suggested external port and, for PCP, address.
Task<MapOutcome> map_port(Clock& clock, const Network& network, const std::optional<PortMapping>& previous,
                          MappingNonce nonce);

// Removes `mapping` from the router within `limit`; true when the router
// confirmed. Logs the result.
Task<bool> remove_mapping(Clock& clock, const Network& network, const PortMapping& mapping,
                          Duration limit = std::chrono::milliseconds(1500));

}  // namespace qs::host::port_mapping
