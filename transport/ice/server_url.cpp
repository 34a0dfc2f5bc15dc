/*
 * Turns the text of a STUN or TURN server URL into its parts, and those parts back into a host and
 * port. Parsing first lets the scheme set the default port and transport, then cuts off the query,
 * which may replace the transport, and last splits the remainder into host and port. Each step
 * refuses with an error of its own kind as soon as it fails, so a returned value has a checked
 * host and a non-zero port. A dotted IPv4 address takes the same path as a name.
 */
#include "transport/ice/server_url.h"

#include <charconv>

#include "base/ascii.h"
#include "transport/socket_addr.h"

namespace qs::ice {
namespace {

using error::Error;

// A registered name (RFC 3986 reg-name without percent-escapes): letters,
// digits, '-', '.', '_' and '~'. Anything else (user info, paths, spaces,
// control bytes) is refused rather than guessed at.
bool valid_reg_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

error::Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return qs::unexpected(Error::ErrPort());
  unsigned value = 0;
  // from_chars takes no sign or leading space for an unsigned value and stops at the first
  // non-digit, so comparing `end` with the end of the text refuses "80a". Five characters give
  // 99999 at most, which fits before the range test.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return qs::unexpected(Error::ErrPort());
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view to_string(UrlScheme scheme) {
  switch (scheme) {
    case UrlScheme::Stun: return "stun";
    case UrlScheme::Stuns: return "stuns";
    case UrlScheme::Turn: return "turn";
    case UrlScheme::Turns: return "turns";
  }
  return "stun";
}

std::string_view to_string(UrlTransport transport) {
  return transport == UrlTransport::Tcp ? "tcp" : "udp";
}

std::string ServerUrl::host_port() const {
  // A parsed host holds a colon only if it was an IPv6 literal, because registered names cannot
  // contain one; "::1" with port 3478 becomes "[::1]:3478".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

error::Result<ServerUrl> parse_server_url(std::string_view text) {
  ServerUrl url;
  url.text = std::string(text);

  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return qs::unexpected(Error::ErrMissingProtocolScheme());
  const std::string_view scheme = text.substr(0, colon);
  if (ascii_iequal(scheme, "stun")) url.scheme = UrlScheme::Stun;
  else if (ascii_iequal(scheme, "stuns")) url.scheme = UrlScheme::Stuns;
  else if (ascii_iequal(scheme, "turn")) url.scheme = UrlScheme::Turn;
  else if (ascii_iequal(scheme, "turns")) url.scheme = UrlScheme::Turns;
  else return qs::unexpected(Error::ErrSchemeType());
  url.port = url.is_secure() ? 5349 : 3478;
  url.transport = url.scheme == UrlScheme::Turns ? UrlTransport::Tcp : UrlTransport::Udp;

  std::string_view rest = text.substr(colon + 1);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!url.is_turn()) return qs::unexpected(Error::ErrInvalidQuery());
    constexpr std::string_view kKey = "transport=";
    // The `<=` also refuses "transport=" with nothing after it. A second parameter stays in the
    // value, so "transport=udp&a=b" ends in ErrProtoType.
    if (query.size() <= kKey.size() || !ascii_iequal(query.substr(0, kKey.size()), kKey))
      return qs::unexpected(Error::ErrInvalidQuery());
    const std::string_view value = query.substr(kKey.size());
    if (ascii_iequal(value, "udp")) url.transport = UrlTransport::Udp;
    else if (ascii_iequal(value, "tcp")) url.transport = UrlTransport::Tcp;
    else return qs::unexpected(Error::ErrProtoType());
  }

  // "//" belongs to hierarchical URLs, which these are not.
  if (rest.starts_with("//")) return qs::unexpected(Error::ErrHost());
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return qs::unexpected(Error::ErrHost());
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return qs::unexpected(Error::ErrHost());
      port = after.substr(1);
      if (port.empty()) return qs::unexpected(Error::ErrPort());
    }
    auto ip = transport::IpAddr::parse(host);
    if (!ip || !ip->is_v6()) return qs::unexpected(Error::ErrHost());
  } else {
    const auto c = rest.find(':');
    host = rest.substr(0, c);
    if (c != std::string_view::npos) {
      port = rest.substr(c + 1);
      // An unbracketed IPv6 address ends here: "::1" splits at its first colon, leaving ":1" as
      // the port.
      if (port.find(':') != std::string_view::npos) return qs::unexpected(Error::ErrTooManyColonsAddr());
      if (port.empty()) return qs::unexpected(Error::ErrPort());
    }
    if (!valid_reg_name(host)) return qs::unexpected(Error::ErrHost());
  }
  // Empty here means that no colon followed the host, as a bare colon was refused above; the
  // scheme's default port then stands.
  if (!port.empty()) url.port = QS_TRY(parse_port(port));
  url.host = std::string(host);
  return url;
}

}  // namespace qs::ice
