// The PCP and NAT-PMP steps against a stand-in router on a loopback address
// that answers each request with a scripted reply.
#include "host/port_mapping/router_steps.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/host/port_mapping/fake_router.h"

namespace qs::host::port_mapping {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the PCP and NAT-PMP steps, and the removals that undo them, against a scripted router and
// checks both the outcome and the bytes that were sent. A test gives FakeRouter a handler that
// turns a request into a reply, wraps the step in a small coroutine and blocks on it through
// run(). Tests that look at requests() call join() first, so the exchange is over before its
// record is read. The nonce is fixed so that a request can be compared byte for byte.
const MappingNonce kNonce{1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144};

// Builds a new runtime for each call and blocks the test until the task is done, so nothing
// carries over from one step to the next.
template <class T>
T run(Task<T> task) {
  Runtime rt(1);
  return rt.block_on(std::move(task));
}

// The target and the previous mapping are taken by value because a coroutine keeps such parameters
// in its own frame. A reference to the temporary from router.target() would depend on the caller
// keeping it alive across each suspension.
Task<std::optional<MapOutcome>> pcp(RouterTarget t, std::optional<PortMapping> previous = {}) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await pcp_step(ex, real_clock(), t, kNonce, previous, 0.0);
}
Task<std::optional<MapOutcome>> nat_pmp(RouterTarget t, std::optional<PortMapping> previous = {}) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await nat_pmp_step(ex, real_clock(), t, previous);
}

TEST(PcpStep, MapsOnAPublicAddress) {
  FakeRouter router(7, [](const Bytes& r) { return pcp_reply(r, 0, 7200, 50000, {198, 18, 0, 9}); });
  const auto out = run(pcp(router.target()));
  router.join();
  ASSERT_TRUE(out);
  const auto* mapped = std::get_if<outcome::Mapped>(&*out);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->mapping.method, Method::Pcp);
  EXPECT_EQ(mapped->mapping.internal, SocketAddr(IpAddr::v4(127, 0, 0, 1), 47821));
  EXPECT_EQ(mapped->mapping.external, SocketAddr(IpAddr::v4(198, 18, 0, 9), 50000));
  // Half of the granted 7200 seconds would be 3600, so 1200 shows the upper limit on the renewal
  // delay. The renewal test below stays under that limit: 100 seconds granted gives 50.
  EXPECT_EQ(mapped->mapping.renew_after, seconds(1200));
  const auto& proto = std::get<PcpMappingProtocol>(mapped->mapping.protocol);
  EXPECT_EQ(proto.nonce, kNonce);
  EXPECT_EQ(proto.client, IpAddr::v4(127, 0, 0, 1));
  ASSERT_EQ(router.requests().size(), 1u);
}

TEST(PcpStep, RenewalSuggestsThePreviousMapping) {
  FakeRouter router(7, [](const Bytes& r) { return pcp_reply(r, 0, 100, 50001, {198, 18, 0, 9}); });
  PortMapping previous;
  previous.external = SocketAddr(IpAddr::v4(198, 18, 0, 9), 50001);
  const auto out = run(pcp(router.target(), previous));
  router.join();
  ASSERT_EQ(router.requests().size(), 1u);
  const Bytes& req = router.requests()[0];
  // In a PCP MAP request the suggested external port sits at bytes 42 and 43, high byte first:
  // 0xC351 is 50001. The suggested address fills the 16 bytes from 44, and an IPv4 address takes
  // the last four of them, from 56 to the end.
  EXPECT_EQ(Bytes(req.begin() + 42, req.begin() + 44), (Bytes{0xC3, 0x51}));
  EXPECT_EQ(Bytes(req.begin() + 56, req.end()), (Bytes{198, 18, 0, 9}));
  ASSERT_TRUE(out && std::holds_alternative<outcome::Mapped>(*out));
  EXPECT_EQ(std::get<outcome::Mapped>(*out).mapping.renew_after, seconds(50));
}

TEST(PcpStep, ResultCodeIsARefusal) {
  FakeRouter router(8, [](const Bytes& r) { return pcp_reply(r, 2, 0, 0, {0, 0, 0, 0}); });
  const auto out = run(pcp(router.target()));
  ASSERT_TRUE(out);
  // The inner parentheses are needed because the preprocessor does not treat braces as grouping.
  // Without them the comma inside Refused would split the macro's arguments.
  EXPECT_EQ(*out, MapOutcome{(outcome::Refused{"PCP NOT_AUTHORIZED", std::nullopt})});
}

// Result code 0 alone is not enough for a mapping. A grant that lasts zero seconds is already
// over, so the step must refuse it although a port and a public address came with it.
TEST(PcpStep, LifetimeZeroIsNoUsableMapping) {
  FakeRouter router(8, [](const Bytes& r) { return pcp_reply(r, 0, 0, 50000, {198, 18, 0, 9}); });
  const auto out = run(pcp(router.target()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, MapOutcome{(outcome::Refused{"PCP granted no usable mapping", std::nullopt})});
}

TEST(PcpStep, NatPmpOnlyRouterGivesNothingAtOnce) {
  // Version 0 with result code 1 is how a NAT-PMP router says that it does not support the version
  // asked for. The step gives no outcome here rather than a refusal, which keeps this case apart
  // from a router that speaks PCP and says no.
  FakeRouter router(9, [](const Bytes&) { return Bytes{0, 0x80, 0, 1, 0, 0, 0, 0}; });
  const auto out = run(pcp(router.target()));
  router.join();
  EXPECT_FALSE(out);
  // The version answer ends the exchange: no retry was sent.
  EXPECT_EQ(router.requests().size(), 1u);
}

TEST(PcpStep, CarrierGradeAddressIsRemovedAndReported) {
  FakeRouter router(10, [](const Bytes& r) { return pcp_reply(r, 0, 7200, 50000, {100, 64, 1, 2}); });
  const auto out = run(pcp(router.target()));
  router.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, MapOutcome{outcome::RouterNotPublic{IpAddr::v4(100, 64, 1, 2)}});
  ASSERT_EQ(router.requests().size(), 2u);
  const Bytes& removal = router.requests()[1];
  // Bytes 4 to 7 hold the requested lifetime, and zero asks for deletion. The port (0xC350 is
  // 50000), the address and the nonce must repeat those of the mapping, since the nonce ties a
  // deletion to the request that created it.
  EXPECT_EQ(Bytes(removal.begin() + 4, removal.begin() + 8), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(removal.begin() + 42, removal.begin() + 44), (Bytes{0xC3, 0x50}));
  EXPECT_EQ(Bytes(removal.begin() + 56, removal.end()), (Bytes{100, 64, 1, 2}));
  EXPECT_EQ(Bytes(removal.begin() + 24, removal.begin() + 36), Bytes(kNonce.begin(), kNonce.end()));
}

// Plays both halves of a NAT-PMP exchange, told apart by size: the address request is two bytes
// long, and whatever else arrives is answered as a mapping request. The map_code, port and
// lifetime arguments therefore matter only if the step gets past the address.
std::optional<Bytes> nat_pmp_router(const Bytes& r, std::array<std::uint8_t, 4> ext, std::uint16_t map_code,
                                    std::uint16_t port, std::uint32_t lifetime) {
  if (r.size() == 2) return nat_pmp_reply(128, 0, Bytes(ext.begin(), ext.end()));
  Bytes tail{0xBA, 0xCD, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  // Writes the lifetime high byte first, with shifts of 24, 16, 8 and 0. A lifetime of 61 becomes
  // 0, 0, 0, 0x3D.
  for (int i = 0; i < 4; ++i) tail.push_back(static_cast<std::uint8_t>(lifetime >> (24 - 8 * i)));
  return nat_pmp_reply(129, map_code, tail);
}

TEST(NatPmpStep, Maps) {
  FakeRouter router(11, [](const Bytes& r) { return nat_pmp_router(r, {198, 18, 0, 9}, 0, 47821, 61); });
  const auto out = run(nat_pmp(router.target()));
  router.join();
  ASSERT_TRUE(out && std::holds_alternative<outcome::Mapped>(*out));
  const auto& m = std::get<outcome::Mapped>(*out).mapping;
  EXPECT_EQ(m.method, Method::NatPmp);
  EXPECT_EQ(m.external, SocketAddr(IpAddr::v4(198, 18, 0, 9), 47821));
  EXPECT_EQ(m.internal, SocketAddr(IpAddr::v4(127, 0, 0, 1), 47821));
  // Half of 61 seconds is 30.5, so an odd lifetime shows that the halving is not cut to whole
  // seconds.
  EXPECT_EQ(m.renew_after, milliseconds(30500));
  ASSERT_EQ(router.requests().size(), 2u);
  // Opcode 1 maps UDP. 0xBACD is 47821, given as both the internal and the suggested external
  // port, and 0x1C20 asks for 7200 seconds.
  EXPECT_EQ(router.requests()[1], (Bytes{0, 1, 0, 0, 0xBA, 0xCD, 0xBA, 0xCD, 0, 0, 0x1C, 0x20}));
}

TEST(NatPmpStep, PrivateExternalAddressAsksForNoMapping) {
  FakeRouter router(12, [](const Bytes& r) { return nat_pmp_router(r, {10, 0, 0, 1}, 0, 47821, 7200); });
  const auto out = run(nat_pmp(router.target()));
  router.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, MapOutcome{outcome::RouterNotPublic{IpAddr::v4(10, 0, 0, 1)}});
  // One request means that the step stopped after the address answer, so there is no mapping to
  // remove, unlike the PCP case where address and mapping arrive together.
  EXPECT_EQ(router.requests().size(), 1u);
}

// The three routers use the same number, so each lives in its own block and is gone before the
// next one starts. A refusal carries the external address once that is known; in the last block
// the address request itself fails, so there is none to carry.
TEST(NatPmpStep, MappingRefusals) {
  {
    FakeRouter router(13, [](const Bytes& r) { return nat_pmp_router(r, {198, 18, 0, 9}, 2, 0, 0); });
    EXPECT_EQ(run(nat_pmp(router.target())),
              MapOutcome{(outcome::Refused{"NAT-PMP not authorized", IpAddr::v4(198, 18, 0, 9)})});
  }
  {
    FakeRouter router(13, [](const Bytes& r) { return nat_pmp_router(r, {198, 18, 0, 9}, 0, 0, 7200); });
    EXPECT_EQ(run(nat_pmp(router.target())),
              MapOutcome{(outcome::Refused{"NAT-PMP did not map the port", IpAddr::v4(198, 18, 0, 9)})});
  }
  {
    FakeRouter router(13, [](const Bytes& r) -> std::optional<Bytes> {
      if (r.size() == 2) return nat_pmp_reply(128, 3, {});
      return std::nullopt;
    });
    EXPECT_EQ(run(nat_pmp(router.target())),
              MapOutcome{(outcome::Refused{"NAT-PMP network failure", std::nullopt})});
  }
}

TEST(Removal, ConfirmedByTheRouter) {
  FakeRouter pcp_router(14, [](const Bytes& r) { return pcp_reply(r, 0, 0, 0, {0, 0, 0, 0}); });
  const auto target = pcp_router.target();
  // The captures live in the lambda object, not in the coroutine frame. Calling the lambda and
  // running its task within one expression keeps that temporary alive until the task has finished.
  EXPECT_TRUE(run([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await pcp_remove(ex, real_clock(), target, kNonce,
                                  SocketAddr(IpAddr::v4(198, 18, 0, 9), 50000));
  }()));
  FakeRouter nat_router(15, [](const Bytes&) {
    return nat_pmp_reply(129, 0, {0xBA, 0xCD, 0, 0, 0, 0, 0, 0});
  });
  const auto nat_target = nat_router.target();
  EXPECT_TRUE(run([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await nat_pmp_remove(ex, real_clock(), nat_target);
  }()));
  nat_router.join();
  ASSERT_EQ(nat_router.requests().size(), 1u);
  // A NAT-PMP deletion names the internal port and sets both the external port and the lifetime to
  // zero.
  EXPECT_EQ(nat_router.requests()[0], (Bytes{0, 1, 0, 0, 0xBA, 0xCD, 0, 0, 0, 0, 0, 0}));
}

// An answer that arrives but carries an error code must give false, because the mapping may still
// exist on the router.
TEST(Removal, FailureCodeIsNotConfirmed) {
  FakeRouter router(16, [](const Bytes&) { return nat_pmp_reply(129, 2, {}); });
  const auto target = router.target();
  EXPECT_FALSE(run([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await nat_pmp_remove(ex, real_clock(), target);
  }()));
}

}  // namespace
}  // namespace qs::host::port_mapping
