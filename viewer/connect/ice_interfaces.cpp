/*
 * Chooses the local addresses ICE binds for UDP and lowers the priority of some host candidates.
 * The probe overload of udp_addrs collects the machine's addresses and the routed IPv4 address;
 * the other one finds the interface owning it, leaves out interfaces that shadowed reports on the
 * same network, and returns one port-0 entry per address. Without a usable routed address it
 * returns wildcards. prefer_direct works on candidate text alone and shares no state with the
 * rest.
 */
#include "viewer/connect/ice_interfaces.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/log.h"

namespace qs::viewer::ice_interfaces {

using transport::IpAddr;
using transport::SocketAddr;

namespace {

constexpr std::string_view kTarget = "quillstone_client::ice_interfaces";

std::uint32_t v4_bits(const IpAddr& ip) {
  const auto o = ip.v4_octets();
  return std::uint32_t{o[0]} << 24 | std::uint32_t{o[1]} << 16 | std::uint32_t{o[2]} << 8 | o[3];
}

// An unsigned 32-bit decimal; a leading "+" is accepted.
std::optional<std::uint32_t> u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool shared_or_vpn(const IpAddr& ip) {
  if (ip.is_v4()) {
    const auto o = ip.v4_octets();
    return o[0] == 100 && o[1] >= 64 && o[1] <= 127;
  }
  const auto& b = ip.v6_octets();
  return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

}  // namespace

std::vector<Address> local_addresses(const std::vector<ifaces::Interface>& list) {
  return transport::ice_interfaces::usable_interface_addrs(list);
}

std::vector<Address> local_addresses() { return transport::ice_interfaces::interface_addrs(); }

std::set<std::string> shadowed(const std::vector<Address>& addresses, const Address& routed) {
  std::uint32_t mask = 0xFFFFFF00u;
  if (routed.netmask && routed.netmask->is_v4() && v4_bits(*routed.netmask) != 0) mask = v4_bits(*routed.netmask);
  std::set<std::string> out;
  for (const auto& a : addresses) {
    if (!a.address.is_v4() || a.name == routed.name) continue;
    if (((v4_bits(a.address) ^ v4_bits(routed.address)) & mask) == 0) out.insert(a.name);
  }
  return out;
}

std::vector<std::string> udp_addrs(const std::vector<Address>& addresses, const std::optional<IpAddr>& routed) {
  const std::vector<std::string> wildcards = {"0.0.0.0:0", "[::]:0"};
  if (!routed || !routed->is_v4() || routed->is_unspecified()) return wildcards;
  const auto own = std::find_if(addresses.begin(), addresses.end(),
                                [&](const Address& a) { return a.address.is_v4() && a.address == *routed; });
  if (own == addresses.end()) return wildcards;
  const auto left_out = shadowed(addresses, *own);
  if (!left_out.empty()) {
    std::string names;
    for (const auto& n : left_out) names += (names.empty() ? "" : ", ") + n;
    QS_INFO(kTarget, "ICE leaves out {} (same network as the routed interface)", names);
  }
  std::vector<std::string> out;
  std::vector<IpAddr> seen;
  for (const auto& a : addresses) {
    // Names are compared, so a left-out interface loses its IPv6 addresses too.
    if (left_out.count(a.name) || std::find(seen.begin(), seen.end(), a.address) != seen.end()) continue;
    seen.push_back(a.address);
    out.push_back(SocketAddr(a.address, 0).to_string());
  }
  return out;
}

std::vector<std::string> udp_addrs(const SocketAddr& probe) {
  return udp_addrs(local_addresses(), transport::ice_interfaces::routed_ipv4(probe));
}

std::string prefer_direct(std::string_view candidate) {
  std::vector<std::string_view> tokens;
  // Splitting at single spaces keeps empty tokens for repeated ones, so joining restores the text
  // exactly apart from the priority.
  for (std::size_t start = 0;;) {
    const auto sp = candidate.find(' ', start);
    tokens.push_back(candidate.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  const std::string unchanged(candidate);
  if (tokens.size() < 5) return unchanged;
  const auto component = u32(tokens[1]);
  const auto priority = u32(tokens[3]);
  auto ip = IpAddr::parse(tokens[4]);
  if (!component || !priority || !ip) return unchanged;
  bool host = false;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) host = host || (tokens[i] == "typ" && tokens[i + 1] == "host");
  if (!host || !shared_or_vpn(*ip)) return unchanged;
  // ICE builds a priority from type preference << 24, local preference << 8 and 256 - component.
  // The top byte is kept and the local preference set to 1, so for component 1 the priority
  // 2122260223 becomes 2113929216 + 256 + 255 = 2113929727, below host candidates with a higher
  // local preference. A component above 256 adds 0 instead of wrapping.
  const std::uint32_t component_term = *component > 256 ? 0 : 256 - *component;
  const std::string rewritten = std::to_string((*priority & 0xFF000000u) + 256 + component_term);
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    out += i == 3 ? std::string_view(rewritten) : tokens[i];
  }
  return out;
}

}  // namespace qs::viewer::ice_interfaces
