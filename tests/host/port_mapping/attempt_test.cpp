// Whole mapping attempts and removals against a scripted PCP/NAT-PMP router
// and a scripted UPnP router on loopback addresses, on the virtual clock.
#include "host/port_mapping/attempt.h"

#include <gtest/gtest.h>

#include "tests/host/port_mapping/loopback_network.h"
#include "tests/host/port_mapping/virtual_run.h"
#include "tests/support/log_capture.h"

namespace qs::host::port_mapping {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeUpnpRouter;

// map_port takes its nonce from the caller, so a fixed one keeps the PCP requests the same on each
// run.
const MappingNonce kNonce{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};

// A UPnP router that maps every port it is asked for, at 198.18.0.7.
FakeUpnpRouter::SoapReply mapping_router() {
  // Every action but the address query gets an empty success, so adding and deleting a port both
  // work.
  return [](const std::string& action, const std::string&) -> std::pair<int, std::string> {
    if (action == "GetExternalIPAddress")
      return {200, FakeUpnpRouter::soap_ok(action, "<NewExternalIPAddress>198.18.0.7</NewExternalIPAddress>")};
    return {200, FakeUpnpRouter::soap_ok(action)};
  };
}

struct Attempt {
  MapOutcome outcome;
  Duration took{};
};

// Runs one map_port to its end with a fresh clock and io_context. The time in took is virtual, so
// tests can demand exact durations. If the run itself fails, the expectation reports it and the
// outcome keeps its default.
Attempt attempt(const Network& network, std::optional<PortMapping> previous = {}) {
  test::log_lines();  // capture from the start
  VirtualClock clock;
  asio::io_context ctx;
  Attempt a;
  auto r = test::run_virtual(clock, ctx, map_port(clock, network, previous, kNonce), &a.took);
  EXPECT_TRUE(r);
  if (r) a.outcome = *r;
  return a;
}

// The first byte is the version. A 0 there makes the attempt turn to NAT-PMP at once instead of
// waiting out its PCP tries.
Bytes pcp_version_zero(const Bytes&) { return Bytes{0, 0x81, 0, 1, 0, 0, 0, 0}; }

TEST(MapPort, PcpMapsAndTheUpnpSearchIsAborted) {
  FakeUpnpRouter upnp(41, mapping_router());
  FakeRouter router(42, [](const Bytes& r) { return pcp_reply(r, 0, 7200, 50000, {198, 18, 0, 9}); });
  const auto a = attempt(loopback_network(&router, upnp));
  router.join();
  const auto* mapped = std::get_if<outcome::Mapped>(&a.outcome);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->mapping.method, Method::Pcp);
  EXPECT_EQ(mapped->mapping.external, SocketAddr(IpAddr::v4(198, 18, 0, 9), 50000));
  EXPECT_LT(a.took, milliseconds(250));
  // This router was ready to map, so the empty list shows that the PCP success ended the UPnP path
  // before any control call.
  EXPECT_TRUE(upnp.soap_actions().empty());
}

TEST(MapPort, NatPmpFollowsAPcpVersionAnswerAtOnce) {
  FakeUpnpRouter upnp(43);
  upnp.set_silent(true);
  // Requests are told apart by length: the PCP map request has a fixed size, the two-byte request
  // asks for the external address, and what remains is the NAT-PMP mapping request. Those are the
  // three requests counted below.
  FakeRouter router(44, [](const Bytes& r) -> std::optional<Bytes> {
    if (r.size() == kPcpMapSize) return pcp_version_zero(r);
    if (r.size() == 2) return nat_pmp_reply(128, 0, {198, 18, 0, 9});
    // 0xBACD is 47821, the internal port, and 0xBACE is 47822, the external port the router chose
    // and the test expects. The last four bytes, 0x1C20, are a lease of 7200 s.
    return nat_pmp_reply(129, 0, {0xBA, 0xCD, 0xBA, 0xCE, 0, 0, 0x1C, 0x20});
  });
  const auto a = attempt(loopback_network(&router, upnp));
  router.join();
  const auto* mapped = std::get_if<outcome::Mapped>(&a.outcome);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->mapping.method, Method::NatPmp);
  EXPECT_EQ(mapped->mapping.external, SocketAddr(IpAddr::v4(198, 18, 0, 9), 47822));
  // Renewal falls at a sixth of the 7200 s lease, long before the mapping would lapse.
  EXPECT_EQ(mapped->mapping.renew_after, seconds(1200));
  EXPECT_LT(a.took, milliseconds(250));
  ASSERT_EQ(router.requests().size(), 3u);
}

TEST(MapPort, UpnpAfterPcpAndNatPmpAreSilent) {
  FakeUpnpRouter upnp(45, mapping_router());
  FakeRouter router(46, [](const Bytes&) { return std::optional<Bytes>(); });
  const auto a = attempt(loopback_network(&router, upnp));
  router.join();
  const auto* mapped = std::get_if<outcome::Mapped>(&a.outcome);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->mapping.method, Method::Upnp);
  EXPECT_EQ(mapped->mapping.external, SocketAddr(IpAddr::v4(198, 18, 0, 7), kSessionPort));
  // 1.75 s of PCP, then 1.75 s of NAT-PMP, before the search result is used.
  EXPECT_GE(a.took, milliseconds(3500));
  // Six requests in 3.5 s fit three tries per protocol, with waits of 250, 500 and 1000 ms adding
  // up to 1.75 s.
  EXPECT_EQ(router.requests().size(), 6u);
  EXPECT_EQ(upnp.soap_actions(), (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping"}));
}

// A refusal is an answer, not silence or a version mismatch, so NAT-PMP is not tried and the
// router sees one request. The refusal is still held back until the UPnP search has ended, because
// a mapping found there would be better than a failure.
TEST(MapPort, PcpRefusalStandsWithoutUpnpAndNatPmpIsNotTried) {
  FakeUpnpRouter upnp(47);
  upnp.set_silent(true);
  FakeRouter router(48, [](const Bytes& r) { return pcp_reply(r, 2, 0, 0, {0, 0, 0, 0}); });
  const auto a = attempt(loopback_network(&router, upnp));
  router.join();
  EXPECT_EQ(a.outcome, MapOutcome(outcome::Refused{"PCP NOT_AUTHORIZED", std::nullopt}));
  EXPECT_EQ(router.requests().size(), 1u);
  EXPECT_EQ(a.took, seconds(5));  // the search's own limit
}

TEST(MapPort, NoGatewayButAUpnpRouter) {
  FakeUpnpRouter upnp(49, mapping_router());
  // A null router leaves the network without a gateway, so PCP and NAT-PMP have nobody to ask and
  // the UPnP search alone decides.
  const auto a = attempt(loopback_network(nullptr, upnp));
  ASSERT_TRUE(std::holds_alternative<outcome::Mapped>(a.outcome));
  EXPECT_EQ(std::get<outcome::Mapped>(a.outcome).mapping.method, Method::Upnp);
  EXPECT_TRUE(test::logged("no default IPv4 gateway to ask for PCP or NAT-PMP"));
}

TEST(MapPort, NothingAnswersIsNoForwarding) {
  FakeUpnpRouter upnp(50);
  upnp.set_silent(true);
  const auto a = attempt(loopback_network(nullptr, upnp));
  // The outcome does not say why; the search's timeout shows up in the log alone.
  EXPECT_EQ(a.outcome, MapOutcome(outcome::NoForwarding{}));
  EXPECT_TRUE(test::logged("no UPnP gateway: No response within timeout"));
}

TEST(MapPort, APublicOrMissingLocalAddressAsksNobody) {
  FakeUpnpRouter upnp(51, mapping_router());
  FakeRouter router(52, [](const Bytes& r) { return pcp_reply(r, 0, 7200, 50000, {198, 18, 0, 9}); });
  Network n = loopback_network(&router, upnp);
  // A host that already has a public address needs no mapping, so neither router may be contacted,
  // though both would answer.
  n.routed_ipv4 = [] { return std::optional(IpAddr::v4(198, 18, 0, 5)); };
  EXPECT_EQ(attempt(n).outcome, MapOutcome(outcome::NoForwarding{}));
  n.routed_ipv4 = [] { return std::optional<IpAddr>(); };
  const auto a = attempt(n);
  EXPECT_EQ(a.outcome, MapOutcome(outcome::NoForwarding{}));
  // Zero virtual time shows that the attempt ended before any wait. The request lists are read
  // after both attempts, so their being empty covers the public address and the missing one.
  EXPECT_EQ(a.took, Duration::zero());
  router.join();
  EXPECT_TRUE(router.requests().empty());
  EXPECT_TRUE(upnp.searches().empty());
}

TEST(MapPort, CarrierGradeAddressByPcpIsRemovedAndReported) {
  FakeUpnpRouter upnp(53);
  upnp.set_silent(true);
  FakeRouter router(54, [](const Bytes& r) {
    // The reply echoes the lifetime in request bytes 4 to 7, most significant byte first. One
    // script can thus answer the mapping and also its removal, which asks for a lifetime of 0.
    const std::uint32_t lifetime = (r[4] << 24) | (r[5] << 16) | (r[6] << 8) | r[7];
    return pcp_reply(r, 0, lifetime, 50000, {100, 64, 1, 2});
  });
  const auto a = attempt(loopback_network(&router, upnp));
  router.join();
  EXPECT_EQ(a.outcome, MapOutcome(outcome::RouterNotPublic{IpAddr::v4(100, 64, 1, 2)}));
  ASSERT_EQ(router.requests().size(), 2u);
  EXPECT_EQ(Bytes(router.requests()[1].begin() + 4, router.requests()[1].begin() + 8), (Bytes{0, 0, 0, 0}));
}

struct Removal {
  bool confirmed = false;
  Duration took{};
};

// An empty Network is enough, because the mapping itself carries the gateway or device to ask. A
// run that fails counts as unconfirmed.
Removal remove(const PortMapping& m) {
  test::log_lines();
  VirtualClock clock;
  asio::io_context ctx;
  Removal out;
  auto r = test::run_virtual(clock, ctx, remove_mapping(clock, Network{}, m), &out.took);
  out.confirmed = r.value_or(false);
  return out;
}

TEST(RemoveMapping, PcpConfirmedIsLogged) {
  FakeRouter router(55, [](const Bytes& r) { return pcp_reply(r, 0, 0, 50000, {198, 18, 0, 9}); });
  PortMapping m;
  // The removal goes to the address stored here and carries the stored nonce, which PCP uses to
  // recognise the mapping's owner.
  m.protocol = PcpMappingProtocol{kNonce, SocketAddr(router.target().gateway, router.target().port),
                                  IpAddr::v4_loopback()};
  m.external = SocketAddr(IpAddr::v4(198, 18, 0, 9), 50000);
  const auto r = remove(m);
  router.join();
  EXPECT_TRUE(r.confirmed);
  EXPECT_TRUE(test::logged("router no longer forwards UDP 198.18.0.9:50000"));
}

TEST(RemoveMapping, SilentNatPmpGatewayGivesUpAfterItsTwoTries) {
  FakeRouter router(56, [](const Bytes&) { return std::optional<Bytes>(); });
  PortMapping m;
  m.protocol = NatPmpMappingProtocol{SocketAddr(router.target().gateway, router.target().port)};
  m.method = Method::NatPmp;
  m.external = SocketAddr(IpAddr::v4(198, 18, 0, 9), 47821);
  const auto r = remove(m);
  router.join();
  EXPECT_FALSE(r.confirmed);
  // Two tries, waiting 250 and then 500 ms, make 750 ms. Removal gives up one try earlier than
  // mapping does.
  EXPECT_EQ(r.took, milliseconds(750));
  ASSERT_EQ(router.requests().size(), 2u);
  // 0xBACD is port 47821. The zero lifetime in the last four bytes turns a NAT-PMP mapping request
  // into a removal.
  EXPECT_EQ(router.requests()[0], (Bytes{0, 1, 0, 0, 0xBA, 0xCD, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(test::logged("router did not confirm removing the port mapping; its lease ends by itself"));
}

TEST(RemoveMapping, UpnpDeletesThePort) {
  FakeUpnpRouter upnp(57, mapping_router());
  Runtime rt(1);
  // The mapping must name a discovered device, so a real search runs first, on the real clock.
  // Just the removal below uses virtual time.
  const auto d = rt.block_on(search_upnp_gateway(IpAddr::v4_loopback(), UpnpSearchSettings{upnp.ssdp_address()}, real_clock()));
  ASSERT_TRUE(d);
  PortMapping m;
  m.protocol = UpnpMappingProtocol{*d};
  m.method = Method::Upnp;
  // In this test 47823 is set nowhere but here, so finding it in the request body shows that the
  // deleted port comes from the mapping.
  m.external = SocketAddr(IpAddr::v4(198, 18, 0, 7), 47823);
  EXPECT_TRUE(remove(m).confirmed);
  EXPECT_EQ(upnp.soap_actions(), (std::vector<std::string>{"DeletePortMapping"}));
  EXPECT_NE(upnp.http_requests().back().body.find("<NewExternalPort>47823</NewExternalPort>"), std::string::npos);
}

}  // namespace
}  // namespace qs::host::port_mapping
