// Candidate priority rewrite and the extra server-reflexive candidate.
#include "host/session/candidates.h"

#include <charconv>

#include "base/ascii.h"
#include "host/port_mapping/outcome.h"

namespace qs::host::session {
namespace {

using transport::IpAddr;
using transport::SocketAddr;

// Only `extra_candidate` strips this prefix. `rewrite_host_priority` leaves it glued to the
// foundation in field 0, which it copies through unread, so both functions count fields the same
// way.
constexpr std::string_view kCandidatePrefix = "candidate:";

// The whole text has to be one number that fits T. `from_chars` takes no leading space or plus
// sign, and the check of `end` turns down trailing characters. As a 16-bit value "65535" parses,
// while "65536" and "80x" give nullopt.
template <class T>
std::optional<T> decimal(std::string_view text) {
  T v{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A port as the extra-candidate rule reads it: decimal, an optional "+".
std::optional<std::uint16_t> port_field(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') return std::nullopt;
  return decimal<std::uint16_t>(text);
}

// Text that does not parse as an IP address, such as a host name, counts as not deprioritised, so
// its line stays as it was.
bool deprioritised_address(std::string_view text) {
  auto ip = IpAddr::parse(text);
  if (!ip) return false;
  if (ip->is_v4()) {
    const auto o = ip->v4_octets();
    // The mask keeps the top two bits of the second octet, so 64 to 127 match: 100 & 0xC0 is 64,
    // but 128 & 0xC0 is 128.
    return o[0] == 100 && (o[1] & 0xC0) == 64;  // 100.64.0.0/10
  }
  const auto& b = ip->v6_octets();
  return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// The pieces are views into `line`, so the caller's buffer must outlive them.
std::vector<std::string_view> candidate_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A line that is too short, has unreadable numbers or is not concerned comes back byte for byte. A
// rewritten one is joined again with single spaces.
std::string rewrite_host_priority(const std::string& line) {
  auto fields = candidate_fields(line);
  if (fields.size() < 5) return line;
  const auto component = decimal<std::uint32_t>(fields[1]);
  const auto priority = decimal<std::uint32_t>(fields[3]);
  if (!component || !priority) return line;
  bool host = false;
  for (std::size_t i = 0; i + 1 < fields.size(); ++i)
    if (fields[i] == "typ" && fields[i + 1] == "host") host = true;
  if (!host || !deprioritised_address(fields[4])) return line;
  // An ICE priority is type preference << 24, plus local preference << 8, plus 256 - component.
  // The mask keeps the type, and 256 sets the local preference to 1. Priority 2130706431 with
  // component 1 becomes 2113929216 + 256 + 255 = 2113929727. Components above 256 contribute 0, as
  // the unsigned subtraction would wrap.
  const std::uint32_t component_term = *component > 256 ? 0 : 256 - *component;
  const std::string rewritten = std::to_string((*priority & 0xFF000000u) + 256 + component_term);
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += i == 3 ? std::string_view(rewritten) : fields[i];
  }
  return out;
}

std::optional<ExtraCandidate> extra_candidate(RouterHints& hints, std::string_view gathered_line) {
  std::string_view rest = gathered_line;
  if (rest.substr(0, kCandidatePrefix.size()) == kCandidatePrefix) rest.remove_prefix(kCandidatePrefix.size());
  const auto f = candidate_fields(rest);
  // Counted from 1 in the rule: 3 transport, 5 address, 6 port, 7 "typ", 8 type.
  if (f.size() < 8 || !ascii_iequal(f[2], "udp") || f[6] != "typ") return std::nullopt;
  const std::string_view address = f[4];
  const auto port = port_field(f[5]);
  const std::string_view type = f[7];
  std::optional<std::string_view> related_address;
  std::optional<std::uint16_t> related_port;
  if (f.size() >= 10) {
    // The first `raddr` and the first `rport` with a readable port win; later repeats are ignored.
    for (std::size_t i = 8; i + 1 < f.size(); ++i) {
      if (f[i] == "raddr" && !related_address) related_address = f[i + 1];
      if (f[i] == "rport" && !related_port) related_port = port_field(f[i + 1]);
    }
  }
  auto local_v4 = [&](std::string_view text) {
    auto ip = IpAddr::parse(text);
    return ip && ip->is_v4() && *ip == hints.local_address;
  };
  const SocketAddr local(hints.local_address, hints.local_port);
  if (type == "host") {
    if (!port || *port != hints.local_port || !local_v4(address)) return std::nullopt;
    // A host candidate on the session's own socket starts the decision afresh: without a mapping
    // the flag stays clear, and a later srflx candidate may still be used.
    hints.announced = false;
    if (!hints.mapped) return std::nullopt;
    hints.announced = true;
    return ExtraCandidate{port_mapping::mapping_candidate(*hints.mapped, local), *hints.mapped,
                          "the router's port mapping"};
  }
  if (type == "srflx") {
    // The related address and port must be the session's own socket, otherwise the public address
    // says nothing about this port.
    if (hints.announced || !hints.forward_allowed || !related_address || !related_port ||
        *related_port != hints.local_port || !local_v4(*related_address))
      return std::nullopt;
    auto own = IpAddr::parse(address);
    if (!own || !own->is_v4()) return std::nullopt;
    // Set before the last checks, so the first matching srflx candidate settles the matter even
    // when it yields no extra line.
    hints.announced = true;
    // With equal ports the gathered candidate already offers this very address. If local port
    // 50000 is seen outside as 61234, the extra line offers the same public address with port
    // 50000.
    if (!port || *port == *related_port || !port_mapping::is_public_ipv4(*own)) return std::nullopt;
    const SocketAddr forwarded(*own, hints.local_port);
    return ExtraCandidate{port_mapping::forward_candidate(forwarded, local), forwarded, "a port forward set up by hand"};
  }
  return std::nullopt;
}

}  // namespace qs::host::session
