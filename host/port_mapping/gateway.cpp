/*
 * Finds the router behind the default IPv4 route by building a kernel request as raw bytes and
 * parsing the replies. Two independent paths do this: `route_get_message` with
 * `read_route_message`, looped by `gateway_from_route_socket`, and `netlink_route_request` with
 * `read_netlink_routes`, looped by `default_gateway_job` over a real socket. The readers keep no
 * state; a netlink dump can span datagrams, so the caller passes the gateway found so far into the
 * next call. Both paths accept an address only through `usable_gateway`.
 */
#include "host/port_mapping/gateway.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "base/process.h"

namespace qs::host::port_mapping::gateway {
namespace {

// Routing-socket messages are in the host's byte order; every system that
// runs the product is little-endian.
using little_endian::get32;
using little_endian::set16;
using little_endian::set32;

constexpr std::uint8_t kRtmVersion = 5;
constexpr std::uint8_t kRtmGet = 4;
constexpr std::uint32_t kRtfUp = 0x1;
constexpr std::uint32_t kRtfGateway = 0x2;
constexpr std::uint32_t kRtaDst = 0x1;
constexpr std::uint32_t kRtaNetmask = 0x4;
// Bit n of the addrs field announces socket address n: kRtaDst 0x1 is bit 0, the gateway is bit 1
// and kRtaNetmask 0x4 is bit 2.
constexpr int kRtaxGateway = 1;
constexpr std::uint8_t kAfInet = 2;  // the same on both families of systems

}  // namespace

bool usable_gateway(const IpAddr& ip) {
  return ip.is_v4() && !ip.is_unspecified() && ip.v4_octets()[0] != 127;
}

std::array<std::uint8_t, kRtGetSize> route_get_message() {
  std::array<std::uint8_t, kRtGetSize> m{};
  set16(m, 0, kRtGetSize);
  m[2] = kRtmVersion;
  m[3] = kRtmGet;
  set32(m, 8, kRtfUp | kRtfGateway);
  set32(m, 12, kRtaDst | kRtaNetmask);
  // `read_route_message` accepts only replies carrying this same 1, so the two must change
  // together.
  set32(m, 20, 1);  // rtm_seq
  for (std::size_t at : {kRtMsgHeader, kRtMsgHeader + 16}) {
    m[at] = 16;
    m[at + 1] = kAfInet;
  }
  return m;
}

route::Reading read_route_message(ByteView b, std::int32_t pid) {
  // The size check comes first because the fixed-offset reads go up to byte 27. A mismatch here
  // means "read on"; every failure further down returns an empty Answer, which stops the search.
  if (b.size() < kRtMsgHeader || b[3] != kRtmGet || get32(b, 16) != static_cast<std::uint32_t>(pid) ||
      get32(b, 20) != 1)
    return route::Skip{};
  const std::uint32_t flags = get32(b, 8);
  const std::uint32_t addrs = get32(b, 12);
  if (get32(b, 24) != 0 || (flags & kRtfGateway) == 0) return route::Answer{};
  std::size_t at = kRtMsgHeader;
  for (int bit = 0; bit < 8; ++bit) {
    if ((addrs & (1u << bit)) == 0) continue;
    if (at >= b.size()) return route::Answer{};
    const std::size_t len = b[at];
    // Addresses are padded to 4 bytes and an empty one still takes 4: length 5 occupies 8, length
    // 16 occupies 16.
    const std::size_t room = len == 0 ? 4 : (len + 3) / 4 * 4;
    if (bit == kRtaxGateway) {
      // The bound on `at + 8` is tested before the family byte is read; the IPv4 address sits in
      // bytes 4 to 7.
      if (len < 8 || at + 8 > b.size() || b[at + 1] != kAfInet) return route::Answer{};
      const IpAddr ip = IpAddr::v4(b[at + 4], b[at + 5], b[at + 6], b[at + 7]);
      if (!usable_gateway(ip)) return route::Answer{};
      return route::Answer{ip};
    }
    at += room;
  }
  return route::Answer{};
}

std::optional<IpAddr> gateway_from_route_socket(const std::function<std::optional<Bytes>()>& next,
                                                std::int32_t pid) {
  for (int skipped = 0; skipped < kRouteMaxMessages; ++skipped) {
    auto message = next();
    if (!message) return std::nullopt;
    if (message->size() > kRouteReadSize) message->resize(kRouteReadSize);
    auto reading = read_route_message(*message, pid);
    if (auto* answer = std::get_if<route::Answer>(&reading)) return answer->gateway;
  }
  return std::nullopt;
}

Bytes netlink_route_request(std::uint32_t seq) {
  struct {
    nlmsghdr header;
    rtmsg route;
  } req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.header.nlmsg_type = RTM_GETROUTE;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.header.nlmsg_seq = seq;
  req.route.rtm_family = AF_INET;
  const auto* p = reinterpret_cast<const std::uint8_t*>(&req);
  return Bytes(p, p + req.header.nlmsg_len);
}

netlink::Reading read_netlink_routes(ByteView datagram, std::uint32_t seq,
                                     std::optional<IpAddr> found) {
  std::size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    // Copied out because bytes inside a datagram carry no alignment guarantee for the struct.
    std::memcpy(&h, datagram.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > datagram.size() - at) return netlink::Done{found};
    const ByteView body = datagram.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    // The last message may lack its padding: with 30 bytes left and a length of 30 the step is 32,
    // so `at` stops at the end. Passing it would wrap the unsigned subtraction in the loop
    // condition.
    at = step >= datagram.size() - at ? datagram.size() : at + step;
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) return netlink::Done{found};
    // Once a gateway is known, later routes are passed over, but the walk goes on so that the
    // closing DONE message is still seen.
    if (h.nlmsg_type != RTM_NEWROUTE || body.size() < sizeof(rtmsg) || found) continue;
    rtmsg r;
    std::memcpy(&r, body.data(), sizeof r);
    if (r.rtm_family != AF_INET || r.rtm_dst_len != 0 || r.rtm_table != RT_TABLE_MAIN ||
        r.rtm_type != RTN_UNICAST)
      continue;
    std::size_t a = NLMSG_ALIGN(sizeof(rtmsg));
    // RTA_ALIGN can carry `a` past the end, so it is compared before the subtraction.
    while (a < body.size() && body.size() - a >= sizeof(rtattr)) {
      rtattr attr;
      std::memcpy(&attr, body.data() + a, sizeof attr);
      if (attr.rta_len < sizeof(rtattr) || attr.rta_len > body.size() - a) break;
      if (attr.rta_type == RTA_GATEWAY && attr.rta_len == RTA_LENGTH(4)) {
        const std::uint8_t* v = body.data() + a + RTA_LENGTH(0);
        const IpAddr ip = IpAddr::v4(v[0], v[1], v[2], v[3]);
        if (usable_gateway(ip)) found = ip;
        // An unusable gateway ends only this route; a later default route can still supply one.
        break;
      }
      a += RTA_ALIGN(attr.rta_len);
    }
  }
  return netlink::More{found};
}

std::optional<IpAddr> default_gateway_job() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::nullopt;
  timeval tv{1, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  constexpr std::uint32_t kSeq = 1;
  const Bytes req = netlink_route_request(kSeq);
  if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(req.size()))
    return std::nullopt;
  std::optional<IpAddr> found;
  Bytes buf(32 * 1024);
  // A dump of a large routing table arrives in many datagrams; the bound
  // keeps a misbehaving socket from holding the blocking pool.
  for (int reads = 0; reads < 4096; ++reads) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_len);
    if (n < 0 && errno == EINTR) continue;
    // A timeout or error drops even a gateway found in an earlier datagram; only a Done reading
    // returns one.
    if (n <= 0) return std::nullopt;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    auto reading = read_netlink_routes(ByteView(buf.data(), static_cast<std::size_t>(n)), kSeq, found);
    if (auto* done = std::get_if<netlink::Done>(&reading)) return done->gateway;
    found = std::get<netlink::More>(reading).gateway;
  }
  return std::nullopt;
}

}  // namespace qs::host::port_mapping::gateway
