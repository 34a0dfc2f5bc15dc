// What one mapping attempt yields (`MapOutcome`), the granted mapping
// (`PortMapping`), the test for public IPv4 addresses and the renewal
// intervals of the three router protocols, plus the extra server-reflexive
// candidate lines that announce a mapping or a hand-made forward.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "host/port_mapping/messages.h"
#include "host/port_mapping/upnp.h"
#include "transport/socket_addr.h"

namespace qs::host::port_mapping {

using transport::SocketAddr;

enum class Method { Pcp, NatPmp, Upnp };
// "pcp", "nat-pmp", "upnp" as the reachability record reports them.
std::string_view method_name(Method m);

// How a mapping was made, with what renewing and removing it need.
struct PcpMappingProtocol {
  MappingNonce nonce{};
  SocketAddr gateway;  // G:5351
  IpAddr client;       // the client address of the request
  friend bool operator==(const PcpMappingProtocol&, const PcpMappingProtocol&) = default;
};
struct NatPmpMappingProtocol {
  SocketAddr gateway;
  friend bool operator==(const NatPmpMappingProtocol&, const NatPmpMappingProtocol&) = default;
};
struct UpnpMappingProtocol {
  GatewayDescription gateway;
  friend bool operator==(const UpnpMappingProtocol&, const UpnpMappingProtocol&) = default;
};
using MappingProtocol = std::variant<PcpMappingProtocol, NatPmpMappingProtocol, UpnpMappingProtocol>;

struct PortMapping {
  MappingProtocol protocol;
  SocketAddr internal;  // local IPv4, 47821
  SocketAddr external;  // the router's external IPv4 and forwarded port
  Method method = Method::Pcp;
  Duration renew_after{};
  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

namespace outcome {
struct Mapped {
  PortMapping mapping;
  friend bool operator==(const Mapped&, const Mapped&) = default;
};
// The router's own external address is not public: another NAT sits in
// front of it. No mapping remains.
struct RouterNotPublic {
  IpAddr address;
  friend bool operator==(const RouterNotPublic&, const RouterNotPublic&) = default;
};
// A router answered but gave no usable mapping. `router_address` is its
// external IPv4 when it had reported it as public before refusing.
struct Refused {
  std::string reason;
  std::optional<IpAddr> router_address;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct NoForwarding {
  friend bool operator==(const NoForwarding&, const NoForwarding&) = default;
};
}  // namespace outcome
using MapOutcome =
    std::variant<outcome::Mapped, outcome::RouterNotPublic, outcome::Refused, outcome::NoForwarding>;

// False for 0/8, 10/8, 100.64/10 (carrier-grade NAT), 127/8, 169.254/16,
// 172.16/12, the three documentation blocks, 192.168/16, 224/4 and 240/4;
// true for every other IPv4 address. IPv6 addresses are not public IPv4.
bool is_public_ipv4(const IpAddr& ip);

// PCP: (0.5 + 0.125 r) × the granted lifetime, r in [0, 1), kept within
// 30 s and 1200 s.
Duration pcp_renew_after(std::uint32_t lifetime_s, double r);
// NAT-PMP: half the lifetime, kept within 30 s and 1200 s.
Duration nat_pmp_renew_after(std::uint32_t lifetime_s);
inline constexpr Duration kUpnpRenewAfter = std::chrono::seconds(1200);

// The external ports UPnP asks for, in order: the previous mapping's (or
// 47821), then 47821 to 47824 without repeating the first.
std::vector<std::uint16_t> upnp_port_order(std::optional<std::uint16_t> previous_port);

// RFC 8445 priority for type preference 100, local preference 65535,
// component 1.
inline constexpr std::uint32_t kExtraCandidatePriority = 1694498815;
// "candidate:quillstonepm 1 udp 1694498815 <external> typ srflx raddr <local>"
std::string mapping_candidate(const SocketAddr& external, const SocketAddr& local);
// The same with foundation "quillstonefw", for a forward set up by hand.
std::string forward_candidate(const SocketAddr& public_addr, const SocketAddr& local);

}  // namespace qs::host::port_mapping
