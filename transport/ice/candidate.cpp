// ICE candidates: priorities, foundations and candidate lines.
#include "transport/ice/candidate.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "transport/ice/mdns.h"

namespace qs::ice {

using error::Error;

std::string_view to_string(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relayed: return "relay";
  }
  // Reached only by a value outside the enumerators, since the switch has a case for each of them.
  return "host";
}

// The preference ends up in the top byte of candidate_priority, so the type outweighs everything
// below it: with component 1 a relayed candidate reaches at most 16777215, while a
// server-reflexive one starts above 100 << 24 = 1677721600.
std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relayed: return 0;
  }
  return 0;
}

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                 std::uint16_t component) {
  // Components 1 to 256 give 255 to 0, which fits the low byte. A larger one gives 0, because the
  // unsigned subtraction would wrap and spill into the other fields.
  const std::uint32_t comp = component > 256 ? 0 : 256u - component;
  // A host candidate with local preference 65535 and component 1 gets 2113929216 + 16776960 + 255
  // = 2130706431.
  return (type_preference(type) << 24) + (std::uint32_t{local_preference} << 8) + comp;
}

// The lower priority fills the upper half, so a pair ranks by its weaker candidate first. Both
// sides must pass the controlling side's value as `g` to get the same number: g = 2, d = 1 gives
// 2^32 + 4 + 1, the swapped roles one less.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  const std::uint64_t lo = std::min(g, d), hi = std::max(g, d);
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

std::string make_foundation(CandidateType type, const transport::IpAddr& base,
                            std::string_view server) {
  // FNV-1a over the three parts: stable across runs and processes.
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    // Ends each part with a byte that UTF-8 text cannot contain, so that "ab" then "c" hashes
    // differently from "a" then "bc".
    h = (h ^ 0xFF) * 16777619u;
  };
  mix(to_string(type));
  // Only the IP goes in, without the port, so sockets on one address share a foundation.
  mix(base.to_string());
  mix(server);
  // At most ten digits, which keeps within the length and character set that `parse` demands of a
  // foundation.
  return std::to_string(h);
}

std::string Candidate::to_line() const {
  // An unresolved name is written in place of the placeholder IP; the port comes from `address`
  // either way.
  const std::string addr = hostname.empty() ? address.ip().to_string() : hostname;
  std::string line = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component,
                                 transport, priority, addr, address.port(), to_string(type));
  if (related)
    line += fmt::format(" raddr {} rport {}", related->ip().to_string(), related->port());
  if (!tcp_type.empty()) line += fmt::format(" tcptype {}", tcp_type);
  if (generation) line += fmt::format(" generation {}", *generation);
  if (!ufrag.empty()) line += fmt::format(" ufrag {}", ufrag);
  return line;
}

namespace {

template <class T>
std::optional<T> parse_number(std::string_view s) {
  // Ten digits are enough for the largest 32-bit value, 4294967295.
  if (s.empty() || s.size() > 10) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value too large for T, such as 65536 for a 16-bit port, and stops at the
  // first non-digit, so "80x" fails on the end pointer.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

error::Result<Candidate> Candidate::parse(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Runs after the line ending is stripped, so a CR or LF found here is inside the line. Refusing
  // it keeps line breaks out of the strings stored below, which `to_line` writes back out.
  for (char ch : line)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
      return Unexpected(Error::OtherIceErr("candidate line has a control character"));
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, 10) == "candidate:") line.remove_prefix(10);

  // Splits on spaces and drops empty tokens, so repeated spaces count as one. The tokens are views
  // into the caller's line, hence the copies into std::string below.
  std::vector<std::string_view> f;
  while (!line.empty()) {
    const auto sp = line.find(' ');
    const auto tok = line.substr(0, sp);
    if (!tok.empty()) f.push_back(tok);
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  // The eight mandatory tokens run from the foundation to the type; this check is what makes f[0]
  // to f[7] valid to index.
  if (f.size() < 8) return Unexpected(Error::ErrAttributeTooShortIceCandidate());

  Candidate c;
  if (f[0].size() > 32) return Unexpected(Error::OtherIceErr("candidate foundation is longer than 32 characters"));
  for (char ch : f[0])
    if (!is_ice_char(ch))
      return Unexpected(Error::OtherIceErr("candidate foundation has a character outside the ICE set"));
  c.foundation = std::string(f[0]);

  // Read as 32 bits and checked against 1 to 256 before the narrowing cast, so 65537 is refused
  // instead of becoming 1.
  auto comp = parse_number<std::uint32_t>(f[1]);
  if (!comp || *comp < 1 || *comp > 256) return Unexpected(Error::ErrParseComponent());
  c.component = static_cast<std::uint16_t>(*comp);

  // Folded to lower case because `is_udp` compares exactly; "UDP" is accepted and stored as "udp".
  c.transport = ascii_lowercase(f[2]);
  if (c.transport != "udp" && c.transport != "tcp") return Unexpected(Error::ErrProtoType());

  auto prio = parse_number<std::uint32_t>(f[3]);
  if (!prio || *prio == 0) return Unexpected(Error::ErrParsePriority());
  c.priority = *prio;

  auto port = parse_number<std::uint16_t>(f[5]);
  if (!port) return Unexpected(Error::ErrParsePort());
  if (auto ip = transport::IpAddr::parse(f[4])) {
    c.address = transport::SocketAddr(*ip, *port);
  } else if (is_mdns_host_name(f[4]) && !f[4].ends_with('.')) {
    // A multicast-DNS name in place of the address, as the resolver takes
    // it (and without a final dot, so that it names itself one way only).
    c.hostname = std::string(f[4]);
    // The default IP only holds the place until the name is resolved; the non-empty `hostname` is
    // what makes `is_resolved` false.
    c.address = transport::SocketAddr(transport::IpAddr(), *port);
  } else {
    return Unexpected(Error::ErrAddressParseFailed());
  }

  if (f[6] != "typ") return Unexpected(Error::ErrParseType());
  if (f[7] == "host") c.type = CandidateType::Host;
  else if (f[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (f[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (f[7] == "relay") c.type = CandidateType::Relayed;
  else return Unexpected(Error::ErrUnknownCandidateType());

  std::optional<transport::IpAddr> raddr;
  std::optional<std::uint16_t> rport;
  // Extensions come as name and value pairs from token 8 on. A name not handled here is skipped
  // together with its value, and a repeated name keeps its last value.
  for (std::size_t i = 8; i < f.size(); i += 2) {
    if (i + 1 >= f.size())
      return Unexpected(Error::OtherIceErr(fmt::format("candidate extension \"{}\" has no value", f[i])));
    const auto name = f[i], value = f[i + 1];
    if (name == "raddr") {
      auto ip = transport::IpAddr::parse(value);
      if (!ip) return Unexpected(Error::ErrParseRelatedAddr());
      raddr = *ip;
    } else if (name == "rport") {
      rport = parse_number<std::uint16_t>(value);
      if (!rport) return Unexpected(Error::ErrParseRelatedAddr());
    } else if (name == "generation") {
      c.generation = parse_number<std::uint32_t>(value);
      if (!c.generation) return Unexpected(Error::OtherIceErr("candidate generation is not a number"));
    } else if (name == "ufrag") {
      if (value.size() > 256 || !std::all_of(value.begin(), value.end(), is_ice_char))
        return Unexpected(Error::OtherIceErr("candidate ufrag has a character outside the ICE set"));
      c.ufrag = std::string(value);
    } else if (name == "tcptype") {
      if (value != "active" && value != "passive" && value != "so")
        return Unexpected(Error::OtherIceErr("candidate tcptype is not active, passive or so"));
      c.tcp_type = std::string(value);
    }
  }
  // The two may come in either order, so they can be matched up only after the loop; one without
  // the other is refused.
  if (raddr.has_value() != rport.has_value()) return Unexpected(Error::ErrParseRelatedAddr());
  if (raddr) c.related = transport::SocketAddr(*raddr, *rport);
  return c;
}

}  // namespace qs::ice
