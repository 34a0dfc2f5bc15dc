// The session port claim, the router hints and the interface filter.
#include "host/session/port_claim.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"

namespace qs::host::session {
namespace {

using transport::IpAddr;
using transport::SocketAddr;
constexpr std::string_view kTarget = "quillstone_host::session";

// Port 0 leaves the choice of port to the system.
std::vector<SocketAddr> default_list() {
  return {SocketAddr(IpAddr::v4_unspecified(), 0), SocketAddr(IpAddr::v6_unspecified(), 0)};
}

std::uint32_t v4_bits(const IpAddr& ip) {
  const auto o = ip.v4_octets();
  return std::uint32_t{o[0]} << 24 | std::uint32_t{o[1]} << 16 | std::uint32_t{o[2]} << 8 | o[3];
}

}  // namespace

// Only a probe: the socket is closed on return, so a Bound result does not hold the port. An
// address in use is reported apart from other errors because `claim_session_port` retries only
// that case.
BindTry try_bind_udp(const SocketAddr& address) {
  sockaddr_storage storage{};
  const socklen_t len = static_cast<socklen_t>(address.to_sockaddr(&storage));
  UniqueFd fd(::socket(address.is_ipv4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {BindOutcome::Failed, errno_text(errno)};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), len) == 0) return {BindOutcome::Bound, {}};
  if (errno == EADDRINUSE) return {BindOutcome::InUse, {}};
  return {BindOutcome::Failed, errno_text(errno)};
}

Task<std::optional<PortClaim>> claim_session_port(port_mapping::PortGate& gate, Clock& clock, SocketAddr probed,
                                                  std::function<BindTry(const SocketAddr&)> bind) {
  // The references stay valid because this coroutine's frame holds `probed` and `bind` until the
  // claim has been awaited; `clock` must outlive the call.
  std::function<Task<bool>()> check = [&clock, &probed, &bind]() -> Task<bool> {
    for (int attempt = 1;; ++attempt) {
      const BindTry t = bind(probed);
      if (t.outcome == BindOutcome::Bound) co_return true;
      if (t.outcome == BindOutcome::Failed) {
        QS_DEBUG(kTarget, "cannot bind UDP {}: {}", probed.to_string(), t.error);
        co_return false;
      }
      co_await sleep_for(clock, kBindRetry);
      if (attempt == kBindAttempts) {
        QS_DEBUG(kTarget, "UDP {} is in use by another program", probed.to_string());
        co_return false;
      }
    }
  };
  auto claimed = gate.claim_checked(clock, std::move(check));
  if (!co_await std::move(claimed)) co_return std::nullopt;
  co_return PortClaim(gate, probed);
}

RouterHints router_hints(const port_mapping::SessionSnapshot& snapshot, const SocketAddr& claimed) {
  RouterHints h;
  h.local_address = claimed.ip();
  h.local_port = claimed.port();
  if (snapshot.mapping_internal && *snapshot.mapping_internal == claimed && snapshot.mapping_external) {
    h.mapped = snapshot.mapping_external;
    h.forward_allowed = false;
  } else {
    h.forward_allowed = snapshot.forward_candidate_allowed;
  }
  return h;
}

// Finds other interfaces on the routed interface's IPv4 network and lists the addresses of the
// rest. Without a usable routed address, its interface or anything to leave out, the wildcard pair
// is returned instead.
std::vector<SocketAddr> udp_addrs(const std::optional<IpAddr>& routed,
                                  const std::vector<port_mapping::ice_interfaces::InterfaceAddr>& interfaces) {
  if (!routed || !routed->is_v4() || routed->is_unspecified()) return default_list();
  const port_mapping::ice_interfaces::InterfaceAddr* own = nullptr;
  for (const auto& r : interfaces)
    if (r.address == *routed) {
      own = &r;
      break;
    }
  if (!own) return default_list();
  std::uint32_t mask = 0xFFFFFF00u;
  // A missing, non-IPv4 or zero netmask keeps the /24 default; a zero mask would put every IPv4
  // address on the same network.
  if (own->netmask && own->netmask->is_v4() && v4_bits(*own->netmask) != 0) mask = v4_bits(*own->netmask);
  const std::uint32_t network = v4_bits(*routed) & mask;
  std::vector<std::string> left_out;
  for (const auto& r : interfaces) {
    if (!r.address.is_v4() || r.name == own->name || (v4_bits(r.address) & mask) != network) continue;
    if (std::find(left_out.begin(), left_out.end(), r.name) == left_out.end()) left_out.push_back(r.name);
  }
  if (left_out.empty()) return default_list();
  std::string names;
  for (const auto& n : left_out) names += (names.empty() ? "" : ", ") + n;
  QS_INFO(kTarget, "ICE leaves out {} (same network as the routed interface)", names);
  std::vector<SocketAddr> out;
  for (const auto& r : interfaces) {
    // Exclusion goes by name, so an interface left out for its IPv4 address loses its IPv6
    // addresses too.
    if (std::find(left_out.begin(), left_out.end(), r.name) != left_out.end()) continue;
    const SocketAddr a(r.address, 0);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::vector<SocketAddr> udp_addrs() {
  return udp_addrs(port_mapping::ice_interfaces::routed_ipv4(), port_mapping::ice_interfaces::interface_addrs());
}

}  // namespace qs::host::session
