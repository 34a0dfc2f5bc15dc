/*
 * Checks the STUN and TURN URL parser with two tables: one of URLs that must parse, with the
 * fields expected from each, and one of URLs that must be refused, with the exact error kind. Each
 * row becomes a test named after its first field. A last test covers turning a parsed URL back
 * into a host and port string.
 */
#include "transport/ice/server_url.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::ice {
namespace {

// A URL and what it must parse to; host is written without IPv6 brackets.
struct Good {
  std::string name;
  std::string text;
  UrlScheme scheme;
  std::string host;
  std::uint16_t port;
  UrlTransport transport;
};

class ServerUrlGood : public ::testing::TestWithParam<Good> {};

TEST_P(ServerUrlGood, Parses) {
  const Good& g = GetParam();
  auto url = parse_server_url(g.text);
  ASSERT_TRUE(url) << url.error().to_string();
  EXPECT_EQ(url->scheme, g.scheme);
  EXPECT_EQ(url->host, g.host);
  EXPECT_EQ(url->port, g.port);
  EXPECT_EQ(url->transport, g.transport);
  EXPECT_EQ(url->text, g.text);
}

// With no port given, turn gets 3478 while turns and stuns get 5349. With no transport given,
// turns gets TCP and the other schemes UDP. Row names become test names, so they must be unique
// and hold just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Urls, ServerUrlGood,
    ::testing::Values(
        Good{"TunnelOnLoopback", "turn:127.0.0.1:53127?transport=udp", UrlScheme::Turn, "127.0.0.1", 53127,
             UrlTransport::Udp},
        Good{"TurnDefaultPortAndTransport", "turn:relay.example.net", UrlScheme::Turn, "relay.example.net", 3478,
             UrlTransport::Udp},
        Good{"TurnOverTcp", "turn:relay.example.net:80?transport=tcp", UrlScheme::Turn, "relay.example.net", 80,
             UrlTransport::Tcp},
        Good{"TurnsDefaults", "turns:relay.example.net", UrlScheme::Turns, "relay.example.net", 5349,
             UrlTransport::Tcp},
        Good{"TurnsPort443", "turns:relay.example.net:443?transport=tcp", UrlScheme::Turns, "relay.example.net", 443,
             UrlTransport::Tcp},
        Good{"StunWithPort", "stun:stun.example.org:19302", UrlScheme::Stun, "stun.example.org", 19302,
             UrlTransport::Udp},
        Good{"StunsDefaultPort", "stuns:stun.example.org", UrlScheme::Stuns, "stun.example.org", 5349,
             UrlTransport::Udp},
        Good{"Ipv6Literal", "turn:[2001:db8::1]:3479?transport=udp", UrlScheme::Turn, "2001:db8::1", 3479,
             UrlTransport::Udp},
        Good{"SchemeAndTransportAnyCase", "TURN:127.0.0.1:9?Transport=UDP", UrlScheme::Turn, "127.0.0.1", 9,
             UrlTransport::Udp}),
    [](const ::testing::TestParamInfo<Good>& info) { return info.param.name; });

// A URL and the error kind it must give, so a refusal for the wrong reason also fails.
struct Bad {
  std::string name;
  std::string text;
  error::Kind kind;
};

class ServerUrlBad : public ::testing::TestWithParam<Bad> {};

TEST_P(ServerUrlBad, IsRefused) {
  auto url = parse_server_url(GetParam().text);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().kind(), GetParam().kind) << url.error().to_string();
}

// Ports run from 1 to 65535, so 0 and 65536 are the nearest values outside. A colon with nothing
// after it is an error and does not mean the default port. An unknown query key and an unknown
// transport value give different kinds, and a stun URL may not carry the transport query at all.
INSTANTIATE_TEST_SUITE_P(
    Urls, ServerUrlBad,
    ::testing::Values(Bad{"NoScheme", "127.0.0.1", error::Kind::ErrMissingProtocolScheme},
                      Bad{"OtherScheme", "http:example.com", error::Kind::ErrSchemeType},
                      Bad{"EmptyHost", "turn:", error::Kind::ErrHost},
                      Bad{"Hierarchical", "turn://example.com", error::Kind::ErrHost},
                      Bad{"UserInfo", "turn:user@example.com", error::Kind::ErrHost},
                      Bad{"PortZero", "turn:example.com:0", error::Kind::ErrPort},
                      Bad{"PortTooBig", "turn:example.com:65536", error::Kind::ErrPort},
                      Bad{"PortNotNumber", "turn:example.com:x", error::Kind::ErrPort},
                      Bad{"EmptyPort", "turn:example.com:", error::Kind::ErrPort},
                      Bad{"UnbracketedIpv6", "turn:2001:db8::1", error::Kind::ErrTooManyColonsAddr},
                      Bad{"BracketedNotIpv6", "turn:[example.com]", error::Kind::ErrHost},
                      Bad{"QueryOnStun", "stun:example.com?transport=udp", error::Kind::ErrInvalidQuery},
                      Bad{"OtherQuery", "turn:example.com?foo=bar", error::Kind::ErrInvalidQuery},
                      Bad{"OtherTransport", "turn:example.com?transport=sctp", error::Kind::ErrProtoType}),
    [](const ::testing::TestParamInfo<Bad>& info) { return info.param.name; });

// Parsing strips the brackets from an IPv6 host and host_port must put them back: "::1:5000" could
// not be told apart from a plain address.
TEST(ServerUrl, HostPortBracketsIpv6) {
  EXPECT_EQ(parse_server_url("turn:[::1]:5000")->host_port(), "[::1]:5000");
  EXPECT_EQ(parse_server_url("turn:127.0.0.1:5000")->host_port(), "127.0.0.1:5000");
}

}  // namespace
}  // namespace qs::ice
