// The session port claim on the virtual clock (real sockets on loopback)
// and the interface filter of the bind list.
#include <gtest/gtest.h>

#include "host/session/port_claim.h"
#include "tests/host/session/support.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_socket.h"

namespace qs::host::session {
namespace {

// Log lines are captured from the start of the program.
[[maybe_unused]] const bool kCapturing = (test::log_lines(), true);

using namespace std::chrono_literals;
using port_mapping::ice_interfaces::InterfaceAddr;
using testing::Loop;
using transport::IpAddr;
using transport::SocketAddr;

// A UDP socket held on 127.0.0.1 at a free port: "another program".
struct HeldPort {
  // The order matters: members are initialised as declared, and the address is read from the open
  // socket.
  test::UdpSocket socket;
  SocketAddr address = socket.local();
};

TEST(PortClaim, AFreePortIsClaimedAndCountedUntilReleased) {
  Loop loop;
  port_mapping::PortGate gate;
  SocketAddr free_addr;
  {
    HeldPort p;  // find a free port, then let it go
    free_addr = p.address;
  }
  // The outer optional is filled when the task ends, the inner one only if it got the port. An
  // empty outer value means still waiting, an empty inner one means it gave up.
  std::optional<std::optional<PortClaim>> claim;
  loop.spawn(claim_session_port(gate, loop.clock, free_addr), &claim);
  loop.settle();
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ((*claim)->address(), free_addr);
  EXPECT_EQ(gate.holders(), 1u);
  PortClaim moved = std::move(**claim);
  claim.reset();
  EXPECT_EQ(gate.holders(), 1u);  // moving does not release
  { PortClaim gone = std::move(moved); }
  // The block above ended the claim that held the port, so the count falls although the emptied
  // `moved` is still in scope.
  EXPECT_EQ(gate.holders(), 0u);
}

TEST(PortClaim, APortInUseIsTriedTwentyTimesTenMillisecondsApart) {
  Loop loop;
  port_mapping::PortGate gate;
  HeldPort held;
  std::vector<Instant> tries;
  // Notes the virtual time of each attempt but really binds, so the refusal comes from the
  // system's own socket layer.
  auto bind = [&](const SocketAddr& a) {
    tries.push_back(loop.clock.now());
    return try_bind_udp(a);
  };
  std::optional<std::optional<PortClaim>> claim;
  loop.spawn(claim_session_port(gate, loop.clock, held.address, bind), &claim);
  loop.settle();
  // The 20th try comes after 19 waits of 10 ms, 190 ms in all, as the first try has no wait before
  // it. The bound of 25 keeps a task that does not end from hanging the test.
  for (int i = 0; i < 25 && !claim; ++i) loop.advance(10ms);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(*claim);
  ASSERT_EQ(tries.size(), 20u);
  EXPECT_EQ(tries.back() - tries.front(), 190ms);
  EXPECT_EQ(gate.holders(), 0u);
  EXPECT_TRUE(test::logged("UDP " + held.address.to_string() + " is in use by another program"));
  // The gate is free again: the next claim gets its lock at once.
  EXPECT_TRUE(gate.try_hold());
}

TEST(PortClaim, AnotherBindErrorEndsAtOnce) {
  Loop loop;
  port_mapping::PortGate gate;
  int tries = 0;
  auto bind = [&](const SocketAddr&) {
    ++tries;
    // Unlike a port in use, Failed is final: one try at 0 ms, with the clock never moved. The text
    // given here ends up in the log line.
    return BindTry{BindOutcome::Failed, "Cannot assign requested address"};
  };
  std::optional<std::optional<PortClaim>> claim;
  loop.spawn(claim_session_port(gate, loop.clock, SocketAddr(IpAddr::v4(192, 0, 2, 1), 47821), bind), &claim);
  loop.settle();
  ASSERT_TRUE(claim);
  EXPECT_FALSE(*claim);
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(test::logged("cannot bind UDP 192.0.2.1:47821: Cannot assign requested address"));
}

TEST(PortClaim, APortLockHeldPastTheWaitGivesNoClaim) {
  Loop loop;
  port_mapping::PortGate gate;
  auto hold = gate.try_hold();  // port mapping's probe keeps the port
  ASSERT_TRUE(hold);
  int tries = 0;
  auto bind = [&](const SocketAddr&) {
    ++tries;
    return BindTry{BindOutcome::Bound, {}};
  };
  std::optional<std::optional<PortClaim>> claim;
  loop.spawn(claim_session_port(gate, loop.clock, SocketAddr(IpAddr::v4_loopback(), 47821), bind), &claim);
  loop.settle();
  ASSERT_TRUE(hold->woken().try_recv());  // the probe was asked to give the port up
  // The wait for the lock lasts 2500 ms: one millisecond short of it the task is still pending.
  loop.advance(2499ms);
  EXPECT_FALSE(claim);
  loop.advance(1ms);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(*claim);
  // The bind function is not called without the lock. The holder count below is 0 although `hold`
  // still exists, so it does not include the probe's hold.
  EXPECT_EQ(tries, 0);
  EXPECT_EQ(gate.holders(), 0u);
}

TEST(RouterHints, TakeTheMappingOfExactlyTheClaimedAddress) {
  const SocketAddr claimed(IpAddr::v4(192, 168, 1, 20), 47821);
  port_mapping::SessionSnapshot mine{claimed, SocketAddr(IpAddr::v4(203, 0, 113, 7), 47821), false};
  auto h = router_hints(mine, claimed);
  EXPECT_EQ(h.mapped, SocketAddr(IpAddr::v4(203, 0, 113, 7), 47821));
  EXPECT_FALSE(h.forward_allowed);
  EXPECT_FALSE(h.announced);
  EXPECT_EQ(h.local_address, claimed.ip());
  EXPECT_EQ(h.local_port, 47821);

  // Port and outside address are the same, but the local address differs in its last number, so no
  // mapping is taken. The forward flag is passed on all the same.
  port_mapping::SessionSnapshot other{SocketAddr(IpAddr::v4(192, 168, 1, 21), 47821),
                                      SocketAddr(IpAddr::v4(203, 0, 113, 7), 47821), true};
  auto o = router_hints(other, claimed);
  EXPECT_FALSE(o.mapped);
  EXPECT_TRUE(o.forward_allowed);
}

std::vector<std::string> texts(const std::vector<SocketAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

InterfaceAddr iface(std::string name, const char* address, std::optional<const char*> mask = std::nullopt) {
  InterfaceAddr r{std::move(name), *IpAddr::parse(address), std::nullopt};
  if (mask) r.netmask = *IpAddr::parse(*mask);
  return r;
}

TEST(InterfaceFilter, LeavesOutOtherInterfacesOnTheRoutedNetwork) {
  const std::vector<InterfaceAddr> list{iface("en0", "192.168.1.20"), iface("en0", "fd00::20"),
                                        iface("en0", "192.168.1.30"), iface("en5", "192.168.1.40"),
                                        iface("en5", "fd00::40"), iface("utun3", "100.100.1.2", "255.192.0.0")};
  auto out = udp_addrs(IpAddr::v4(192, 168, 1, 20), list);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"192.168.1.20:0", "[fd00::20]:0", "192.168.1.30:0", "100.100.1.2:0"}));
  EXPECT_TRUE(test::logged("ICE leaves out en5 (same network as the routed interface)"));
}

TEST(InterfaceFilter, UsesTheNetmaskWhenKnown) {
  const std::vector<InterfaceAddr> list{iface("en0", "10.0.1.5", "255.255.0.0"), iface("en1", "10.0.200.9")};
  EXPECT_EQ(texts(udp_addrs(IpAddr::v4(10, 0, 1, 5), list)), (std::vector<std::string>{"10.0.1.5:0"}));
  const std::vector<InterfaceAddr> narrow{iface("en0", "10.0.1.5", "255.255.255.0"), iface("en1", "10.0.200.9")};
  EXPECT_EQ(texts(udp_addrs(IpAddr::v4(10, 0, 1, 5), narrow)), (std::vector<std::string>{"0.0.0.0:0", "[::]:0"}));
}

TEST(InterfaceFilter, FallsBackToTheAnyAddresses) {
  // The any addresses are used when there is no routed address, when no interface has it, or when
  // there is no other interface to leave out.
  const std::vector<std::string> defaults{"0.0.0.0:0", "[::]:0"};
  EXPECT_EQ(texts(udp_addrs(std::nullopt, {iface("en0", "192.168.1.20")})), defaults);       // offline
  EXPECT_EQ(texts(udp_addrs(IpAddr::v4(192, 168, 1, 20), {iface("en0", "192.168.1.21")})), defaults);  // unknown
  EXPECT_EQ(texts(udp_addrs(IpAddr::v4(192, 168, 1, 20), {iface("en0", "192.168.1.20")})), defaults);  // alone
}

}  // namespace
}  // namespace qs::host::session
