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
#include "tests/host/cli/temp_folder.h"
#include "tests/support/udp_socket.h"
#include "transport/ice/server_url.h"
#include "transport/ice/stun.h"
#include "transport/ice/turn_client.h"

namespace qs::ice {
namespace {

using namespace std::chrono_literals;
using test::UdpSocket;
using transport::IpAddr;
using transport::SocketAddr;

constexpr const char* kTurnServer = "/usr/bin/turnserver";

// One coturn process for the whole suite.
class Coturn {
 public:
  // `extra` holds further configuration lines.
  static Coturn* start(const std::string& extra = {}) {
    auto c = std::make_unique<Coturn>();
    {
      // A port free at this moment (coturn binds it right after).
      UdpSocket probe;
      c->port_ = probe.local().port();
    }
    const std::string conf = fmt_config(*c) + extra;
    write_file(c->dir_.path("turnserver.conf"), conf);
    auto null = open_dev_null();
    if (!null) return nullptr;
    SpawnOptions o;
    o.argv = {kTurnServer, "-c", c->dir_.path("turnserver.conf")};
    o.search_path = false;
    o.fds = {{0, null->get()}, {1, null->get()}, {2, null->get()}};
    auto child = spawn(o);
    if (!child) return nullptr;
    c->child_ = std::move(*child);
    if (!c->wait_ready()) {
      std::cerr << "coturn did not answer; its log:\n" << c->log() << "\n";
      return nullptr;
    }
    return c.release();
  }

  ~Coturn() {
    if (child_.pid() > 0 && !child_.reaped()) {
      (void)child_.signal(SIGTERM);
      (void)child_.wait();
    }
  }

  SocketAddr address() const { return SocketAddr(IpAddr::v4_loopback(), port_); }
  std::string url() const { return "turn:" + address().to_string() + "?transport=udp"; }
  std::string log() const { return read_file(dir_.path("turn.log")); }

 private:
  static std::string fmt_config(const Coturn& c) {
    return "listening-ip=127.0.0.1\n"
           "relay-ip=127.0.0.1\n"
           "listening-port=" + std::to_string(c.port_) + "\n"
           "relay-threads=1\n"
           "lt-cred-mech\n"
           "user=alice:secret\n"
           "realm=quillstone.test\n"
           "no-cli\n"
           "no-tls\n"
           "no-dtls\n"
           "no-tcp\n"
           "allow-loopback-peers\n"
           "log-file=" + c.dir_.path("turn.log") + "\n"
           "simple-log\n"
           "pidfile=" + c.dir_.path("turnserver.pid") + "\n"
           "userdb=" + c.dir_.path("turndb") + "\n";
  }

  // Ready once it answers a Binding request (within 10 s). The request is
  // sent again with the same transaction id, so a late answer to an
  // earlier copy counts too.
  bool wait_ready() {
    UdpSocket s;
    const stun::Message req(stun::Class::Request, stun::kBinding);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto st = child_.try_wait(); !st || st->has_value()) return false;
      s.send(address(), req.encode());
      if (auto got = s.receive(200ms)) {
        auto m = stun::Message::decode(got->second);
        if (m && m->transaction_id() == req.transaction_id()) return true;
      }
    }
    return false;
  }

 public:
  TempFolder dir_;
  std::uint16_t port_ = 0;
  Child child_;
};

class TurnAgainstCoturn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(kTurnServer)) return;
    server_ = Coturn::start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kTurnServer)) << "coturn is not installed (scripts/packages.txt)";
    ASSERT_NE(server_, nullptr) << "coturn did not start";
  }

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

  static Coturn* server_;
  UdpSocket socket_;
  Duration skew_{};
  std::vector<TurnEvent> seen_;
};

Coturn* TurnAgainstCoturn::server_ = nullptr;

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
