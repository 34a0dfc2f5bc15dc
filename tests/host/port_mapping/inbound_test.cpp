// The inbound probe against the RFC 5780 STUN stand-in (127.0.0.1 with its
// other address on 127.0.0.2), on the virtual clock; the port gate.
#include "host/port_mapping/inbound.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "host/port_mapping/port_mapping.h"
#include "tests/host/port_mapping/virtual_run.h"
#include "tests/support/udp_socket.h"
#include "tools/local-services/stun_server.h"

namespace qs::host::port_mapping {
namespace {

using local_services::StunBehaviour;
using local_services::StunServer;
using std::chrono::milliseconds;

// The stand-in's other address is on loopback; it stands for a public one.
bool other_on_loopback(const IpAddr& ip) { return ip == IpAddr::v4(127, 0, 0, 2); }

// The address is read while the socket still exists; the probe uses that port itself once the
// socket is gone.
SocketAddr free_local_port() {
  test::UdpSocket s;
  return s.local();
}

// The verdict stays empty when the probe ended without one, took is time on the virtual clock, and
// local is the session port the probe sent from.
struct Probe {
  std::optional<ProbeVerdict> verdict;
  Duration took{};
  SocketAddr local;
};

Probe probe(StunServer& server, StunBehaviour behaviour) {
  server.set_behaviour(behaviour);
  VirtualClock clock;
  asio::io_context ctx;
  Probe p;
  p.local = free_local_port();
  // The list and the predicate are named locals so that they outlive the coroutine, which may
  // still read them after it has suspended.
  const std::vector<SocketAddr> servers{server.address()};
  const std::function<bool(const IpAddr&)> usable = other_on_loopback;
  auto r = test::run_virtual(clock, ctx, probe_inbound(clock, p.local, servers, usable), &p.took);
  EXPECT_TRUE(r);
  if (r) p.verdict = *r;
  return p;
}

class InboundProbe : public testing::Test {
 protected:
  void SetUp() override {
    auto s = StunServer::start();
    // A fatal failure here makes gtest skip the test body, so the tests can dereference server
    // without a check.
    ASSERT_TRUE(s) << s.error().to_string();
    server = std::move(*s);
  }
  std::unique_ptr<StunServer> server;
};

TEST_F(InboundProbe, AnAnswerFromTheOtherAddressMeansOpen) {
  const auto p = probe(*server, {});
  ASSERT_TRUE(p.verdict);
  EXPECT_EQ(p.verdict->kind, ProbeVerdict::Kind::Open);
  // There is no address translation on loopback, so the address the server sees is the one the
  // probe sent from.
  EXPECT_EQ(p.verdict->public_address, p.local);
  // Below the first resend at 250 ms, which is why exactly two requests can be expected further
  // down.
  EXPECT_LT(p.took, milliseconds(250));
  // P and C, each once, from the session port.
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].from, p.local);
  EXPECT_FALSE(reqs[0].change_ip);
  EXPECT_TRUE(reqs[1].change_ip && reqs[1].change_port);
}

TEST_F(InboundProbe, ChangeRequestsThatNeverArriveMeanFiltered) {
  StunBehaviour b;
  b.answer_change = false;
  const auto p = probe(*server, b);
  ASSERT_TRUE(p.verdict);
  EXPECT_EQ(p.verdict->kind, ProbeVerdict::Kind::Filtered);
  EXPECT_EQ(p.verdict->public_address, p.local);
  // The last resend goes out at 750 ms and gets another 500 ms, which makes 1250. Only the virtual
  // clock allows an exact comparison.
  EXPECT_EQ(p.took, milliseconds(1250));
  // C at 0, 250 and 750 ms; P only once (answered).
  std::size_t changes = 0;
  for (const auto& r : server->requests()) changes += r.change_ip ? 1 : 0;
  EXPECT_EQ(changes, 3u);
  EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(InboundProbe, AChangeAnsweredFromTheSameAddressProvesNothing) {
  StunBehaviour b;
  // The server answers the change request, but from the address already contacted. A filtering
  // router lets that through as well, so it must not count as Open.
  b.honour_change = false;
  const auto p = probe(*server, b);
  ASSERT_TRUE(p.verdict);
  EXPECT_EQ(p.verdict->kind, ProbeVerdict::Kind::Filtered);
}

TEST_F(InboundProbe, WithoutOtherAddressTheServerCannotTell) {
  StunBehaviour b;
  // Without the other address the probe has nothing to compare the source of an answer with, so
  // the result is no verdict rather than Filtered.
  b.other_address = false;
  const auto p = probe(*server, b);
  EXPECT_FALSE(p.verdict);
  EXPECT_LT(p.took, milliseconds(250));  // on to the next server at once
}

TEST_F(InboundProbe, ASilentServerGivesNothingAfterItsWait) {
  StunBehaviour b;
  b.answer_plain = false;
  b.answer_change = false;
  const auto p = probe(*server, b);
  EXPECT_FALSE(p.verdict);
  EXPECT_EQ(p.took, milliseconds(1250));
  // Neither request is answered, so both go out at 0, 250 and 750 ms: two times three.
  EXPECT_EQ(server->requests().size(), 6u);
}

// The core alone: a foreign transaction or a forged source is ignored.
TEST(ServerProbe, IgnoresForeignAnswers) {
  const Instant t0{};
  const SocketAddr server(IpAddr::v4(198, 18, 0, 1), 3478);
  // The predicate accepts every address, so a rejection below can only come from the source or the
  // content of the datagram.
  ServerProbe core(server, t0, [](const IpAddr&) { return true; });
  const auto sent = core.poll_transmit(t0);
  ASSERT_EQ(sent.size(), 2u);
  // The first datagram is the plain request. Its transaction ID is copied into the answer, which
  // leaves the source port as the only thing wrong with it.
  auto plain = ice::stun::Message::decode(sent[0]);
  ASSERT_TRUE(plain);
  ice::stun::Message answer(ice::stun::Class::SuccessResponse, ice::stun::kBinding, plain->transaction_id());
  answer.add_xor_address(ice::stun::attr::kXorMappedAddress, SocketAddr(IpAddr::v4(198, 18, 0, 7), 40000));
  answer.add_address(ice::stun::attr::kOtherAddress, SocketAddr(IpAddr::v4(198, 18, 0, 2), 3479));
  // From another port than the server's: not accepted.
  core.handle_input(t0, SocketAddr(server.ip(), 3479), answer.encode());
  // The right source this time, but three bytes cannot hold the 20-byte STUN header.
  core.handle_input(t0, server, Bytes{1, 2, 3});
  core.handle_timeout(t0 + kProbeServerWait);
  // Had the answer been accepted, the plain request would count as answered and the end of the
  // wait would give Filtered, as in the tests above.
  EXPECT_EQ(core.status(), ServerProbe::Status::NextServer);
}

// --- the port gate --------------------------------------------------------

TEST(PortGate, ASessionWakesTheProbeAndGetsThePort) {
  VirtualClock clock;
  asio::io_context ctx;
  PortGate gate;
  auto hold = gate.try_hold();
  ASSERT_TRUE(hold);
  bool woken = false;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    co_await hold->woken().recv();
    woken = true;
    hold.reset();  // the probe gives the port up
  }, asio::detached);
  Duration took{};
  // The outer result says whether the coroutine finished, the inner one whether the port was
  // claimed. The callback plays the attempt to bind the port.
  auto claimed = test::run_virtual(clock, ctx, gate.claim(clock, [] { return true; }), &took);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(*claimed);
  EXPECT_TRUE(woken);
  // A claim gives up at 2500 ms, so ending earlier shows that the released hold ended the wait.
  EXPECT_LT(took, milliseconds(2500));
  EXPECT_EQ(gate.holders(), 1u);
  // While a session holds the port the probe cannot.
  EXPECT_FALSE(gate.try_hold());
  gate.release_claim();
  EXPECT_EQ(gate.holders(), 0u);
  EXPECT_TRUE(gate.try_hold());
}

TEST(PortGate, AClaimGivesUpAfterTwoAndAHalfSeconds) {
  VirtualClock clock;
  asio::io_context ctx;
  PortGate gate;
  auto hold = gate.try_hold();  // a probe that never lets go
  ASSERT_TRUE(hold);
  Duration took{};
  auto claimed = test::run_virtual(clock, ctx, gate.claim(clock, [] { return true; }), &took);
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(took, milliseconds(2500));
  // The probe's hold is still alive here, so holders counts claims of sessions and not the probe.
  EXPECT_EQ(gate.holders(), 0u);
}

TEST(PortGate, APortThatCannotBeBoundIsNoClaim) {
  VirtualClock clock;
  asio::io_context ctx;
  PortGate gate;
  auto claimed = test::run_virtual(clock, ctx, gate.claim(clock, [] { return false; }));
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(*claimed);
  // A failed bind has to undo the count as well as the lock, or the probe would stay shut out with
  // no session left to release it.
  EXPECT_EQ(gate.holders(), 0u);
  EXPECT_TRUE(gate.try_hold());  // the lock was released
}

}  // namespace
}  // namespace qs::host::port_mapping
