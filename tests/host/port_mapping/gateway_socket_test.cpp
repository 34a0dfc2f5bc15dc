// Exchanges over a real UDP socket with a stand-in gateway on a loopback
// address; the silent gateway runs on the virtual clock.
#include "host/port_mapping/gateway_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "host/port_mapping/messages.h"
#include "tests/support/udp_socket.h"

namespace qs::host::port_mapping {
namespace {

using std::chrono::milliseconds;
using transport::SocketAddr;

// Runs PCP exchanges through a GatewaySocket against loopback UDP sockets that play the gateway.
// The answering case uses real time, with the gateway on a thread of its own; the silent case
// steps a virtual clock and an io_context by hand on one thread, so that send times can be
// compared exactly. The requests carry this one nonce and the classifier checks for it, so a reply
// with another nonce is passed over.
const MappingNonce kNonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

Exchange<pcp::Answer> pcp_exchange(const IpAddr& client, RetryPolicy policy) {
  PcpMapRequest req;
  req.client = client;
  req.nonce = kNonce;
  const auto bytes = encode_pcp_map(req);
  return Exchange<pcp::Answer>(Bytes(bytes.begin(), bytes.end()), policy,
                               [](ByteView b) -> std::optional<pcp::Answer> {
                                 auto a = parse_mapping_response(b, kNonce);
                                 if (std::holds_alternative<pcp::Ignored>(a)) return std::nullopt;
                                 return a;
                               });
}

// The gateway's answer to a MAP request: the request turned into a
// response granting 203.0.113.9:50000... with a public test address.
Bytes grant(Bytes request, std::uint8_t nonce_tweak = 0) {
  request[1] = 0x81;
  // With the default 0 the nonce stays as sent; 0xFF flips its first byte, so the classifier
  // ignores the answer.
  request[24] ^= nonce_tweak;
  // 0xC350 is 195 * 256 + 80 = 50000, high byte first.
  request[42] = 0xC3;
  request[43] = 0x50;
  const std::uint8_t ext[4] = {198, 18, 0, 9};
  std::copy(std::begin(ext), std::end(ext), request.begin() + 56);
  return request;
}

TEST(GatewaySocket, PcpAnswerFromTheGatewayAfterForeignOnes) {
  test::UdpSocket gateway(SocketAddr(IpAddr::v4(127, 0, 0, 5), 0));
  // The same address as the gateway on another port, so only the port tells the two apart.
  test::UdpSocket stranger(SocketAddr(IpAddr::v4(127, 0, 0, 5), 0));
  ASSERT_TRUE(gateway.ok() && stranger.ok());

  std::thread fake([&] {
    auto got = gateway.receive();
    ASSERT_TRUE(got);
    auto [from, request] = *got;
    ASSERT_EQ(request.size(), 60u);
    // A gateway on 127.x is reached from 127.0.0.1.
    EXPECT_EQ(from.ip(), IpAddr::v4(127, 0, 0, 1));
    // The client address travels as an IPv4-mapped IPv6 address: ten zero bytes, two of 0xFF, then
    // the four of the IPv4 address.
    EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 24),
              Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}));
    stranger.send(from, grant(request));          // not from the gateway: never seen
    gateway.send(from, grant(request, 0xFF));     // another nonce: ignored
    gateway.send(from, Bytes{2, 0x81});           // too short: ignored
    gateway.send(from, grant(request));
  });

  Runtime rt(1);
  std::optional<pcp::Answer> answer;
  rt.block_on([&]() -> Task<void> {
    auto socket = GatewaySocket::open(rt.executor(), gateway.local());
    EXPECT_TRUE(socket);
    // The ASSERT macros leave with a plain return, which a coroutine does not allow.
    if (!socket) co_return;
    EXPECT_EQ(socket->local_ipv4(), IpAddr::v4(127, 0, 0, 1));
    auto ex = pcp_exchange(socket->local_ipv4(), kCreatePolicy);
    co_await socket->run(ex, real_clock());
    answer = ex.answer();
  }());
  // Joined before the assertion, which may leave the function: destroying a thread that is still
  // joinable ends the program.
  fake.join();
  ASSERT_TRUE(answer);
  // grant() leaves the lifetime bytes alone, so 7200 is what the request asked for.
  EXPECT_EQ(*answer, pcp::Answer{(pcp::Mapped{IpAddr::v4(198, 18, 0, 9), 50000, 7200})});
}

struct Silent {
  std::vector<Duration> sends;
  Duration took{};
};

Silent run_silent(RetryPolicy policy) {
  test::UdpSocket gateway(SocketAddr(IpAddr::v4(127, 0, 0, 6), 0));
  EXPECT_TRUE(gateway.ok());
  asio::io_context ctx;
  VirtualClock clock;
  const Instant start = clock.now();
  bool done = false;
  Silent out;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto socket = GatewaySocket::open(ctx.get_executor(), gateway.local());
        if (!socket) {
          done = true;
          co_return;
        }
        auto ex = pcp_exchange(socket->local_ipv4(), policy);
        co_await socket->run(ex, clock);
        EXPECT_FALSE(ex.answer());
        out.took = clock.now() - start;
        done = true;
      },
      asio::detached);
  // Lets the coroutine run as far as it can, then stamps what reached the gateway with the virtual
  // time.
  auto drain = [&] {
    ctx.poll();
    while (gateway.receive(milliseconds(0))) out.sends.push_back(clock.now() - start);
  };
  // The first send is due at 0, so it must be collected before the clock moves.
  drain();
  // The cap is in virtual time, so an exchange that does not end fails the test instead of looping
  // for good.
  while (!done && clock.now() - start < std::chrono::seconds(5)) {
    // 5 ms divides 250, 750 and 1750, so the stamps can hit these times exactly.
    clock.advance(milliseconds(5), [&] { ctx.poll(); });
    drain();
  }
  EXPECT_TRUE(done);
  return out;
}

TEST(GatewaySocket, SilentGatewayOnTheVirtualClock) {
  const Silent create = run_silent(kCreatePolicy);
  EXPECT_EQ(create.sends, (std::vector<Duration>{milliseconds(0), milliseconds(250), milliseconds(750)}));
  EXPECT_EQ(create.took, milliseconds(1750));
  const Silent remove = run_silent(kRemovePolicy);
  EXPECT_EQ(remove.sends.size(), 2u);
  EXPECT_EQ(remove.took, milliseconds(750));
}

TEST(GatewaySocket, RefusesAnIpv6Gateway) {
  asio::io_context ctx;
  EXPECT_FALSE(GatewaySocket::open(ctx.get_executor(), SocketAddr(IpAddr::v6_loopback(), 5351)));
}

}  // namespace
}  // namespace qs::host::port_mapping
