// The port-mapping task on the virtual clock, against a scripted router and
// the STUN stand-in on loopback: cycles, renewals, the probe and its cache,
// the published record, the verdict line logged once, and the removal at
// shutdown.
#include "host/port_mapping/port_mapping.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/epoch_time.h"
#include "tests/host/port_mapping/loopback_network.h"
#include "tests/host/port_mapping/virtual_run.h"
#include "tests/support/log_capture.h"
#include "tools/local-services/stun_server.h"

namespace qs::host::port_mapping {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using local::reachability::ReachabilityMethod;
using local::reachability::ReachabilityState;

// Counts the lines that contain the text, so a line holding it twice counts once.
std::size_t count_logged(const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : test::log_lines().lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// The clock and the context belong to the fixture and each service is a local of its test, so the
// service is destroyed first and its references stay valid. Tests that start a service also have
// to end its work before they return.
class Task_ : public testing::Test {
 protected:
  void SetUp() override {
    // Called for its effect alone, before anything in the test can log.
    test::log_lines();
    auto s = local_services::StunServer::start();
    ASSERT_TRUE(s);
    stun = std::move(*s);
    upnp.set_silent(true);
    // Only the port number is kept. The socket goes away with this scope, which leaves the port
    // free for the probe to bind.
    test::UdpSocket port;
    probe_port = port.local().port();
  }

  Network network(const FakeRouter* router) {
    Network n = loopback_network(router, upnp);
    // One global IPv6 address, which is what makes the published record say ipv6.
    n.interface_addrs = [] {
      return std::vector<ice_interfaces::InterfaceAddr>{{"eth0", *IpAddr::parse("2a01:4f8::1"), std::nullopt}};
    };
    n.stun_servers = {stun->address().to_string()};
    n.probe_port = probe_port;
    // The server's other address is on loopback, so the probe has to be told to accept it.
    n.usable_other_address = [](const IpAddr& ip) { return ip == IpAddr::v4(127, 0, 0, 2); };
    return n;
  }

  // The condition never holds, so the clock covers the whole of d instead of stopping at an event.
  void advance(Duration d) {
    test::advance_until(clock, ctx, [] { return false; }, d, milliseconds(50), true);
  }

  std::unique_ptr<local_services::StunServer> stun;
  test::FakeUpnpRouter upnp{61};
  std::uint16_t probe_port = 0;
  VirtualClock clock;
  asio::io_context ctx;
};

TEST_F(Task_, MappingTurnedOffStillProbesAndFindsThePortOpen) {
  PortMappingService service(clock, network(nullptr));
  EXPECT_EQ(service.reachability(), local::reachability::Reachability::initial());
  service.start(ctx.get_executor(), "device-a", false);
  // checked_at_ms is 0 until the first cycle has published its record, which makes it the sign
  // that a result can be read.
  test::advance_until(clock, ctx, [&] { return service.reachability().checked_at_ms != 0; }, seconds(10));
  const auto r = service.reachability();
  EXPECT_EQ(r.state, ReachabilityState::Anywhere);
  EXPECT_EQ(r.method, ReachabilityMethod::Open);
  EXPECT_EQ(r.public_address, (local::reachability::SocketAddressV4{{127, 0, 0, 1}, probe_port}));
  EXPECT_TRUE(r.ipv6);
  EXPECT_GE(r.checked_at_ms, epoch_ms(clock.wall_now()) - 1000);
  EXPECT_LE(r.checked_at_ms, epoch_ms(clock.wall_now()));
  EXPECT_TRUE(upnp.searches().empty());  // no router asked
  // The next cycles (60 s apart) reuse the cached verdict without probing
  // until 300 s have passed; the line is logged once.
  const auto line = "reachable from other networks at 127.0.0.1:" + std::to_string(probe_port);
  // Taken as a baseline instead of expecting exactly 2, since a slow machine may cause resends.
  const std::size_t first_probe = stun->requests().size();
  EXPECT_GE(first_probe, 2u);
  // The cycles up to 240 s fall into this span, all within the 300 s the verdict is kept.
  advance(seconds(250));
  EXPECT_EQ(stun->requests().size(), first_probe);
  EXPECT_EQ(count_logged(line), 1u);
  // A reused verdict is still published with a new check time.
  EXPECT_GT(service.reachability().checked_at_ms, r.checked_at_ms);
  // Now at about 370 s, so at least one cycle has run after the cached verdict expired.
  advance(seconds(120));
  EXPECT_GT(stun->requests().size(), first_probe);  // probed again after 300 s
  // Stop first, then let the context run out, so that no coroutine still uses the service when it
  // is destroyed.
  service.stop();
  test::settle(ctx);
}

TEST_F(Task_, PcpMappingIsPublishedRenewedAndRemovedAtShutdown) {
  FakeRouter router(62, [](const Bytes& r) {
    // The lifetime is read from bytes 4 to 7, high byte first, and echoed. One script therefore
    // serves all requests: 7200 s for creation and renewal, 0 for the removal.
    const std::uint32_t lifetime = (r[4] << 24) | (r[5] << 16) | (r[6] << 8) | r[7];
    return pcp_reply(r, 0, lifetime, 50000, {198, 18, 0, 9});
  });
  PortMappingService service(clock, network(&router));
  service.start(ctx.get_executor(), "device-b", true);
  // Until the first cycle ends (a loaded machine may make the stand-in slow).
  test::advance_until(clock, ctx, [&] { return service.reachability().checked_at_ms != 0; }, seconds(10));
  auto r = service.reachability();
  EXPECT_EQ(r.state, ReachabilityState::Anywhere);
  EXPECT_EQ(r.method, ReachabilityMethod::Pcp);
  EXPECT_EQ(r.double_nat, false);
  EXPECT_EQ(service.router_behind_nat(), false);
  const auto snap = service.session_snapshot(IpAddr::v4_loopback());
  EXPECT_EQ(snap.mapping_external, SocketAddr(IpAddr::v4(198, 18, 0, 9), 50000));
  EXPECT_FALSE(snap.forward_candidate_allowed);
  EXPECT_TRUE(stun->requests().empty());  // no probe while mapped

  // Half of the 7200 s lifetime is over the cap of 1200 s, so the renewal is due after 1200.
  advance(seconds(1200));  // the renewal
  bool done = false;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    co_await service.unmap_port();
    done = true;
  }, asio::detached);
  test::advance_until(clock, ctx, [&] { return done; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(service.current());
  // Joined before its requests are read, so that the list no longer changes.
  router.join();
  // Creation, renewal, removal (a slow stand-in may see resends too), and
  // nothing asks for the mapping again once its removal has been sent.
  const auto& requests = router.requests();
  const auto lifetime = [](const Bytes& r) { return Bytes(r.begin() + 4, r.begin() + 8); };
  const auto first_removal =
      std::find_if(requests.begin(), requests.end(), [&](const Bytes& r) { return lifetime(r) == Bytes{0, 0, 0, 0}; });
  ASSERT_NE(first_removal, requests.end());
  // At least two requests come before the removal, the creation and one renewal.
  ASSERT_GE(first_removal - requests.begin(), 2);
  const Bytes& renewal = *(first_removal - 1);
  // 0xC350 is 50000, the port the router assigned. A renewal has to ask for it again and not for
  // the default 47821.
  EXPECT_EQ(Bytes(renewal.begin() + 42, renewal.begin() + 44), (Bytes{0xC3, 0x50}));  // previous port
  // 0x1C20 is 7200 s, the same lifetime as at creation.
  EXPECT_EQ(lifetime(renewal), (Bytes{0, 0, 0x1C, 0x20}));
  for (auto it = first_removal; it != requests.end(); ++it) EXPECT_EQ(lifetime(*it), (Bytes{0, 0, 0, 0}));
  const Bytes& removal = requests.back();
  const MappingNonce nonce = device_nonce("device-b");
  // The nonce at bytes 24 to 35 comes from the device name, so the test can compute it again. The
  // removal must carry the nonce of the mapping it ends.
  EXPECT_EQ(Bytes(removal.begin() + 24, removal.begin() + 36), Bytes(nonce.begin(), nonce.end()));
  EXPECT_TRUE(test::logged("router no longer forwards UDP 198.18.0.9:50000"));
  // Nothing follows the shutdown.
  advance(seconds(1300));
  EXPECT_FALSE(service.current());
}

TEST_F(Task_, NoRouteIsUnknown) {
  Network n = network(nullptr);
  // Mapping is turned on here, yet without a routed address the state has to be Unknown rather
  // than Limited.
  n.routed_ipv4 = [] { return std::optional<IpAddr>(); };
  PortMappingService service(clock, n);
  service.start(ctx.get_executor(), "device-c", true);
  test::advance_until(clock, ctx, [&] { return service.reachability().checked_at_ms != 0; }, seconds(10));
  const auto r = service.reachability();
  EXPECT_EQ(r.state, ReachabilityState::Unknown);
  // Even a cycle without a result sets the check time, which is also what ended the wait above.
  EXPECT_NE(r.checked_at_ms, 0u);
  EXPECT_TRUE(test::logged("reachability from other networks unknown: no IPv4 route to the internet"));
  service.stop();
  test::settle(ctx);
}

TEST_F(Task_, UnmapWithoutMappingLogsNothing) {
  PortMappingService service(clock, network(nullptr));
  // The service is never started, so a new line after this count could only come from the two
  // removals.
  const auto before = test::log_lines().lines().size();
  bool done = false;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    co_await service.unmap_port();
    co_await service.unmap_port();  // twice: the second finds nothing either
    done = true;
  }, asio::detached);
  test::advance_until(clock, ctx, [&] { return done; });
  EXPECT_TRUE(done);
  EXPECT_EQ(test::log_lines().lines().size(), before);
}

TEST_F(Task_, ASessionDuringTheProbeStopsItAndGetsThePort) {
  local_services::StunBehaviour b;
  b.answer_change = false;  // the probe waits its full 1.25 s
  stun->set_behaviour(b);
  PortMappingService service(clock, network(nullptr));
  service.start(ctx.get_executor(), "device-d", false);
  // A request at the server shows that the probe is running and holds the port, which is the
  // situation the claim has to meet.
  test::advance_until(clock, ctx, [&] { return !stun->requests().empty(); }, seconds(1));
  ASSERT_FALSE(stun->requests().empty());
  bool claimed = false;
  Duration took{};
  const Instant start = clock.now();
  asio::co_spawn(ctx, [&]() -> Task<void> {
    claimed = co_await service.gate().claim(clock, [] { return true; });
    took = clock.now() - start;
  }, asio::detached);
  // The limit of 3 s is longer than the 2.5 s a claim waits, so a refused claim ends with claimed
  // still false instead of being cut off.
  test::advance_until(clock, ctx, [&] { return claimed; }, seconds(3));
  EXPECT_TRUE(claimed);
  EXPECT_LT(took, milliseconds(2500));
  // The probe gave no verdict this cycle: the mapping outcome alone decides.
  test::advance_until(clock, ctx, [] { return false; }, seconds(1));
  // With no gateway, a silent UPnP router and mapping turned off there is no mapping either, which
  // leaves Limited without an address.
  EXPECT_EQ(service.reachability().state, ReachabilityState::Limited);
  EXPECT_EQ(service.reachability().public_address, std::nullopt);
  // The claim is given back before the service stops, so the gate has no holder left when it goes
  // away.
  service.gate().release_claim();
  service.stop();
  test::settle(ctx);
}

}  // namespace
}  // namespace qs::host::port_mapping
