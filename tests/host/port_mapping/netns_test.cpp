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

namespace qs::host::port_mapping {
namespace {

constexpr const char* kInside = "QS_PORT_MAPPING_NETNS_INSIDE";

Result<Output> run(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  return run_capture(std::move(o), {}, std::chrono::seconds(60));
}

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  const auto r = run(args);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().to_string());
  return r && r->status.success();
}

TEST(NetNs, RealLookupsAndPcpInsideANamespace) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace NetNs.Outer creates";
  ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ip({"link", "add", "qs0", "type", "veth", "peer", "name", "qs1"}));
  ASSERT_TRUE(ip({"addr", "add", "10.77.0.2/24", "dev", "qs0"}));
  ASSERT_TRUE(ip({"addr", "add", "10.77.0.1/24", "dev", "qs1"}));
  ASSERT_TRUE(ip({"-6", "addr", "add", "2a01:4f8::7/64", "dev", "qs0", "nodad"}));
  ASSERT_TRUE(ip({"link", "set", "qs0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "qs1", "up"}));
  ASSERT_TRUE(ip({"route", "add", "default", "via", "10.77.0.1", "src", "10.77.0.2"}));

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
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the outer half";
  const auto probe = run({"unshare", "-n", "true"});
  if (!probe || !probe->status.success())
    GTEST_SKIP() << "cannot create a network namespace here (unshare -n failed): "
                 << (probe ? probe->err : probe.error().to_string());
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<std::size_t>(n));
  const auto r = run({"unshare", "-n", "--", self, "--gtest_filter=NetNs.RealLookupsAndPcpInsideANamespace"},
                     environment_with({{kInside, "1"}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace qs::host::port_mapping
