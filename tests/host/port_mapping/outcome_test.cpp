// The public-address table, the renewal intervals, the UPnP port order and
// the extra candidate lines.
#include "host/port_mapping/outcome.h"

#include <gtest/gtest.h>

namespace qs::host::port_mapping {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct AddressCase {
  std::string name;
  IpAddr address;
  bool is_public;
};
class PublicAddress : public ::testing::TestWithParam<AddressCase> {};
TEST_P(PublicAddress, Table) { EXPECT_EQ(is_public_ipv4(GetParam().address), GetParam().is_public); }
INSTANTIATE_TEST_SUITE_P(
    Table, PublicAddress,
    ::testing::Values(AddressCase{"Below172_16", IpAddr::v4(172, 15, 255, 255), true},
                      AddressCase{"Above172_31", IpAddr::v4(172, 32, 0, 0), true},
                      AddressCase{"Private172First", IpAddr::v4(172, 16, 0, 0), false},
                      AddressCase{"Private172Last", IpAddr::v4(172, 31, 255, 255), false},
                      AddressCase{"Below100_64", IpAddr::v4(100, 63, 255, 255), true},
                      AddressCase{"Above100_127", IpAddr::v4(100, 128, 0, 0), true},
                      AddressCase{"CarrierGradeFirst", IpAddr::v4(100, 64, 0, 0), false},
                      AddressCase{"CarrierGradeLast", IpAddr::v4(100, 127, 255, 255), false},
                      AddressCase{"CarrierGrade", IpAddr::v4(100, 64, 1, 2), false},
                      AddressCase{"Ietf192_0_0", IpAddr::v4(192, 0, 0, 1), true},
                      AddressCase{"Benchmark198_18", IpAddr::v4(198, 18, 0, 1), true},
                      AddressCase{"Relay192_88_99", IpAddr::v4(192, 88, 99, 1), true},
                      AddressCase{"ThisNetwork", IpAddr::v4(0, 1, 2, 3), false},
                      AddressCase{"Ten", IpAddr::v4(10, 0, 0, 1), false},
                      AddressCase{"Loopback", IpAddr::v4(127, 0, 0, 1), false},
                      AddressCase{"LinkLocal", IpAddr::v4(169, 254, 3, 4), false},
                      AddressCase{"TestNet1", IpAddr::v4(192, 0, 2, 1), false},
                      AddressCase{"TestNet2", IpAddr::v4(198, 51, 100, 1), false},
                      AddressCase{"TestNet3", IpAddr::v4(203, 0, 113, 7), false},
                      AddressCase{"Home", IpAddr::v4(192, 168, 1, 1), false},
                      AddressCase{"Multicast", IpAddr::v4(224, 0, 0, 1), false},
                      AddressCase{"Broadcast", IpAddr::v4(255, 255, 255, 255), false},
                      AddressCase{"Reserved", IpAddr::v4(240, 0, 0, 1), false},
                      AddressCase{"Public", IpAddr::v4(8, 8, 8, 8), true},
                      AddressCase{"Ipv6", IpAddr::v6_loopback(), false}),
    [](const auto& info) { return info.param.name; });

// The renewal falls between 1/2 and 5/8 of the lifetime, placed by the random number, and is then
// held between 30 and 1200 s. For 100 s and 0.5 that is 50 + 0.5 * 12.5 = 56.25 s. For 7200 s even
// the half, 3600, is over the cap, so the random number has no effect.
TEST(RenewAfter, Pcp) {
  EXPECT_EQ(pcp_renew_after(7200, 0.0), seconds(1200));
  EXPECT_EQ(pcp_renew_after(7200, 0.999), seconds(1200));
  EXPECT_EQ(pcp_renew_after(100, 0.0), seconds(50));
  EXPECT_EQ(pcp_renew_after(100, 0.5), milliseconds(56250));
  // 0.99999 gives just under 62.5 s; the two bounds leave room for rounding.
  EXPECT_LE(pcp_renew_after(100, 0.99999), milliseconds(62500));
  EXPECT_GE(pcp_renew_after(100, 0.99999), milliseconds(62490));
  // 20 + 0.7 * 5 = 23.5 s, raised to the 30 s minimum.
  EXPECT_EQ(pcp_renew_after(40, 0.7), seconds(30));
  EXPECT_EQ(pcp_renew_after(0xFFFFFFFF, 0.5), seconds(1200));
}

// NAT-PMP takes exactly half the lifetime, without a random part, within the same limits: 61 s
// gives 30.5, 59 s would give 29.5 and is raised to 30.
TEST(RenewAfter, NatPmp) {
  EXPECT_EQ(nat_pmp_renew_after(61), milliseconds(30500));
  EXPECT_EQ(nat_pmp_renew_after(59), seconds(30));
  EXPECT_EQ(nat_pmp_renew_after(1), seconds(30));
  EXPECT_EQ(nat_pmp_renew_after(7200), seconds(1200));
  // The largest 32-bit lifetime must reach the cap and not wrap around on the way.
  EXPECT_EQ(nat_pmp_renew_after(0xFFFFFFFF), seconds(1200));
  EXPECT_EQ(kUpnpRenewAfter, seconds(1200));
}

// The preferred port comes first and the fixed four follow in ascending order without repeating
// it: 47824 moves to the front and leaves four entries, while 50000 is not among them and makes
// five.
TEST(UpnpPorts, Order) {
  using P = std::vector<std::uint16_t>;
  EXPECT_EQ(upnp_port_order(std::nullopt), (P{47821, 47822, 47823, 47824}));
  EXPECT_EQ(upnp_port_order(47822), (P{47822, 47821, 47823, 47824}));
  EXPECT_EQ(upnp_port_order(47824), (P{47824, 47821, 47822, 47823}));
  EXPECT_EQ(upnp_port_order(50000), (P{50000, 47821, 47822, 47823, 47824}));
}

// The priority follows the ICE formula with type preference 100, local preference 65535 and
// component 1: 100 * 2^24 + 65535 * 2^8 + 255 = 1694498815. Both lines share it, and only the
// foundation, quillstonefw or quillstonepm, tells the two sources apart. The address after raddr
// is the local one, whose port may differ from the external port, as 50001 shows.
TEST(ExtraCandidates, Lines) {
  const SocketAddr pub(IpAddr::v4(203, 0, 113, 7), 47821);
  const SocketAddr local(IpAddr::v4(192, 168, 1, 20), 47821);
  EXPECT_EQ(forward_candidate(pub, local),
            "candidate:quillstonefw 1 udp 1694498815 203.0.113.7 47821 typ srflx raddr "
            "192.168.1.20 rport 47821");
  EXPECT_EQ(mapping_candidate(SocketAddr(IpAddr::v4(198, 18, 0, 9), 50001), local),
            "candidate:quillstonepm 1 udp 1694498815 198.18.0.9 50001 typ srflx raddr "
            "192.168.1.20 rport 47821");
}

TEST(Methods, Names) {
  EXPECT_EQ(method_name(Method::Pcp), "pcp");
  EXPECT_EQ(method_name(Method::NatPmp), "nat-pmp");
  EXPECT_EQ(method_name(Method::Upnp), "upnp");
}

}  // namespace
}  // namespace qs::host::port_mapping
