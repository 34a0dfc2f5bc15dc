// The default IPv4 gateway, the router that PCP and NAT-PMP are sent to.
//
// Two forms of the same question, each a pure request builder and reply
// reader over bytes, so that both are tested on byte fixtures here:
//
// - The routing socket of the BSD family (PF_ROUTE): one 124-byte RTM_GET
//   message, a 92-byte rt_msghdr and two 16-byte sockaddr_in (destination
//   and netmask 0.0.0.0), in the host's byte order (little-endian):
//
//     0      2   3   4      6      8          12         16     20     24
//     +------+---+---+------+------+----------+----------+------+------+---
//     |msglen|ver|typ|index | pad  |  flags   |  addrs   | pid  | seq  |errno
//     +------+---+---+------+------+----------+----------+------+------+---
//     28 use, 32 inits, 36..91 rmx, 92.. socket addresses in bit order
//
// - rtnetlink on Linux: an RTM_GETROUTE dump of the IPv4 table, read for the
//   main table's default route (destination length 0) and its RTA_GATEWAY.
//
// `default_gateway_job` asks the system (rtnetlink here); it blocks for up
// to a second and runs on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "base/encoding.h"
#include "transport/socket_addr.h"

namespace qs::host::port_mapping::gateway {

using transport::IpAddr;

// --- routing socket ------------------------------------------------------

inline constexpr std::size_t kRtMsgHeader = 92;
inline constexpr std::size_t kRtGetSize = 124;
inline constexpr std::size_t kRouteReadSize = 2048;
inline constexpr int kRouteMaxMessages = 64;

std::array<std::uint8_t, kRtGetSize> route_get_message();

namespace route {
// Not the answer to our request: read on.
struct Skip {
  friend bool operator==(const Skip&, const Skip&) = default;
};
// The answer, with the gateway or none.
struct Answer {
  std::optional<IpAddr> gateway;
  friend bool operator==(const Answer&, const Answer&) = default;
};
using Reading = std::variant<Skip, Answer>;
}  // namespace route

// Reads one message from the routing socket, for our process id.
route::Reading read_route_message(ByteView message, std::int32_t pid);

// Reads messages from `next` (nothing: a read failed or timed out) until the
// answer, giving up after kRouteMaxMessages skipped ones.
std::optional<IpAddr> gateway_from_route_socket(const std::function<std::optional<Bytes>()>& next,
                                                std::int32_t pid);

// --- rtnetlink -----------------------------------------------------------

// An RTM_GETROUTE dump request for IPv4 with sequence number `seq`.
Bytes netlink_route_request(std::uint32_t seq);

namespace netlink {
struct More {
  std::optional<IpAddr> gateway;  // found so far
  friend bool operator==(const More&, const More&) = default;
};
struct Done {
  std::optional<IpAddr> gateway;
  friend bool operator==(const Done&, const Done&) = default;
};
using Reading = std::variant<More, Done>;
}  // namespace netlink

// Reads one datagram of the dump answer (it may hold several messages);
// `found` is what earlier datagrams gave. A malformed datagram or an error
// message ends the dump with what was found.
netlink::Reading read_netlink_routes(ByteView datagram, std::uint32_t seq,
                                     std::optional<IpAddr> found);

// The gateway of the default IPv4 route, or none (no route, no gateway, a
// loopback or 0.0.0.0 gateway, or any failure). Blocks up to about 1 s.
std::optional<IpAddr> default_gateway_job();

// 0.0.0.0 and 127.0.0.0/8 are never a router to ask.
bool usable_gateway(const IpAddr& ip);

}  // namespace qs::host::port_mapping::gateway
