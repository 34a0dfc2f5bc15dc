// The routed address and the interface-address filter.
#include "host/port_mapping/ice_interfaces.h"

#include <gtest/gtest.h>

namespace qs::host::port_mapping::ice_interfaces {
namespace {

using transport::SocketAddr;

// Checks which interface addresses count as usable: a table tries the rule on single addresses, a
// made-up list tries the filter over interfaces, and the last two tests ask the machine itself.
// Those two check only properties of what comes back, so an empty result passes as well. The text
// given here must be a valid address, as the parse result is dereferenced without a check.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

struct AddrCase {
  std::string name;
  std::string address;
  bool usable;
};
class UsableAddr : public ::testing::TestWithParam<AddrCase> {};
TEST_P(UsableAddr, Table) { EXPECT_EQ(usable_interface_addr(ip(GetParam().address)), GetParam().usable); }
INSTANTIATE_TEST_SUITE_P(Table, UsableAddr,
                         ::testing::Values(AddrCase{"Unspecified4", "0.0.0.0", false},
                                           AddrCase{"Loopback4", "127.0.0.1", false},
                                           AddrCase{"Loopback4Other", "127.3.2.1", false},
                                           AddrCase{"SelfAssigned", "169.254.10.20", false},
                                           AddrCase{"Private", "192.168.1.20", true},
                                           AddrCase{"CarrierGrade", "100.64.1.2", true},
                                           AddrCase{"Unspecified6", "::", false},
                                           AddrCase{"Loopback6", "::1", false},
                                           AddrCase{"LinkLocal6", "fe80::1", false},
                                           AddrCase{"LinkLocal6High", "febf::1", false},
                                           AddrCase{"SiteLocalOld", "fec0::1", true},
                                           AddrCase{"Global6", "2001:db8::7", true}),
                         [](const auto& info) { return info.param.name; });

ifaces::Interface entry(std::string name, std::optional<std::string> addr, ifaces::Kind kind,
                        std::optional<std::string> mask = std::nullopt) {
  ifaces::Interface i;
  i.name = std::move(name);
  i.kind = kind;
  // Port 0, as only the IP address matters here. Without `addr` the field is left as it was, as
  // for the link entry below.
  if (addr) i.addr = SocketAddr(ip(*addr), 0);
  if (mask) i.mask = SocketAddr(ip(*mask), 0);
  return i;
}

TEST(InterfaceAddrs, KeepsUsableAddressesInOrder) {
  using K = ifaces::Kind;
  // Of the seven entries four fall out: the loopback one, the one without an address, fe80::1 and
  // 169.254.3.4. The other three keep their order.
  const std::vector<ifaces::Interface> list{
      entry("lo", "127.0.0.1", K::Ipv4, "255.0.0.0"),
      entry("eth0", std::nullopt, K::Link),
      entry("eth0", "192.168.1.20", K::Ipv4, "255.255.255.0"),
      entry("eth0", "fe80::1", K::Ipv6),
      entry("eth0", "2001:db8::7", K::Ipv6),
      entry("wlan0", "169.254.3.4", K::Ipv4),
      entry("wlan0", "10.1.2.3", K::Ipv4),
  };
  const auto kept = usable_interface_addrs(list);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], (InterfaceAddr{"eth0", ip("192.168.1.20"), ip("255.255.255.0")}));
  // An entry without a mask is kept, with the mask left empty.
  EXPECT_EQ(kept[1], (InterfaceAddr{"eth0", ip("2001:db8::7"), std::nullopt}));
  EXPECT_EQ(kept[2], (InterfaceAddr{"wlan0", ip("10.1.2.3"), std::nullopt}));
}

TEST(InterfaceAddrs, SystemListHasOnlyUsableAddresses) {
  for (const auto& a : interface_addrs()) EXPECT_TRUE(usable_interface_addr(a.address)) << a.name;
}

TEST(RoutedIpv4, NoneOrAUsableIpv4) {
  // Connecting a UDP socket sends nothing; this only asks the routing table.
  const auto r = routed_ipv4();
  if (r) {
    EXPECT_TRUE(r->is_v4());
    EXPECT_FALSE(r->is_loopback());
    EXPECT_FALSE(r->is_unspecified());
  }
}

}  // namespace
}  // namespace qs::host::port_mapping::ice_interfaces
