/*
 * Turns the system's linked list of interface addresses into owned values. Records are sorted by
 * address family, and their address, mask and far side go through one conversion that yields
 * nothing for a missing or unsupported address. The function that reads the system list also frees
 * it once the copy is made.
 */
#include "transport/ifaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "base/utf8.h"

namespace qs::ifaces {

namespace {

#if defined(AF_PACKET)
constexpr int kLinkFamily = AF_PACKET;
#else
constexpr int kLinkFamily = AF_LINK;
#endif

// A system address converted to a socket address; records of other families
// give nothing. The record's length follows from its family (this system's
// records carry no length of their own).
std::optional<transport::SocketAddr> convert(const ::sockaddr* sa) {
  // Null is ordinary input: hop_of passes it for an interface with neither the broadcast nor the
  // point-to-point flag.
  if (sa == nullptr) return std::nullopt;
  std::size_t len = 0;
  if (sa->sa_family == AF_INET) len = sizeof(sockaddr_in);
  if (sa->sa_family == AF_INET6) len = sizeof(sockaddr_in6);
  return transport::SocketAddr::from_sockaddr(sa, len);
}

std::optional<NextHop> hop_of(const ::ifaddrs& e) {
  const ::sockaddr* far = nullptr;
  NextHop::Type type = NextHop::Type::Broadcast;
  // Linux keeps both far-side pointers in one union, so the flags decide how it is read;
  // point-to-point is tested first.
  if (e.ifa_flags & IFF_POINTOPOINT) {
    far = e.ifa_dstaddr;
    type = NextHop::Type::Destination;
  } else if (e.ifa_flags & IFF_BROADCAST) {
    far = e.ifa_broadaddr;
  }
  const auto addr = convert(far);
  if (!addr) return std::nullopt;
  return NextHop{type, *addr};
}

}  // namespace

std::vector<Interface> from_system_list(const ::ifaddrs* list) {
  std::vector<Interface> out;
  for (const ::ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    // getifaddrs may list an interface that has no address, and then there is no family to read.
    if (e->ifa_addr == nullptr) continue;
    Interface entry;
    const int family = e->ifa_addr->sa_family;
    if (family == AF_INET) {
      entry.kind = Kind::Ipv4;
    } else if (family == AF_INET6) {
      entry.kind = Kind::Ipv6;
    } else if (family == kLinkFamily) {
      entry.kind = Kind::Link;
    } else {
      continue;
    }
    entry.name = utf8_lossy(e->ifa_name ? e->ifa_name : "");
    // Gives nothing for link-layer entries, which are still kept with their name and kind.
    entry.addr = convert(e->ifa_addr);
    entry.mask = convert(e->ifa_netmask);
    entry.hop = hop_of(*e);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<Interface>, error::OsError> ifaces() {
  ::ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return unexpected(error::OsError::last());
  // Frees the list on every way out, also when building the entries throws; the result holds
  // copies, so nothing points into freed memory.
  const std::unique_ptr<::ifaddrs, void (*)(::ifaddrs*)> owner(list, ::freeifaddrs);
  return from_system_list(list);
}

}  // namespace qs::ifaces
