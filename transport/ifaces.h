// The computer's network interfaces and their addresses, as the system's
// interface-address list gives them (loopback, down and link-local entries
// included; callers choose among them).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "transport/error_foreign.h"
#include "transport/socket_addr.h"

struct ifaddrs;

namespace qs::ifaces {

// The family of an entry's address.
enum class Kind { Link, Ipv4, Ipv6 };

// The far side of an interface: the broadcast address of a broadcast-capable
// interface, or the other end of a point-to-point one.
struct NextHop {
  enum class Type { Broadcast, Destination };
  Type type = Type::Broadcast;
  transport::SocketAddr addr;
  friend bool operator==(const NextHop&, const NextHop&) = default;
};

// One interface address.
struct Interface {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  Kind kind = Kind::Link;
  std::optional<transport::SocketAddr> addr;  // absent for link-layer entries
  std::optional<transport::SocketAddr> mask;
  std::optional<NextHop> hop;
  friend bool operator==(const Interface&, const Interface&) = default;
};

// The system's interface-address list, one entry per address in the
// system's order; the system's error when it cannot be read.
Result<std::vector<Interface>, error::OsError> ifaces();

// The entries of a system list: entries without an address or of another
// family than IPv4, IPv6 and link layer are left out.
std::vector<Interface> from_system_list(const ::ifaddrs* list);

}  // namespace qs::ifaces
