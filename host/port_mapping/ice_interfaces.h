// The host's own addresses as the port mapping and the sessions need them:
// the IPv4 source address of the default route, and the usable interface
// addresses (no unspecified, loopback or link-local ones). Both ask the
// system again on every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "transport/ifaces.h"
#include "transport/socket_addr.h"

namespace qs::host::port_mapping::ice_interfaces {

using transport::IpAddr;

struct InterfaceAddr {
  std::string name;
  IpAddr address;
  std::optional<IpAddr> netmask;
  friend bool operator==(const InterfaceAddr&, const InterfaceAddr&) = default;
};

// The address the system would use as the source towards the internet:
// the local address of a UDP socket connected (which sends nothing) to
// 192.0.2.1:9. None when there is no IPv4 route or the source would be
// 0.0.0.0 or a loopback address.
std::optional<IpAddr> routed_ipv4();

// Whether an interface address is one a peer could use: not 0.0.0.0,
// 127/8, 169.254/16, ::, ::1 or fe80::/10.
bool usable_interface_addr(const IpAddr& ip);

// The usable addresses of a system list, in its order.
std::vector<InterfaceAddr> usable_interface_addrs(const std::vector<ifaces::Interface>& list);
// The same over the system's list; empty when it cannot be read.
std::vector<InterfaceAddr> interface_addrs();

}  // namespace qs::host::port_mapping::ice_interfaces
