// ICE server URLs (RFC 7064 "stun:"/"stuns:", RFC 7065 "turn:"/"turns:"):
//
//   stun:host[:port]          turn:host[:port][?transport=udp|tcp]
//   stuns:host[:port]         turns:host[:port][?transport=udp|tcp]
//
// host is a name, a dotted IPv4 address or an IPv6 address in square
// brackets. The port defaults to 3478 (5349 for the secure schemes); the
// transport of a TURN URL defaults to UDP for "turn:" and TCP for "turns:".
// The text is kept as given, so that statistics can name the server a
// relayed candidate came through exactly as the caller configured it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/error.h"

namespace qs::ice {

enum class UrlScheme : std::uint8_t { Stun, Stuns, Turn, Turns };
enum class UrlTransport : std::uint8_t { Udp, Tcp };

std::string_view to_string(UrlScheme scheme);    // "stun", "stuns", "turn", "turns"
std::string_view to_string(UrlTransport transport);  // "udp", "tcp"

struct ServerUrl {
  UrlScheme scheme = UrlScheme::Stun;
  std::string host;  // without brackets
  std::uint16_t port = 3478;
  UrlTransport transport = UrlTransport::Udp;
  std::string text;  // the URL as given

  bool is_turn() const { return scheme == UrlScheme::Turn || scheme == UrlScheme::Turns; }
  bool is_secure() const { return scheme == UrlScheme::Stuns || scheme == UrlScheme::Turns; }
  // "host:port", the host of an IPv6 literal in square brackets: the form
  // the resolver and `SocketAddr::parse` read.
  std::string host_port() const;

  friend bool operator==(const ServerUrl&, const ServerUrl&) = default;
};

// Reads one ICE server URL. Fails with ErrMissingProtocolScheme (no "x:"),
// ErrSchemeType (another scheme), ErrHost (empty or malformed host),
// ErrPort (not 1..65535), ErrInvalidQuery (a query on a STUN URL, or any
// query other than one "transport=udp|tcp") or ErrProtoType (another
// transport).
error::Result<ServerUrl> parse_server_url(std::string_view text);

}  // namespace qs::ice
