// The real address and route lookups, and a PCP mapping through the real
// default gateway, inside a network namespace this test creates: the outer
// test starts this same program under `unshare -n`, and the inner test
// builds a small network there (a veth pair, 10.77.0.2/24 with a global
// IPv6 address on one end, the "router" 10.77.0.1 on the other, a default
// route through it) and a
// scripted PCP router on 10.77.0.1:5351. Nothing leaves the namespace.
// Without the right to create a namespace the outer test skips.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "base/process.h"
#include "host/port_mapping/attempt.h"
#include "host/port_mapping/gateway.h"
#include "host/port_mapping/ice_interfaces.h"
#include "tests/host/port_mapping/fake_router.h"
#include "tests/support/netns.h"

namespace qs::host::port_mapping {
namespace {

constexpr const char* kInside = "QS_PORT_MAPPING_NETNS_INSIDE";

using test::ip_command;

TEST(NetNs, RealLookupsAndPcpInsideANamespace) {
  if (!test::inside_netns(kInside)) GTEST_SKIP() << "runs inside the namespace NetNs.Outer creates";
  ASSERT_TRUE(ip_command({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ip_command({"link", "add", "qs0", "type", "veth", "peer", "name", "qs1"}));
  ASSERT_TRUE(ip_command({"addr", "add", "10.77.0.2/24", "dev", "qs0"}));
  ASSERT_TRUE(ip_command({"addr", "add", "10.77.0.1/24", "dev", "qs1"}));
  ASSERT_TRUE(ip_command({"-6", "addr", "add", "2a01:4f8::7/64", "dev", "qs0", "nodad"}));
  ASSERT_TRUE(ip_command({"link", "set", "qs0", "up"}));
  ASSERT_TRUE(ip_command({"link", "set", "qs1", "up"}));
  ASSERT_TRUE(ip_command({"route", "add", "default", "via", "10.77.0.1", "src", "10.77.0.2"}));

  EXPECT_EQ(ice_interfaces::routed_ipv4(), IpAddr::v4(10, 77, 0, 2));
  EXPECT_EQ(gateway::default_gateway_job(), IpAddr::v4(10, 77, 0, 1));
  bool v4 = false, v6 = false;
  for (const auto& a : ice_interfaces::interface_addrs()) {
    EXPECT_FALSE(a.address.is_loopback());
    v4 = v4 || a.address == IpAddr::v4(10, 77, 0, 2);
    v6 = v6 || a.address == *IpAddr::parse("2a01:4f8::7");
  }
  EXPECT_TRUE(v4 && v6);

  FakeRouter router(SocketAddr(IpAddr::v4(10, 77, 0, 1), kGatewayPort),
                    [](const Bytes& r) { return pcp_reply(r, 0, 7200, 50000, {198, 18, 0, 9}); });
  Network network = Network::system();
  network.upnp.destination = SocketAddr(IpAddr::v4_loopback(), 9);  // no UPnP router here
  Runtime rt(2);
  const MappingNonce nonce{};
  const MapOutcome out = rt.block_on(map_port(real_clock(), network, std::nullopt, nonce));
  router.join();
  const auto* mapped = std::get_if<outcome::Mapped>(&out);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->mapping.method, Method::Pcp);
  EXPECT_EQ(mapped->mapping.external, SocketAddr(IpAddr::v4(198, 18, 0, 9), 50000));
  ASSERT_EQ(router.requests().size(), 1u);
}

TEST(NetNs, Outer) {
  if (test::inside_netns(kInside)) GTEST_SKIP() << "the outer half";
  test::run_inside_new_netns(kInside, "NetNs.RealLookupsAndPcpInsideANamespace");
}

}  // namespace
}  // namespace qs::host::port_mapping
