// The viewer's ICE interface rules: bind addresses over interface lists of
// the test's own (the routed interface's network, missing masks, shared
// addresses, no route), the priority rewrite of candidate lines, and the
// real lookups in a network namespace with interfaces on one /24,
// with a default route and without.
#include <gtest/gtest.h>

#include "tests/support/netns.h"
#include "tests/transport/signaling/log_capture.h"
#include "viewer/connect/ice_interfaces.h"

namespace qs::viewer::ice_interfaces {
namespace {

using transport::IpAddr;
using transport::SocketAddr;
using K = ifaces::Kind;

// The text must be a valid address, because the parse result is dereferenced without a check. The
// tables below pass literals.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

// Builds one interface list entry. Without an address the kind stays Link; with one it follows the
// address family. The mask is set independently, so a case can leave it out and reach the rule for
// a missing mask.
ifaces::Interface entry(std::string name, std::optional<std::string> addr, std::optional<std::string> mask = std::nullopt) {
  ifaces::Interface i;
  i.name = std::move(name);
  i.kind = K::Link;
  if (addr) {
    i.addr = SocketAddr(ip(*addr), 0);
    i.kind = i.addr->is_ipv4() ? K::Ipv4 : K::Ipv6;
  }
  if (mask) i.mask = SocketAddr(ip(*mask), 0);
  return i;
}

TEST(LocalAddresses, LeavesOutUnusableAddressesAndKeepsOrder) {
  const auto got = local_addresses({
      entry("lo", "127.0.0.1", "255.0.0.0"),
      entry("lo", "::1"),
      entry("eth0", std::nullopt),
      entry("eth0", "192.168.1.20", "255.255.255.0"),
      entry("eth0", "fe80::1"),
      entry("eth0", "2001:db8::5"),
      entry("zt0", "169.254.3.4", "255.255.0.0"),
      entry("any", "0.0.0.0"),
      entry("any6", "::"),
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Address{"eth0", ip("192.168.1.20"), ip("255.255.255.0")}));
  // A missing mask stays empty at this stage. The /24 used in its place shows up later, in what
  // udp_addrs returns.
  EXPECT_EQ(got[1], (Address{"eth0", ip("2001:db8::5"), std::nullopt}));
}

struct BindCase {
  std::string name;
  std::vector<ifaces::Interface> list;
  // Empty means that no routed address was found, which differs from a routed address that matches
  // no interface.
  std::optional<std::string> routed;
  std::vector<std::string> expected;
  std::string logged;  // the names in the info line, or "" for none
};
std::ostream& operator<<(std::ostream& os, const BindCase& c) { return os << c.name; }
class BindAddrs : public ::testing::TestWithParam<BindCase> {};

// Filters the list with local_addresses first, as udp_addrs expects, then checks both the bind
// addresses and the info line that names the interfaces left out.
TEST_P(BindAddrs, Table) {
  const auto& c = GetParam();
  auto& sink = signaling::testing::log_sink();
  // The log sink is shared between cases, so counting starts at its present length. Otherwise an
  // earlier case that also left out eth0 would be counted here.
  const std::size_t from = sink.lines().size();
  std::optional<IpAddr> routed;
  if (c.routed) routed = ip(*c.routed);
  EXPECT_EQ(udp_addrs(local_addresses(c.list), routed), c.expected);
  const std::string line = "ICE leaves out " + c.logged + " (same network as the routed interface)";
  // With no names expected, the bare prefix is searched for and must not occur, so a line naming
  // some unexpected interface fails the case too.
  EXPECT_EQ(signaling::testing::count_logged(c.logged.empty() ? "ICE leaves out" : line, from),
            c.logged.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, BindAddrs,
    ::testing::Values(
        BindCase{"SecondInterfaceOnTheRoutedNetwork",
                 {entry("wlan0", "192.168.1.20", "255.255.255.0"), entry("eth0", "192.168.1.30", "255.255.255.0"),
                  entry("tun0", "10.0.0.5", "255.0.0.0")},
                 "192.168.1.20",
                 {"192.168.1.20:0", "10.0.0.5:0"},
                 "eth0"},
        BindCase{"RoutedWithoutMaskUsesSlash24",
                 {entry("wlan0", "192.168.1.20"), entry("eth0", "192.168.1.30", "255.255.0.0"),
                  entry("eth1", "192.168.2.30", "255.255.0.0")},
                 "192.168.1.20",
                 {"192.168.1.20:0", "192.168.2.30:0"},
                 "eth0"},
        BindCase{"RoutedMaskZeroUsesSlash24",
                 {entry("wlan0", "192.168.1.20", "0.0.0.0"), entry("eth0", "192.168.1.30")},
                 "192.168.1.20",
                 {"192.168.1.20:0"},
                 "eth0"},
        BindCase{"WiderMaskShadowsMore",
                 {entry("wlan0", "10.1.2.3", "255.0.0.0"), entry("eth0", "10.200.0.1", "255.255.255.0")},
                 "10.1.2.3",
                 {"10.1.2.3:0"},
                 "eth0"},
        BindCase{"AShadowedInterfaceLosesItsIpv6Too",
                 {entry("wlan0", "192.168.1.20", "255.255.255.0"), entry("eth0", "192.168.1.30", "255.255.255.0"),
                  entry("eth0", "2001:db8::30"), entry("wlan0", "2001:db8::20")},
                 "192.168.1.20",
                 {"192.168.1.20:0", "[2001:db8::20]:0"},
                 "eth0"},
        BindCase{"SameAddressTwiceAppearsOnce",
                 {entry("wlan0", "192.168.1.20", "255.255.255.0"), entry("br0", "10.0.0.1", "255.255.255.0"),
                  entry("br1", "10.0.0.1", "255.255.255.0")},
                 "192.168.1.20",
                 {"192.168.1.20:0", "10.0.0.1:0"},
                 ""},
        BindCase{"NothingShadowedKeepsEveryAddress",
                 {entry("eth0", "192.168.1.20", "255.255.255.0"), entry("eth0", "2001:db8::5")},
                 "192.168.1.20",
                 {"192.168.1.20:0", "[2001:db8::5]:0"},
                 ""},
        BindCase{"NoRoute", {entry("eth0", "192.168.1.20", "255.255.255.0")}, std::nullopt, {"0.0.0.0:0", "[::]:0"}, ""},
        BindCase{"RoutedUnspecified", {entry("eth0", "192.168.1.20")}, "0.0.0.0", {"0.0.0.0:0", "[::]:0"}, ""},
        BindCase{"RoutedNotAnInterface", {entry("eth0", "192.168.1.20")}, "192.168.1.99", {"0.0.0.0:0", "[::]:0"}, ""},
        BindCase{"EmptyList", {}, "192.168.1.20", {"0.0.0.0:0", "[::]:0"}, ""}),
    [](const auto& info) { return info.param.name; });

// Type preference 126, local preference 65535, component 1.
constexpr std::uint32_t kHostPriority = (126u << 24) | (65535u << 8) | (256 - 1);

// One candidate line and what the rewrite must make of it. The empty marker keeps the many
// unchanged cases short.
struct CandidateCase {
  std::string name;
  std::string line;
  std::string expected;  // "" for unchanged
};
std::ostream& operator<<(std::ostream& os, const CandidateCase& c) { return os << c.name; }
class PreferDirect : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(PreferDirect, Table) {
  const auto& c = GetParam();
  // For an unchanged case the input itself is the expected value, so the line must come back
  // exactly as it went in.
  EXPECT_EQ(prefer_direct(c.line), c.expected.empty() ? c.line : c.expected);
}

std::string line(std::string component, std::string priority, std::string address, std::string type = "host") {
  return "candidate:1 " + component + " udp " + priority + " " + address + " 50000 typ " + type + " generation 0";
}
const std::string kP = std::to_string(kHostPriority);
// The rewritten priority keeps type preference 126 but lowers the local preference from 65535 to
// 1: 2113929216 + 256 + 255 = 2113929727, below the original 2130706431. A pair on a direct
// address therefore ranks higher.
const std::string kRewritten = std::to_string((126u << 24) + 256 + 255);

INSTANTIATE_TEST_SUITE_P(
    Lines, PreferDirect,
    ::testing::Values(
        CandidateCase{"SharedAddressSpace", line("1", kP, "100.101.102.103"), line("1", kRewritten, "100.101.102.103")},
        CandidateCase{"SharedLowEdge", line("1", kP, "100.64.0.1"), line("1", kRewritten, "100.64.0.1")},
        CandidateCase{"SharedHighEdge", line("1", kP, "100.127.255.254"), line("1", kRewritten, "100.127.255.254")},
        CandidateCase{"BelowShared", line("1", kP, "100.63.255.255"), ""},
        CandidateCase{"AboveShared", line("1", kP, "100.128.0.1"), ""},
        CandidateCase{"VpnPrefix", line("1", kP, "fd7a:115c:a1e0::1234"), line("1", kRewritten, "fd7a:115c:a1e0::1234")},
        CandidateCase{"OtherUniqueLocal", line("1", kP, "fd7a:115c:a1e1::1"), ""},
        CandidateCase{"ComponentTwo", line("2", kP, "100.64.0.1"),
                      line("2", std::to_string((126u << 24) + 256 + 254), "100.64.0.1")},
        CandidateCase{"ComponentAbove256", line("300", kP, "100.64.0.1"),
                      line("300", std::to_string((126u << 24) + 256), "100.64.0.1")},
        CandidateCase{"PlusSigns", line("+1", "+" + kP, "100.64.0.1"), line("+1", kRewritten, "100.64.0.1")},
        CandidateCase{"PrivateAddress", line("1", kP, "192.168.1.20"), ""},
        CandidateCase{"ServerReflexive", line("1", kP, "100.101.102.103", "srflx"), ""},
        CandidateCase{"PriorityNotNumeric", line("1", "high", "100.64.0.1"), ""},
        CandidateCase{"PriorityOver32Bits", line("1", "4294967296", "100.64.0.1"), ""},
        CandidateCase{"NegativePriority", line("1", "-5", "100.64.0.1"), ""},
        CandidateCase{"AddressNotAnIp", line("1", kP, "abc.local"), ""},
        CandidateCase{"TooFewTokens", "candidate:1 1 udp 5", ""},
        CandidateCase{"DoubleSpaceShiftsTokens", "candidate:1  1 udp " + kP + " 100.64.0.1 5 typ host", ""},
        CandidateCase{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

// This marker links the two halves: Outer hands it to run_inside_new_netns, and both tests ask
// inside_netns about it to learn where they are running.
constexpr const char* kInside = "QS_VIEWER_ICE_NETNS_INSIDE";

using test::ip_command;

TEST(NetNs, BindAddressesFromTheSystemInsideANamespace) {
  // The skip must come before the first ip command. In an ordinary run the commands below would
  // otherwise change the interfaces of the machine itself.
  if (!test::inside_netns(kInside)) GTEST_SKIP() << "runs inside the namespace NetNs.Outer creates";
  // A new network namespace starts with its loopback interface down.
  ASSERT_TRUE(ip_command({"link", "set", "lo", "up"}));
  // veth pairs (the dummy driver need not be there); the far ends stay
  // without addresses.
  for (std::string n : {"0", "1", "2"}) {
    ASSERT_TRUE(ip_command({"link", "add", "qsd" + n, "type", "veth", "peer", "name", "qsp" + n}));
    ASSERT_TRUE(ip_command({"link", "set", "qsd" + n, "up"}));
    // The far end must be up as well, because a veth end has no carrier while its peer is down.
    ASSERT_TRUE(ip_command({"link", "set", "qsp" + n, "up"}));
  }
  ASSERT_TRUE(ip_command({"addr", "add", "10.78.0.2/24", "dev", "qsd0"}));
  ASSERT_TRUE(ip_command({"addr", "add", "10.78.0.3/24", "dev", "qsd1"}));
  ASSERT_TRUE(ip_command({"addr", "add", "10.79.0.5/24", "dev", "qsd2"}));

  // No default route: the routed address is not found.
  EXPECT_EQ(udp_addrs(), (std::vector<std::string>{"0.0.0.0:0", "[::]:0"}));
  // A probe on the third network routes through qsd2: nothing shares it.
  EXPECT_EQ(udp_addrs(SocketAddr(ip("10.79.0.99"), 9)),
            (std::vector<std::string>{"10.78.0.2:0", "10.78.0.3:0", "10.79.0.5:0"}));

  ASSERT_TRUE(ip_command({"route", "add", "default", "dev", "qsd0", "src", "10.78.0.2"}));
  EXPECT_EQ(udp_addrs(), (std::vector<std::string>{"10.78.0.2:0", "10.79.0.5:0"}));
}

TEST(NetNs, Outer) {
  if (test::inside_netns(kInside)) GTEST_SKIP() << "the outer half";
  // The second argument names the inner test as text, so renaming that test means changing this
  // string too.
  test::run_inside_new_netns(kInside, "NetNs.BindAddressesFromTheSystemInsideANamespace");
}

}  // namespace
}  // namespace qs::viewer::ice_interfaces
