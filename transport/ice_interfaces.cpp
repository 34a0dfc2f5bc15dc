/*
 * Finds local addresses that ICE can offer. One path reads the system's interface list and filters
 * it by address; the other asks the kernel which IPv4 source it would choose, by connecting a UDP
 * socket and reading back its local name. Both report failure as an empty result rather than an
 * error.
 */
#include "transport/ice_interfaces.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/process.h"

namespace qs::transport::ice_interfaces {

std::optional<IpAddr> routed_ipv4(const SocketAddr& probe) {
  // Owned from the start, so every return below closes the socket.
  const UniqueFd owned(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!owned) return std::nullopt;
  const int fd = owned.get();
  std::optional<IpAddr> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_storage target{};
  const std::size_t target_len = probe.to_sockaddr(&target);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
    int rc;
    // A signal can interrupt connect, which says nothing about the route, so that case alone is
    // tried again.
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&target), static_cast<socklen_t>(target_len));
    } while (rc != 0 && errno == EINTR);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      const auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), len);
      if (addr && addr->is_ipv4() && !addr->ip().is_unspecified() && !addr->ip().is_loopback())
        out = addr->ip();
    }
  }
  return out;
}

bool usable_interface_addr(const IpAddr& ip) {
  if (ip.is_unspecified() || ip.is_loopback()) return false;
  if (ip.is_v4()) {
    const auto o = ip.v4_octets();
    return !(o[0] == 169 && o[1] == 254) && o[0] != 127;
  }
  const auto& o = ip.v6_octets();
  // fe80::/10 fixes ten bits: the first byte and the top two of the second. So febf:: is refused
  // (0xBF & 0xC0 is 0x80) and fec0:: passes (0xC0).
  return !(o[0] == 0xFE && (o[1] & 0xC0) == 0x80);
}

std::vector<InterfaceAddr> usable_interface_addrs(const std::vector<ifaces::Interface>& list) {
  std::vector<InterfaceAddr> out;
  for (const auto& entry : list) {
    // Link-layer entries carry no IP address, and an entry without one must be skipped before
    // `addr` is read.
    if (!entry.addr || entry.kind == ifaces::Kind::Link) continue;
    if (!usable_interface_addr(entry.addr->ip())) continue;
    std::optional<IpAddr> mask;
    if (entry.mask) mask = entry.mask->ip();
    out.push_back({entry.name, entry.addr->ip(), mask});
  }
  return out;
}

std::vector<InterfaceAddr> interface_addrs() {
  auto list = ifaces::ifaces();
  if (!list) return {};
  return usable_interface_addrs(*list);
}

}  // namespace qs::transport::ice_interfaces
