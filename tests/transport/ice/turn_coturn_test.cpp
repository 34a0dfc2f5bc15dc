// The TURN client against coturn (test-only reference server), started by
// the test on 127.0.0.1 with a free port, long-term credentials and relays
// on loopback: allocation, permission, data to a loopback peer and its
// answers through Data indications and ChannelData, refresh, release.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/coturn.h"
#include "tests/support/udp_socket.h"
#include "transport/ice/server_url.h"
#include "transport/ice/stun.h"
#include "transport/ice/turn_client.h"

namespace qs::ice {
namespace {

using namespace std::chrono_literals;
using test::Coturn;
using test::kTurnServer;
using test::UdpSocket;
using transport::IpAddr;
using transport::SocketAddr;

class TurnAgainstCoturn : public test::CoturnSuite {
 protected:
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "coturn log:\n" << server_->log() << "\n";
  }

  TurnConfig config(std::string password = "secret", const Coturn* server = nullptr) const {
    TurnConfig c;
    auto url = parse_server_url((server ? server : server_)->url());
    c.server = *SocketAddr::parse(url->host_port());
    c.url = url->text;
    c.username = "alice";
    c.password = std::move(password);
    return c;
  }

  // The client's clock: real monotonic time plus a skew the test can add
  // to make the client's own timers fall due (the server keeps its time).
  Instant now() const { return std::chrono::steady_clock::now() + skew_; }

  // Runs the client on its socket until an event satisfies `done` (which
  // is returned) or `limit` passes.
  std::optional<TurnEvent> run_until(TurnClient& turn, const std::function<bool(const TurnEvent&)>& done,
                                     Duration limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      while (auto t = turn.poll_transmit()) EXPECT_TRUE(socket_.send(t->destination, t->payload));
      while (auto e = turn.poll_event()) {
        if (done(*e)) return e;
        seen_.push_back(std::move(*e));
      }
      auto wait = 50ms;
      if (auto next = turn.poll_timeout()) {
        wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now()), 0ms, 50ms);
      }
      if (auto got = socket_.receive(wait)) turn.handle_input(now(), got->first, got->second);
      if (auto next = turn.poll_timeout(); next && now() >= *next) turn.handle_timeout(now());
    }
    return std::nullopt;
  }

  template <class E>
  std::optional<E> run_until(TurnClient& turn) {
    auto e = run_until(turn, [](const TurnEvent& e) { return std::holds_alternative<E>(e); });
    if (!e) return std::nullopt;
    return std::get<E>(*e);
  }

  UdpSocket socket_;
  Duration skew_{};
  std::vector<TurnEvent> seen_;
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(TurnAgainstCoturn, RelaysBothWaysThenRefreshesAndReleases) {
  TurnClient turn(config());
  ASSERT_TRUE(turn.allocate(now()));
  auto allocated = run_until<turn_event::Allocated>(turn);
  ASSERT_TRUE(allocated) << "allocation failed; state " << to_string(turn.state());
  EXPECT_EQ(allocated->relayed.ip(), IpAddr::v4_loopback());
  EXPECT_EQ(allocated->mapped, socket_.local());
  EXPECT_EQ(turn.stats().url, server_->url());

  UdpSocket peer;
  ASSERT_TRUE(turn.create_permission(peer.local().ip(), now()));
  ASSERT_TRUE(run_until<turn_event::PermissionCreated>(turn));

  // Send indication out, Data indication back.
  ASSERT_TRUE(turn.send(peer.local(), bytes("ping over an indication"), now()));
  while (auto t = turn.poll_transmit()) socket_.send(t->destination, t->payload);
  auto at_peer = peer.receive();
  ASSERT_TRUE(at_peer);
  EXPECT_EQ(at_peer->first, allocated->relayed);
  EXPECT_EQ(at_peer->second, bytes("ping over an indication"));
  ASSERT_TRUE(peer.send(allocated->relayed, bytes("pong 1")));
  auto data = run_until<turn_event::Data>(turn);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->peer, peer.local());
  EXPECT_EQ(data->data, bytes("pong 1"));
  EXPECT_FALSE(data->via_channel);

  // ChannelData both ways, with an odd length (no padding over UDP).
  auto channel = turn.bind_channel(peer.local(), now());
  ASSERT_TRUE(channel);
  auto bound = run_until<turn_event::ChannelBound>(turn);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->channel, *channel);
  ASSERT_TRUE(turn.send(peer.local(), bytes("ping over a channel"), now()));
  auto t = turn.poll_transmit();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload[0] & 0xC0, 0x40) << "ChannelData";
  socket_.send(t->destination, t->payload);
  at_peer = peer.receive();
  ASSERT_TRUE(at_peer);
  EXPECT_EQ(at_peer->second, bytes("ping over a channel"));
  ASSERT_TRUE(peer.send(allocated->relayed, bytes("pong 2, odd")));
  data = run_until<turn_event::Data>(turn);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, bytes("pong 2, odd"));
  EXPECT_TRUE(data->via_channel);

  // Nine minutes later by the client's clock: the allocation, the
  // permission and the channel are all refreshed, and data still flows.
  skew_ += 541s;
  turn.handle_timeout(now());
  auto refreshed = run_until<turn_event::Refreshed>(turn);
  ASSERT_TRUE(refreshed);
  EXPECT_GT(refreshed->lifetime.count(), 0);
  run_until(turn, [](const TurnEvent&) { return false; }, 1s);  // let the other refreshes finish
  for (const auto& e : seen_) {
    EXPECT_EQ(std::get_if<turn_event::PermissionFailed>(&e), nullptr);
    EXPECT_EQ(std::get_if<turn_event::ChannelBindFailed>(&e), nullptr);
  }
  EXPECT_EQ(turn.stats().permissions, 1u);
  EXPECT_EQ(turn.stats().channels, 1u);
  ASSERT_TRUE(peer.send(allocated->relayed, bytes("pong 3")));
  data = run_until<turn_event::Data>(turn);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, bytes("pong 3"));

  turn.close(now());
  ASSERT_TRUE(run_until<turn_event::Closed>(turn));
  EXPECT_EQ(turn.state(), TurnState::Closed);
}

TEST_F(TurnAgainstCoturn, WrongPasswordFails) {
  TurnClient turn(config("not the secret"));
  ASSERT_TRUE(turn.allocate(now()));
  auto failed = run_until<turn_event::Failed>(turn);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.kind(), error::Kind::ErrTurnCredentials) << failed->error.to_string();
}

TEST_F(TurnAgainstCoturn, StaleNonceIsRenewed) {
  // A server of its own whose nonces go stale after a second.
  std::unique_ptr<Coturn> strict(Coturn::start("stale-nonce=1\n"));
  ASSERT_NE(strict, nullptr);
  TurnClient turn(config("secret", strict.get()));
  ASSERT_TRUE(turn.allocate(now()));
  ASSERT_TRUE(run_until<turn_event::Allocated>(turn));
  const auto before = turn.stats().requests_sent;
  // The server's own clock has to pass the nonce's lifetime.
  std::this_thread::sleep_for(3s);
  UdpSocket peer;
  ASSERT_TRUE(turn.create_permission(peer.local().ip(), now()));
  ASSERT_TRUE(run_until<turn_event::PermissionCreated>(turn));
  EXPECT_EQ(turn.stats().requests_sent - before, 2u) << "refused as stale once, then granted";
}

}  // namespace
}  // namespace qs::ice
