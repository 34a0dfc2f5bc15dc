// The relay on loopback: datagrams both ways, seeded loss that matches the
// model's decisions (and what the tap is told), the added delay, a rate cap set while it runs, and the
// loopback-only rule.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/udp_socket.h"
#include "tools/impair/udp_relay.h"

namespace qs::impair {
namespace {

using namespace std::chrono_literals;
using transport::IpAddr;
using transport::SocketAddr;

// The index fills the first four bytes, lowest byte first, and the rest stay zero: 300 starts with
// 0x2C 0x01 0x00 0x00. The size must be at least 4, because the loop writes d[0] to d[3] whatever
// it is.
std::vector<std::uint8_t> datagram(std::uint32_t i, std::size_t size = 100) {
  std::vector<std::uint8_t> d(size, 0);
  for (int k = 0; k < 4; ++k) d[k] = std::uint8_t(i >> (8 * k));
  return d;
}

// Undoes datagram() and needs the same four bytes. Each byte is widened to unsigned before its
// shift, so a high top byte never lands in the sign bit of an int.
std::uint32_t index_of(const std::vector<std::uint8_t>& d) {
  return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24;
}

// Waits (a bounded while) until the relay has read `n` datagrams from the client.
bool relay_took(const UdpRelay& relay, std::uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Counts what was read rather than what was sent on, since a lossy relay passes on fewer
  // datagrams than it takes.
  while (relay.counters().up_received < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(UdpRelay, CarriesBothWaysAndAnswersGoToTheLastClient) {
  test::UdpSocket target, client;
  ASSERT_TRUE(target.ok() && client.ok());
  auto relay = UdpRelay::start({target.local(), {}, {}, 1});
  ASSERT_TRUE(relay) << relay.error().to_string();
  ASSERT_TRUE(client.send((*relay)->listen_address(), datagram(1)));
  auto got = target.receive();
  ASSERT_TRUE(got);
  // The target sees the relay as the sender, so its answer to got->first travels back through the
  // relay.
  EXPECT_EQ(got->first, (*relay)->upstream_address());
  EXPECT_EQ(index_of(got->second), 1u);
  ASSERT_TRUE(target.send(got->first, datagram(2)));
  auto back = client.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, (*relay)->listen_address());
  EXPECT_EQ(index_of(back->second), 2u);
  // A stranger writing to the upstream side is not passed on.
  test::UdpSocket stranger;
  ASSERT_TRUE(stranger.send((*relay)->upstream_address(), datagram(3)));
  EXPECT_FALSE(client.receive(200ms));
  const RelayCounters c = (*relay)->counters();
  EXPECT_EQ(c.up_sent, 1u);
  EXPECT_EQ(c.down_sent, 1u);
}

TEST(UdpRelay, SeededLossDropsWhatTheModelDropsAndTellsTheTap) {
  test::UdpSocket target, client;
  Impairment lossy;
  lossy.loss = 0.2;
  // The observer writes these variables by reference. They are declared before the relay, so they
  // are destroyed after it.
  std::mutex mu;
  std::vector<std::uint32_t> tapped_admitted;
  std::size_t tapped = 0;
  auto relay = UdpRelay::start({target.local(), lossy, {}, 77});
  ASSERT_TRUE(relay);
  (*relay)->set_observer([&](bool up, std::span<const std::uint8_t> b, bool admitted) {
    std::lock_guard l(mu);
    if (!up) return;
    ++tapped;
    if (admitted) tapped_admitted.push_back(index_of({b.begin(), b.end()}));
  });
  // Given the same impairment, seed and datagram size as the relay, the model makes the same
  // choices as long as both are asked in sending order.
  ImpairmentModel model(lossy, 77);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < 300; ++i) {
    if (model.admit(Instant{}, 100)) expected.push_back(i);
    ASSERT_TRUE(client.send((*relay)->listen_address(), datagram(i)));
    // In groups, so that the sockets' buffers never overflow.
    if (i % 25 == 24) {
      // Waits after datagrams 24, 49 and so on up to 299, so the last wait covers all 300.
      ASSERT_TRUE(relay_took(**relay, i + 1));
    }
  }
  std::vector<std::uint32_t> received;
  while (auto got = target.receive(500ms)) received.push_back(index_of(got->second));
  EXPECT_EQ(received, expected);
  EXPECT_EQ((*relay)->up_stats().lost, 300 - expected.size());
  (*relay)->stop();
  // Reading without the mutex relies on stop() having ended the observer's calls.
  EXPECT_EQ(tapped, 300u);
  EXPECT_EQ(tapped_admitted, expected);
}

TEST(UdpRelay, DelayIsAddedAndARateCapCanBeSetWhileRunning) {
  test::UdpSocket target, client;
  Impairment delayed;
  delayed.delay = 40ms;
  auto relay = UdpRelay::start({target.local(), delayed, {}, 1});
  ASSERT_TRUE(relay);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send((*relay)->listen_address(), datagram(0)));
  ASSERT_TRUE(target.receive());
  // Only a lower bound is checked, since a busy machine can add time but not remove it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);

  Impairment capped;
  capped.rate_kbps = 800;  // 1000 bytes: 10 ms each
  // The burst needs about 20 x 10 ms = 200 ms to drain, well within this limit, so nothing should
  // be dropped for waiting too long.
  capped.queue_limit = 1s;
  (*relay)->set_up(capped);
  const auto burst = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(client.send((*relay)->listen_address(), datagram(i, 1000)));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(target.receive());
  // The first datagram may leave at once, which leaves 19 gaps of 10 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - burst, 190ms);
}

TEST(UdpRelay, RefusesATargetOffLoopback) {
  auto relay = UdpRelay::start({SocketAddr(IpAddr::parse("192.0.2.1").value(), 9), {}, {}, 1});
  ASSERT_FALSE(relay);
  EXPECT_NE(relay.error().to_string().find("loopback only"), std::string::npos);
}

}  // namespace
}  // namespace qs::impair
