/*
 * Turns the facts of one cycle into a reachability record and a matching sentence. judge works
 * down a fixed order in which the first match returns: no IPv4 route, a mapping in place, an open
 * probe, then the reasons for being unreachable. A mapping therefore outranks the probe, and an
 * open probe outranks a refusal or a non-public router address.
 */
#include "host/port_mapping/verdict.h"

#include <fmt/format.h>

#include "base/epoch_time.h"

namespace qs::host::port_mapping {
namespace {

using local::reachability::ReachabilityMethod;
using local::reachability::ReachabilityState;

local::reachability::SocketAddressV4 v4(const SocketAddr& a) { return {a.ip().v4_octets(), a.port()}; }

ReachabilityMethod method_of(Method m) {
  switch (m) {
    case Method::Pcp: return ReachabilityMethod::Pcp;
    case Method::NatPmp: return ReachabilityMethod::NatPmp;
    case Method::Upnp: return ReachabilityMethod::Upnp;
  }
  return ReachabilityMethod::Pcp;
}

// The trailing blank belongs to the sentence: reachable_line puts "at" directly after this text,
// and an open probe passes an empty string there.
std::string_view via(Method m) {
  switch (m) {
    case Method::Pcp: return "via PCP ";
    case Method::NatPmp: return "via NAT-PMP ";
    case Method::Upnp: return "via UPnP ";
  }
  return "";
}

std::string reachable_line(std::string_view first, const SocketAddr& at, std::string_view third) {
  return fmt::format("reachable from other networks {}at {}{}", first, at.to_string(), third);
}

}  // namespace

bool is_global_ipv6(const IpAddr& ip) {
  if (!ip.is_v6()) return false;
  const auto& b = ip.v6_octets();
  // The mask keeps the top three bits: 0x2A gives 0x20 and passes, while 0xFE (link-local) and
  // 0xFD (unique local) give 0xE0 and fail.
  if ((b[0] & 0xE0) != 0x20) return false;                                   // 2000::/3
  if (b[0] == 0x20 && b[1] == 0x02) return false;                            // 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;  // 2001:0::/32
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

Verdict judge(const CycleFacts& f) {
  Verdict v;
  auto& r = v.record;
  // Port, IPv6 flag and time are set before the first return, so each verdict carries them.
  r.port = kSessionPort;
  r.ipv6 = f.ipv6;
  r.checked_at_ms = epoch_ms(f.now);
  if (!f.local) {
    r.state = ReachabilityState::Unknown;
    v.line = "reachability from other networks unknown: no IPv4 route to the internet";
    return v;
  }
  // Null stands for "mapping disabled" from here on, which keeps a leftover outcome from being
  // read.
  const MapOutcome* o = f.mapping_enabled ? &f.outcome : nullptr;
  if (o) {
    if (const auto* m = std::get_if<outcome::Mapped>(o)) {
      r.state = ReachabilityState::Anywhere;
      r.method = method_of(m->mapping.method);
      r.public_address = v4(m->mapping.external);
      r.double_nat = false;
      v.line = reachable_line(via(m->mapping.method), m->mapping.external, "");
      return v;
    }
  }
  // Three states: true when the router's own address is not public, false when a refusal came with
  // an address, and empty when the outcome tells nothing about a second NAT.
  std::optional<bool> d;
  if (o && std::holds_alternative<outcome::RouterNotPublic>(*o)) d = true;
  if (const auto* refused = o ? std::get_if<outcome::Refused>(o) : nullptr; refused && refused->router_address)
    d = false;
  if (f.probe && f.probe->kind == ProbeVerdict::Kind::Open) {
    r.state = ReachabilityState::Anywhere;
    r.method = ReachabilityMethod::Open;
    r.public_address = v4(f.probe->public_address);
    // This can be true together with Anywhere: the probe got through although the router's address
    // is not public.
    r.double_nat = d;
    v.line = reachable_line("", f.probe->public_address, " (inbound UDP arrives without a router mapping)");
    return v;
  }
  r.state = ReachabilityState::Limited;
  if (o) {
    if (const auto* not_public = std::get_if<outcome::RouterNotPublic>(o)) {
      r.double_nat = true;
      v.line = fmt::format(
          "not reachable from other networks: the router's own internet address {} is not public "
          "(another NAT sits in front of it)",
          not_public->address.to_string());
      return v;
    }
  }
  // Takes the address the server saw but the session port, because that is the port the user is
  // told to forward. The RouterNotPublic case has already returned, so its record gets no public
  // address here.
  if (f.probe && f.probe->kind == ProbeVerdict::Kind::Filtered)
    r.public_address = local::reachability::SocketAddressV4{f.probe->public_address.ip().v4_octets(), kSessionPort};
  if (!o) {
    v.line = fmt::format(
        "not reachable from other networks: router port mapping is turned off "
        "(QUILLSTONE_DISABLE_PORT_MAPPING); forward UDP {} to this computer",
        kSessionPort);
    return v;
  }
  if (const auto* refused = std::get_if<outcome::Refused>(o)) {
    if (refused->router_address) r.double_nat = false;
    v.line = fmt::format(
        "not reachable from other networks: the router refused port forwarding ({}); forward UDP {} to "
        "this computer",
        refused->reason, kSessionPort);
    return v;
  }
  // Reached with mapping enabled and an outcome such as NoForwarding; double_nat is not set, as
  // nothing was learned about it.
  v.line = fmt::format(
      "not reachable from other networks: the router offers no port forwarding (enable UPnP or forward "
      "UDP {} to this computer)",
      kSessionPort);
  return v;
}

}  // namespace qs::host::port_mapping
