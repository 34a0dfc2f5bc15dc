// Which local addresses the viewer's ICE agent works with, by the interface
// rules the host applies too (transport/ice_interfaces.h):
//
// - udp_addrs: the bind addresses of a session's UDP sockets: the usable
//   interface addresses (no loopback, link-local or unspecified ones), each
//   once, leaving out the interfaces that share the routed interface's IPv4
//   network (Wi-Fi and Ethernet on one home network); the two wildcards
//   when the routed interface cannot be found;
// - prefer_direct: host candidates on carrier-grade NAT or VPN addresses
//   (100.64.0.0/10, fd7a:115c:a1e0::/48) get local preference 1, so that
//   every other host candidate ranks above them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "transport/ice_interfaces.h"

namespace qs::viewer::ice_interfaces {

using Address = transport::ice_interfaces::InterfaceAddr;

// The usable addresses of an interface list, in its order.
std::vector<Address> local_addresses(const std::vector<ifaces::Interface>& list);
// The same over the system's list; empty when it cannot be read.
std::vector<Address> local_addresses();

// The names of the IPv4 entries on other interfaces than `routed`'s inside
// its network (its IPv4 netmask, or 255.255.255.0 when it has none or 0).
std::set<std::string> shadowed(const std::vector<Address>& addresses, const Address& routed);

// The bind addresses ("192.168.1.20:0", "[2001:db8::5]:0") for these
// addresses and the routed source address; "0.0.0.0:0" and "[::]:0" when
// `routed` is none, not IPv4, 0.0.0.0, or no entry's address.
std::vector<std::string> udp_addrs(const std::vector<Address>& addresses,
                                   const std::optional<transport::IpAddr>& routed);
// The same over the system, the routed address asked towards `probe`.
std::vector<std::string> udp_addrs(const transport::SocketAddr& probe = transport::ice_interfaces::kRouteProbe);

// The candidate line with the local preference of a host candidate on those
// addresses set to 1; any other line, or one it cannot read, unchanged.
std::string prefer_direct(std::string_view candidate);

}  // namespace qs::viewer::ice_interfaces
