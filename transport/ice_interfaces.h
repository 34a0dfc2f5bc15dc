// The interface rules both sides apply to ICE: which local addresses a
// peer could use (no unspecified, loopback or link-local ones), and the
// IPv4 source address of the default route. Both ask the system again on
// every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "transport/ifaces.h"
#include "transport/socket_addr.h"

namespace qs::transport::ice_interfaces {

struct InterfaceAddr {
  std::string name;
  IpAddr address;
  std::optional<IpAddr> netmask;
  friend bool operator==(const InterfaceAddr&, const InterfaceAddr&) = default;
};

// Where the routed source address is asked for by default: a documentation
// address and the discard port. Connecting a UDP socket only picks the
// route and the source address; nothing is sent.
inline const SocketAddr kRouteProbe{IpAddr::v4(192, 0, 2, 1), 9};

// The address the system would use as the source towards `probe`: the local
// address of a UDP socket bound to 0.0.0.0:0 and connected (sending
// nothing). None when there is no IPv4 route or the source would be
// 0.0.0.0 or a loopback address.
std::optional<IpAddr> routed_ipv4(const SocketAddr& probe = kRouteProbe);

// Whether an interface address is one a peer could use: not 0.0.0.0,
// 127/8, 169.254/16, ::, ::1 or fe80::/10.
bool usable_interface_addr(const IpAddr& ip);

// The usable addresses of a system list, in its order.
std::vector<InterfaceAddr> usable_interface_addrs(const std::vector<ifaces::Interface>& list);
// The same over the system's list; empty when it cannot be read.
std::vector<InterfaceAddr> interface_addrs();

}  // namespace qs::transport::ice_interfaces
