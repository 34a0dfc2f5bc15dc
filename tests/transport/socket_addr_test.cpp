/*
 * Checks that socket addresses survive conversion to and from text and to and from the system's
 * sockaddr records, and that equality and hashing take in each part of an address. The tests share
 * no state and can run in any order. Several of them build their inputs with the parser, so a
 * fault in parsing also shows up in the equality and record tests.
 */
#include "transport/socket_addr.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <unordered_set>

namespace qs::transport {
namespace {

TEST(SocketAddr, ParsesAndPrintsBothFamilies) {
  // Each pair is the input and the text expected back. Printing gives one canonical form, so
  // 2001:DB8:0:0:0:0:0:1 comes back in lower case with its run of zeros shortened to ::, while a
  // scope such as %3 is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:3478", "127.0.0.1:3478"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:DB8:0:0:0:0:0:1]:9", "[2001:db8::1]:9"},
      {"[fe80::1%3]:5000", "[fe80::1%3]:5000"},
      {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1"},
  };
  for (const auto& [text, printed] : cases) {
    const auto a = SocketAddr::parse(text);
    ASSERT_TRUE(a.has_value()) << text;
    EXPECT_EQ(a->to_string(), printed);
  }
  EXPECT_EQ(SocketAddr::parse("[fe80::1%3]:5000")->scope_id(), 3u);
}

TEST(SocketAddr, RefusesMalformedText) {
  // Near misses of the valid forms: a missing or empty port, 65536 as the first port out of range,
  // signs and spaces around the number, an octet of 256, IPv6 without brackets, IPv4 inside them,
  // a scope that is no number, and a host name, which the parser does not look up.
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:65536", "127.0.0.1:-1",
                           "127.0.0.1:+80", "127.0.0.1: 80", "127.0.0.256:1", "1.2.3:4", "::1:80",
                           "[::1]", "[::1]80", "[::1:80", "[1.2.3.4]:80", "[::1%x]:80", "localhost:80",
                           "127.0.0.1:80 "}) {
    const auto a = SocketAddr::parse(text);
    ASSERT_FALSE(a.has_value()) << text;
    EXPECT_EQ(a.error().to_string(), "invalid socket address syntax");
  }
  EXPECT_FALSE(IpAddr::parse("1.2.3.4:5").has_value());
  EXPECT_TRUE(IpAddr::parse("::").has_value());
  EXPECT_TRUE(IpAddr::parse("10.1.2.3")->is_v4());
}

TEST(SocketAddr, EqualityAndHashAgree) {
  const IpAddr v6 = *IpAddr::parse("fe80::1");
  // The arguments after the address are port, flow information and scope, in that order. The lines
  // below change one of them at a time.
  const SocketAddr base(v6, 80, 0, 1);
  EXPECT_EQ(base, SocketAddr(v6, 80, 0, 1));
  EXPECT_NE(base, SocketAddr(v6, 80, 0, 2));  // scope
  EXPECT_NE(base, SocketAddr(v6, 80, 7, 1));  // flow information
  EXPECT_NE(base, SocketAddr(v6, 81, 0, 1));
  // 1.2.3.4 and ::ffff:1.2.3.4 are different families.
  EXPECT_NE(SocketAddr(IpAddr::v4(1, 2, 3, 4), 1), *SocketAddr::parse("[::ffff:1.2.3.4]:1"));
  // IPv4 addresses carry no flow information or scope.
  EXPECT_EQ(SocketAddr(IpAddr::v4(1, 2, 3, 4), 1, 9, 9), SocketAddr(IpAddr::v4(1, 2, 3, 4), 1));

  // Three addresses go in, but the second equals base, so two remain.
  std::unordered_set<SocketAddr> set = {base, SocketAddr(v6, 80, 0, 1), SocketAddr(v6, 80, 0, 2)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<SocketAddr>{}(base), std::hash<SocketAddr>{}(SocketAddr(v6, 80, 0, 1)));
}

TEST(SocketAddr, ConvertsSystemRecords) {
  for (const char* text : {"192.0.2.7:6000", "[2001:db8::5%4]:6001"}) {
    const SocketAddr a = *SocketAddr::parse(text);
    sockaddr_storage ss{};
    // The returned length is the size of the record for that family, not of the whole
    // sockaddr_storage. That is why one byte less must be refused further down.
    const std::size_t len = a.to_sockaddr(&ss);
    const auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
    // A record shorter than its family needs gives nothing.
    EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1).has_value());
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // The port is stored in network byte order and must read back as 9, whereas flow information and
  // scope are expected back just as they were stored.
  in6.sin6_port = htons(9);
  in6.sin6_flowinfo = 77;
  in6.sin6_scope_id = 2;
  in6.sin6_addr.s6_addr[15] = 1;
  const auto a = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->port(), 9);
  EXPECT_EQ(a->flowinfo(), 77u);
  EXPECT_EQ(a->scope_id(), 2u);
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(SocketAddr::from_sockaddr(&unix_family, sizeof unix_family).has_value());
  EXPECT_FALSE(SocketAddr::from_sockaddr(nullptr, 0).has_value());
}

}  // namespace
}  // namespace qs::transport
