/*
 * Converts IP and socket addresses between text, system address records and the value types, and
 * hashes them. Parsing splits the text first, then hands numbers to parse_decimal and addresses to
 * inet_pton, so a host name is refused and nothing is looked up. An IPv4 address fills the first
 * four of the sixteen bytes and leaves the rest zero, and an IPv4 SocketAddr keeps flow
 * information and scope at zero. The defaulted comparisons and hash_value depend on those zeros.
 */
#include "transport/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <ostream>

namespace qs::transport {

namespace {

using error::AddrParseError;

// A decimal number of at most `max` with no sign, no leading '+' and no
// surrounding space.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  // Ten digits are enough for 4294967295, and the cap keeps the 64-bit sum from overflowing:
  // 9999999999 still fits and is then refused by the test against `max`. Leading zeros count
  // towards the ten, so "0080" gives 80.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Address text of one family (AF_INET or AF_INET6) in the system's parser.
template <int Family, std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_family(std::string_view text) {
  constexpr std::size_t kMax = Family == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN;
  // inet_pton wants a terminated string, which a string_view is not. A text strictly shorter than
  // kMax leaves at least one zero byte at the end of `buf`.
  if (text.empty() || text.size() >= kMax) return std::nullopt;
  char buf[kMax] = {};
  std::memcpy(buf, text.data(), text.size());
  std::array<std::uint8_t, N> octets{};
  if (inet_pton(Family, buf, octets.data()) != 1) return std::nullopt;
  return octets;
}

std::optional<IpAddr> parse_v4(std::string_view text) {
  const auto o = parse_family<AF_INET, 4>(text);
  return o ? std::optional<IpAddr>(IpAddr::v4(*o)) : std::nullopt;
}

std::optional<IpAddr> parse_v6(std::string_view text) {
  const auto o = parse_family<AF_INET6, 16>(text);
  return o ? std::optional<IpAddr>(IpAddr::v6(*o)) : std::nullopt;
}

}  // namespace

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return v4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddr IpAddr::v4(const std::array<std::uint8_t, 4>& octets) {
  IpAddr ip;
  std::memcpy(ip.bytes_.data(), octets.data(), 4);
  return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddr ip;
  ip.v6_ = true;
  ip.bytes_ = octets;
  return ip;
}

IpAddr IpAddr::v6_unspecified() { return v6({}); }

IpAddr IpAddr::v6_loopback() {
  std::array<std::uint8_t, 16> o{};
  o[15] = 1;
  return v6(o);
}

Result<IpAddr, error::AddrParseError> IpAddr::parse(std::string_view text) {
  if (auto v4 = parse_v4(text)) return *v4;
  if (auto v6 = parse_v6(text)) return *v6;
  return unexpected(AddrParseError(AddrParseError::Kind::Ip));
}

std::array<std::uint8_t, 4> IpAddr::v4_octets() const {
  std::array<std::uint8_t, 4> o{};
  if (!v6_) std::memcpy(o.data(), bytes_.data(), 4);
  return o;
}

bool IpAddr::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  return *this == v6_loopback();
}

bool IpAddr::is_unspecified() const {
  if (!v6_) return bytes_[0] == 0 && bytes_[1] == 0 && bytes_[2] == 0 && bytes_[3] == 0;
  return *this == v6_unspecified();
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return buf;
}

SocketAddr::SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo, std::uint32_t scope_id)
    : ip_(ip), port_(port) {
  if (ip.is_v6()) {
    flowinfo_ = flowinfo;
    scope_id_ = scope_id;
  }
}

Result<SocketAddr, error::AddrParseError> SocketAddr::parse(std::string_view text) {
  const auto bad = unexpected(AddrParseError(AddrParseError::Kind::Socket));
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test must precede the look at text[close + 1]. "[::1]" ends at the bracket and
    // fails here; "[::1]:" passes, and parse_decimal then refuses its empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    // The scope is cut off before parse_v6 sees the host. "fe80::1%2" gives scope 2 and host
    // "fe80::1"; an interface name or nothing after the '%' is refused.
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      const auto s = parse_decimal(host.substr(pct + 1), 0xFFFFFFFFu);
      if (!s) return bad;
      scope = *s;
      host = host.substr(0, pct);
    }
    const auto ip = parse_v6(host);
    const auto port = parse_decimal(text.substr(close + 2), 0xFFFF);
    if (!ip || !port) return bad;
    return SocketAddr(*ip, static_cast<std::uint16_t>(*port), 0, scope);
  }
  // Without brackets only IPv4 is accepted: "::1:80" splits at the last colon into "::1" and "80",
  // and parse_v4 refuses "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad;
  const auto ip = parse_v4(text.substr(0, colon));
  const auto port = parse_decimal(text.substr(colon + 1), 0xFFFF);
  if (!ip || !port) return bad;
  return SocketAddr(*ip, static_cast<std::uint16_t>(*port));
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const ::sockaddr* sa, std::size_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    // Copying into a local record avoids reading through a pointer that may not be aligned for
    // sockaddr_in.
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &in.sin_addr, 4);
    return SocketAddr(IpAddr::v4(o), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> o{};
    std::memcpy(o.data(), &in6.sin6_addr, 16);
    // Flow information is taken over without a change of byte order, unlike the port. to_sockaddr
    // writes it back the same way, so a round trip keeps it.
    return SocketAddr(IpAddr::v6(o), ntohs(in6.sin6_port), in6.sin6_flowinfo, in6.sin6_scope_id);
  }
  return std::nullopt;
}

std::size_t SocketAddr::to_sockaddr(::sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (ip_.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.v6_octets().data(), 4);
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = flowinfo_;
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&in6.sin6_addr, ip_.v6_octets().data(), 16);
  std::memcpy(out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v4()) return ip_.to_string() + ":" + std::to_string(port_);
  std::string out = "[" + ip_.to_string();
  // Flow information has no place in the text, so parsing this string again gives an address with
  // flow information 0.
  if (scope_id_ != 0) out += "%" + std::to_string(scope_id_);
  return out + "]:" + std::to_string(port_);
}

std::ostream& operator<<(std::ostream& os, const IpAddr& a) { return os << a.to_string(); }
std::ostream& operator<<(std::ostream& os, const SocketAddr& a) { return os << a.to_string(); }

std::size_t hash_value(const SocketAddr& a) {
  // FNV-1a over every field that equality compares.
  std::uint64_t h = 1469598103934665603ull;
  // Feeds the low byte first whatever the machine's byte order: port 3478 (0x0D96) goes in as
  // 0x96, then 0x0D.
  const auto mix = [&h](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  mix(a.is_ipv6() ? 6 : 4, 1);
  for (std::uint8_t b : a.ip().v6_octets()) mix(b, 1);
  mix(a.port(), 2);
  mix(a.flowinfo(), 4);
  mix(a.scope_id(), 4);
  return static_cast<std::size_t>(h);
}

}  // namespace qs::transport
