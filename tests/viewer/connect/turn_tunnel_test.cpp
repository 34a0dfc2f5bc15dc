// TURN tunnels: the framing rules (to_stream, the cutter, repeated
// requests), and tunnels on the virtual clock against the scripted
// TURN-over-TCP/TLS relay: the round trip, junk from the relay, foreign
// sockets, the table of eight sources, an unreachable relay, TLS with the
// test root and with an unknown one, and the end of a dropped tunnel.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/temp_folder.h"
#include "tests/support/udp_socket.h"
#include "tests/transport/peer/peers.h"
#include "tests/transport/signaling/log_capture.h"
#include "tools/local-services/turn_stream_relay.h"
#include "transport/ice/stun.h"
#include "viewer/connect/turn_tunnel.h"
#include "viewer/connect/udp_runtime.h"

namespace qs::viewer {
namespace {

using namespace std::chrono_literals;
using local_services::TurnStreamRelay;
using signaling::testing::count_logged;
using signaling::testing::log_sink;
using test::UdpSocket;
using transport::SocketAddr;
using turn_tunnel::Cutter;
using turn_tunnel::Requests;
using turn_tunnel::to_stream;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QS_FIXTURES) + "/realtime/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes stun_request() { return ice::stun::Message(ice::stun::Class::Request, ice::stun::kBinding).encode(); }
Bytes stun_of(ice::stun::Class c) { return ice::stun::Message(c, ice::stun::kBinding).encode(); }
Bytes channel_data(std::size_t n) {
  Bytes b = {0x40, 0x01, 0x00, static_cast<std::uint8_t>(n)};
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
  return b;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Target, DisplayForm) {
  EXPECT_EQ((Target{"192.0.2.10", 443, true}.to_string()), "TLS to 192.0.2.10:443");
  EXPECT_EQ((Target{"2001:db8::1", 3478, false}.to_string()), "TCP to [2001:db8::1]:3478");
  EXPECT_EQ((Target{"turn.example.com", 3478, false}.to_string()), "TCP to turn.example.com:3478");
}

TEST(ConnectOrder, Ipv4FirstOtherwiseTheResolversOrder) {
  auto a = [](std::string_view t) { return *SocketAddr::parse(t); };
  EXPECT_EQ(turn_tunnel::connect_order({a("[2001:db8::1]:3478"), a("192.0.2.1:3478"), a("[2001:db8::2]:3478"),
                                        a("192.0.2.2:3478")}),
            (std::vector<SocketAddr>{a("192.0.2.1:3478"), a("192.0.2.2:3478"), a("[2001:db8::1]:3478"),
                                     a("[2001:db8::2]:3478")}));
  EXPECT_TRUE(turn_tunnel::connect_order({}).empty());
}

TEST(ToStream, Table) {
  Bytes stun = stun_request();
  Bytes long_stun = stun;
  long_stun.push_back(0);
  Bytes bad_cookie = stun;
  bad_cookie[4] ^= 1;
  Bytes odd_length = stun;
  odd_length[3] = 2;
  odd_length.resize(22);
  Bytes cd_extra = concat({channel_data(5), {9, 9, 9, 9, 9}});
  Bytes cd_short = channel_data(5);
  cd_short.pop_back();
  struct Case {
    std::string name;
    Bytes in;
    std::optional<Bytes> out;
  };
  const std::vector<Case> cases = {
      {"ChannelDataFiveBecomesTwelve", channel_data(5), concat({channel_data(5), {0, 0, 0}})},
      {"ChannelDataAligned", channel_data(8), channel_data(8)},
      {"ChannelDataEmpty", channel_data(0), channel_data(0)},
      {"ChannelDataTrailingBytesLeftOut", cd_extra, concat({channel_data(5), {0, 0, 0}})},
      {"ChannelDataLongerThanTheDatagram", cd_short, std::nullopt},
      {"ChannelDataFirstByte0x7F", {0x7F, 0xFF, 0x00, 0x00}, Bytes{0x7F, 0xFF, 0x00, 0x00}},
      {"Stun", stun, stun},
      {"StunLengthDisagrees", long_stun, std::nullopt},
      {"StunWithoutCookie", bad_cookie, std::nullopt},
      {"StunLengthNotMultipleOf4", odd_length, std::nullopt},
      {"ThreeBytes", {0x40, 0, 0}, std::nullopt},
      {"FirstByte0x80", {0x80, 0, 0, 0}, std::nullopt},
      {"FirstByte0xC0", {0xC0, 0, 0, 0}, std::nullopt},
      {"Empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_stream(c.in), c.out) << c.name;
}

TEST(Cutter, WholeMessagesAcrossPushesAndJunk) {
  Cutter cut;
  const Bytes stun = stun_request();
  const Bytes cd = concat({channel_data(5), {0, 0, 0}});
  const Bytes all = concat({stun, cd, channel_data(4)});
  // Fed one byte at a time: each message comes out once it is whole.
  std::vector<Bytes> got;
  for (std::uint8_t b : all) {
    cut.push(ByteView(&b, 1));
    for (;;) {
      auto m = cut.next();
      ASSERT_TRUE(m);
      if (!*m) break;
      got.push_back(**m);
    }
  }
  EXPECT_EQ(got, (std::vector<Bytes>{stun, cd, channel_data(4)}));
  EXPECT_EQ(cut.buffered(), 0u);

  for (Bytes junk : {Bytes{0x80, 1, 2, 3}, Bytes{0xFF}, Bytes{0x00, 0x01, 0x00, 0x02}}) {
    Cutter c;
    c.push(junk);
    auto m = c.next();
    ASSERT_FALSE(m) << int(junk[0]);
    EXPECT_EQ(m.error().text(), "the server sent something other than TURN");
  }
  Cutter no_cookie;
  Bytes bad = stun;
  bad[5] ^= 1;
  no_cookie.push(ByteView(bad.data(), 8));
  EXPECT_FALSE(no_cookie.next());
}

TEST(Requests, RetransmissionsOnceAndTheWindowOf64) {
  Requests r;
  const Bytes first = stun_request();
  EXPECT_TRUE(r.first_time(first));
  EXPECT_FALSE(r.first_time(first));
  // Not requests, or too short: always written, never remembered.
  for (auto c : {ice::stun::Class::Indication, ice::stun::Class::SuccessResponse, ice::stun::Class::ErrorResponse}) {
    const Bytes m = stun_of(c);
    EXPECT_TRUE(r.first_time(m));
    EXPECT_TRUE(r.first_time(m));
  }
  EXPECT_TRUE(r.first_time(Bytes(first.begin(), first.begin() + 19)));
  EXPECT_TRUE(r.first_time(channel_data(20)));
  for (int i = 0; i < 63; ++i) EXPECT_TRUE(r.first_time(stun_request()));
  EXPECT_FALSE(r.first_time(first));  // still among the last 64
  EXPECT_TRUE(r.first_time(stun_request()));  // the 65th pushes `first` out
  EXPECT_TRUE(r.first_time(first));
}

class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override { log_from_ = log_sink().lines().size(); }
  void TearDown() override {
    if (HasFailure()) {
      const auto lines = log_sink().lines();
      for (std::size_t i = log_from_; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
      if (relay_) std::cerr << "relay: accepted " << relay_->accepted() << ", open " << relay_->open_streams() << "\n";
    }
    tunnel_.reset();
    relay_.reset();
    rt_.stop();
  }

  void start_relay(TurnStreamRelay::Options o = {}) { relay_ = std::move(*TurnStreamRelay::start(std::move(o))); }
  void open(Target t, turn_tunnel::Accept accept = [](const SocketAddr&) { return true; },
            signaling::TrustRoots roots = {}) {
    turn_tunnel::Options o;
    o.clock = &clock_;
    o.roots = std::move(roots);
    auto made = Tunnel::open(rt_.executor(), std::move(t), std::move(accept), std::move(o));
    ASSERT_TRUE(made) << made.error().to_string();
    tunnel_.emplace(std::move(*made));
    EXPECT_EQ(tunnel_->ice_url(), "turn:" + tunnel_->local().to_string() + "?transport=udp");
  }
  Target relay_target(bool tls = false) { return Target{"127.0.0.1", relay_->port(), tls}; }

  // Lets the sources' half-second wait pass once `n` of them wait.
  void let_connect(std::size_t n = 1) {
    ASSERT_TRUE(eventually([&] { return clock_.pending_timers() >= n; }));
    clock_.advance(500ms);
  }
  bool eventually(const std::function<bool()>& f) { return relay_ ? relay_->wait_until(f) : wait_real(f); }
  static bool wait_real(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
  std::size_t logged(const std::string& text) const { return count_logged(text, log_from_); }
  // Waits until the relay has accepted `n` streams and their connects have
  // ended (no connect limit left on the clock), so the clock may move on.
  bool settled(std::size_t n) {
    return eventually([&] { return relay_->accepted() == n && clock_.pending_timers() == 0; });
  }
  // Our agent's side of a relayed connection: a tunnel to `coturn` over
  // TCP or TLS that accepts only the session's own sockets, and in
  // `config` an agent bound to loopback, its sockets recorded by the hook,
  // using only relayed candidates through the tunnel (real clock: the
  // peers' timers run on it).
  void relay_through(const test::Coturn& coturn, bool tls, peer::Configuration& config) {
    turn_tunnel::Options o;
    o.roots = signaling::TrustRoots{false, fixture("ca.pem")};
    auto made = Tunnel::open(rt_.executor(), Target{"127.0.0.1", tls ? coturn.tls_port() : coturn.address().port(), tls},
                             udp::is_peer_socket, o);
    ASSERT_TRUE(made) << made.error().to_string();
    tunnel_.emplace(std::move(*made));
    config = peer::testing::loopback_config();
    config.relay_only = true;
    config.ice_servers = {{{tunnel_->ice_url()}, "alice", "secret"}};
    config.socket_hook = udp::runtime();
  }
  // The viewer offers, both connect; the viewer's chosen pair is relayed
  // (the addresses of its ends in `ends`) and the tunnel carried only the
  // session's sockets.
  using Ends = std::pair<std::optional<std::string>, std::optional<std::string>>;
  void connect_relayed(peer::testing::Peer& viewer, peer::testing::Peer& host, const test::Coturn& coturn, Ends& ends) {
    ASSERT_TRUE(viewer.pc && host.pc);
    ASSERT_TRUE(viewer.rt.block_on(viewer.pc->create_data_channel({"control", "", {}, std::nullopt})));
    peer::testing::negotiate(viewer, host);
    ASSERT_TRUE(viewer.wait_state(peer::PeerConnectionState::Connected, std::chrono::seconds(20)))
        << viewer.states_text() << coturn.log();
    ASSERT_TRUE(host.wait_state(peer::PeerConnectionState::Connected, std::chrono::seconds(20))) << host.states_text();
    auto report = viewer.rt.block_on(viewer.pc->get_stats());
    const auto* pair = report.selected_pair();
    ASSERT_TRUE(pair);
    const auto* local = report.candidate(pair->local_candidate_id);
    const auto* far = report.candidate(pair->remote_candidate_id);
    ASSERT_TRUE(local && far);
    EXPECT_EQ(local->candidate_type, "relay");
    ends = {local->address, far->address};
    EXPECT_EQ(logged("relay over " + tunnel_->target().to_string() + " reachable"), 1u);
    EXPECT_EQ(logged("not a socket of this session"), 0u);
  }
  // `s` sends a request; its new stream is the relay's n-th.
  void new_stream(UdpSocket& s, std::size_t n) {
    ASSERT_TRUE(s.send(tunnel_->local(), stun_request()));
    let_connect();
    ASSERT_TRUE(settled(n));
  }

  VirtualClock clock_;
  Runtime rt_{2};
  std::unique_ptr<TurnStreamRelay> relay_;
  std::optional<Tunnel> tunnel_;
  std::size_t log_from_ = 0;
};

TEST_F(Tunnels, CarriesBothWaysOverTcpAndWritesARequestOnce) {
  start_relay();
  open(relay_target());
  UdpSocket s;
  const Bytes req = stun_request();
  ASSERT_TRUE(s.send(tunnel_->local(), req));
  let_connect();
  ASSERT_TRUE(eventually([&] { return relay_->received(0) == req; }));
  auto back = s.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, tunnel_->local());
  EXPECT_EQ(back->second, req);

  ASSERT_TRUE(s.send(tunnel_->local(), req));  // a retransmission
  ASSERT_TRUE(s.send(tunnel_->local(), channel_data(5)));
  const Bytes cd12 = concat({channel_data(5), {0, 0, 0}});
  ASSERT_TRUE(eventually([&] { return relay_->received(0) == concat({req, cd12}); }));
  auto echoed = s.receive();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->second, cd12);
  EXPECT_EQ(relay_->accepted(), 1u);
  EXPECT_EQ(logged("INFO relay over TCP to 127.0.0.1:" + std::to_string(relay_->port()) + " reachable"), 1u);
}

TEST_F(Tunnels, JunkFromTheRelayEndsThatStream) {
  start_relay();
  open(relay_target());
  UdpSocket s;
  ASSERT_TRUE(s.send(tunnel_->local(), stun_request()));
  let_connect();
  ASSERT_TRUE(eventually([&] { return relay_->open_streams() == 1 && !relay_->received(0).empty(); }));
  relay_->send_all({0x80, 1, 2, 3});
  ASSERT_TRUE(eventually([&] { return relay_->open_streams() == 0; }));
  EXPECT_TRUE(eventually([&] { return logged(" ended for " + s.local().to_string() + ": the server sent something other than TURN") == 1; }));
}

TEST_F(Tunnels, ForeignSocketsAreIgnoredWithOneNotice) {
  start_relay();
  open(relay_target(), [](const SocketAddr&) { return false; });
  UdpSocket s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.send(tunnel_->local(), stun_request()));
  ASSERT_TRUE(eventually([&] { return logged("ignores " + s.local().to_string() + ": not a socket of this session") == 1; }));
  EXPECT_EQ(clock_.pending_timers(), 0u);  // no source was started
  EXPECT_EQ(relay_->accepted(), 0u);
}

TEST_F(Tunnels, ANinthActiveSourceGetsNoStreamUntilOneIsIdle) {
  start_relay();
  open(relay_target());
  std::vector<std::unique_ptr<UdpSocket>> sources;
  for (int i = 0; i < 8; ++i) {
    sources.push_back(std::make_unique<UdpSocket>());
    ASSERT_TRUE(sources.back()->send(tunnel_->local(), stun_request()));
  }
  let_connect(8);
  ASSERT_TRUE(settled(8));
  UdpSocket ninth;
  ASSERT_TRUE(ninth.send(tunnel_->local(), stun_request()));
  // Once the first source's next datagram has gone through, the ninth's
  // was handled before it: no entry, no wait started.
  const Bytes again = channel_data(4);
  ASSERT_TRUE(sources[0]->send(tunnel_->local(), again));
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < 8; ++i) {
      const Bytes r = relay_->received(i);
      if (r.size() >= again.size() && std::equal(again.begin(), again.end(), r.end() - static_cast<std::ptrdiff_t>(again.size()))) return true;
    }
    return false;
  }));
  EXPECT_EQ(clock_.pending_timers(), 0u);
  EXPECT_EQ(relay_->accepted(), 8u);

  // Five seconds later the entries are idle: the ninth evicts one.
  clock_.advance(5s);
  ASSERT_TRUE(ninth.send(tunnel_->local(), stun_request()));
  let_connect();
  EXPECT_TRUE(eventually([&] { return relay_->accepted() == 9; }));
}

TEST_F(Tunnels, TwoSourcesFailingAgainstAnUnreachableRelayWarnOnce) {
  std::uint16_t port = 0;
  {
    auto probe = TurnStreamRelay::start({});
    port = (*probe)->port();
  }
  open(Target{"127.0.0.1", port, false});
  UdpSocket a, b;
  ASSERT_TRUE(a.send(tunnel_->local(), stun_request()));
  ASSERT_TRUE(b.send(tunnel_->local(), stun_request()));
  ASSERT_TRUE(wait_real([&] { return clock_.pending_timers() >= 2; }));
  clock_.advance(500ms);
  const std::string line = "relay over TCP to 127.0.0.1:" + std::to_string(port) + " not reachable: Connection refused";
  ASSERT_TRUE(wait_real([&] { return logged(line) == 2; }));
  EXPECT_EQ(logged("WARN " + line), 1u);
}

TEST_F(Tunnels, TlsWithTheTestRootAndRefusedWithAnUnknownOne) {
  start_relay({local_services::TlsIdentity{fixture("server.pem"), fixture("server.key")}, true});
  signaling::TrustRoots test_root{false, fixture("ca.pem")};
  open(relay_target(true), [](const SocketAddr&) { return true; }, test_root);
  UdpSocket s;
  const Bytes req = stun_request();
  ASSERT_TRUE(s.send(tunnel_->local(), req));
  let_connect();
  auto back = s.receive(5s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second, req);

  open(Target{"localhost", relay_->port(), true}, [](const SocketAddr&) { return true; },
       signaling::TrustRoots{false, fixture("other-ca.pem")});
  UdpSocket t;
  ASSERT_TRUE(t.send(tunnel_->local(), req));
  let_connect();
  EXPECT_TRUE(eventually([&] { return logged("WARN relay over TLS to localhost:" + std::to_string(relay_->port()) + " not reachable: ") == 1; }));
  EXPECT_EQ(relay_->accepted(), 1u);
}

TEST_F(Tunnels, DroppingTheTunnelEndsItsStreams) {
  start_relay();
  open(relay_target());
  UdpSocket s;
  ASSERT_TRUE(s.send(tunnel_->local(), stun_request()));
  let_connect();
  ASSERT_TRUE(eventually([&] { return relay_->open_streams() == 1; }));
  tunnel_.reset();
  EXPECT_TRUE(eventually([&] { return relay_->open_streams() == 0; }));
}

constexpr const char* kIpv4FirstInside = "QS_VIEWER_TUNNEL_HOSTS_INSIDE";

// A relay name that resolves to ::1 before 127.0.0.1 is reached over IPv4
// first: a listener on [::1] at the same port never sees a connection.
// Runs in namespaces of its own (network, mount) where the name is given
// by a hosts file bound over /etc/hosts.
TEST_F(Tunnels, ANameIsTriedOverIpv4First) {
  if (!test::inside_netns(kIpv4FirstInside)) GTEST_SKIP() << "runs inside the namespaces TunnelsOuter.Ipv4First creates";
  ASSERT_TRUE(test::ip_command({"link", "set", "lo", "up"}));
  TempFolder dir;
  write_file(dir.path("hosts"), "::1 relay.quillstone.test\n127.0.0.1 relay.quillstone.test\n");
  const auto bound = test::run_command({"mount", "--bind", dir.path("hosts"), "/etc/hosts"});
  ASSERT_TRUE(bound && bound->status.success()) << (bound ? bound->err : bound.error().to_string());

  start_relay();
  std::vector<bool> v4;
  {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    for (const auto& r : resolver.resolve("relay.quillstone.test", std::to_string(relay_->port()), ec))
      v4.push_back(r.endpoint().address().is_v4());
  }
  ASSERT_EQ(v4, (std::vector<bool>{false, true}));  // the resolver's order puts ::1 first
  UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(v6);
  sockaddr_storage ss{};
  const auto len = SocketAddr(*transport::IpAddr::parse("::1"), relay_->port()).to_sockaddr(&ss);
  ASSERT_EQ(::bind(v6.get(), reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(v6.get(), 4), 0);

  open(Target{"relay.quillstone.test", relay_->port(), false});
  UdpSocket s;
  new_stream(s, 1);
  EXPECT_TRUE(s.receive(10s));
  EXPECT_LT(::accept(v6.get(), nullptr, nullptr), 0);  // nothing came over IPv6
}

TEST(TunnelsOuter, Ipv4First) {
  if (test::inside_netns(kIpv4FirstInside)) GTEST_SKIP() << "the outer half";
  test::run_inside_new_netns(kIpv4FirstInside, "Tunnels.ANameIsTriedOverIpv4First", {"-m"});
}

// Only the session's own sockets (recorded by the socket hook) get a
// stream; any other socket is ignored, with one notice.
TEST_F(Tunnels, OnlySocketsRecordedByTheHookAreCarried) {
  start_relay();
  open(relay_target(), udp::is_peer_socket);
  UdpSocket own, stranger;
  LargeBuffers::opened(own.fd());
  ASSERT_TRUE(stranger.send(tunnel_->local(), stun_request()));
  ASSERT_TRUE(own.send(tunnel_->local(), stun_request()));
  let_connect();
  EXPECT_TRUE(eventually([&] { return relay_->accepted() == 1 && own.wait_readable(0ms); }));
  EXPECT_EQ(logged("ignores " + stranger.local().to_string() + ": not a socket of this session"), 1u);
  EXPECT_EQ(logged("ignores " + own.local().to_string()), 0u);
  EXPECT_FALSE(stranger.wait_readable(0ms));
  LargeBuffers::closed(own.fd());
}

// An entry silent for 900 s goes when the next new source comes; one
// silent for 899 s stays.
TEST_F(Tunnels, ASourceSilentFor900SecondsIsPurged) {
  start_relay();
  open(relay_target());
  UdpSocket a, b, c;
  new_stream(a, 1);

  clock_.advance(899s - 500ms);  // a silent for 899 s
  new_stream(b, 2);
  EXPECT_TRUE(eventually([&] { return relay_->open_streams() == 2; }));

  clock_.advance(500ms);  // a silent for 900 s, b for 1 s
  new_stream(c, 3);
  ASSERT_TRUE(eventually([&] { return relay_->open_streams() == 2; }));
  // a's entry is gone: its next datagram opens a new stream.
  ASSERT_TRUE(a.send(tunnel_->local(), stun_request()));
  let_connect();
  EXPECT_TRUE(eventually([&] { return relay_->accepted() == 4 && relay_->open_streams() == 3; }));
}

// A source whose stream ended stays in the table, its datagrams dropped,
// until it has been silent for 30 s; then its next datagram starts anew.
TEST_F(Tunnels, AnEndedSourceIsKeptUntilSilentFor30Seconds) {
  start_relay();
  open(relay_target());
  UdpSocket a, b, c;
  new_stream(a, 1);
  relay_->close_all();
  // "closed for" or "ended for": a closed socket may end with a reset.
  ASSERT_TRUE(eventually([&] { return logged(" for " + a.local().to_string()) == 1; }));

  clock_.advance(29s);
  new_stream(b, 2);
  ASSERT_TRUE(eventually([&] { return relay_->open_streams() == 1; }));
  // a (ended, silent for 29 s) was kept: its datagram is dropped. Once b's
  // next datagram reached the relay, a's was handled before it.
  const Bytes mark = channel_data(4);
  ASSERT_TRUE(a.send(tunnel_->local(), stun_request()));
  ASSERT_TRUE(b.send(tunnel_->local(), mark));
  ASSERT_TRUE(eventually([&] { return relay_->received(1).size() == stun_request().size() + mark.size(); }));
  EXPECT_EQ(clock_.pending_timers(), 0u);
  EXPECT_EQ(relay_->accepted(), 2u);

  clock_.advance(30s);  // a silent for 30 s: purged when c comes
  new_stream(c, 3);
  ASSERT_TRUE(a.send(tunnel_->local(), stun_request()));
  let_connect();
  EXPECT_TRUE(eventually([&] { return relay_->accepted() == 4 && relay_->open_streams() == 3; }));
}

// A relay stream that stops reading costs that source's datagrams (its
// queue of 256 fills, the rest are dropped) but never stalls the tunnel:
// a new source is served meanwhile, and the stalled one goes on once the
// relay reads again.
TEST_F(Tunnels, AStalledStreamNeverStallsTheTunnel) {
  start_relay();
  open(relay_target());
  UdpSocket a, b;
  new_stream(a, 1);
  ASSERT_TRUE(a.receive(10s));  // the echo: the stream carries
  relay_->set_echo(false);
  relay_->set_stalled(true);

  // Far more than the kernel's TCP buffers and the queue hold, paced so
  // that the tunnel's socket takes most of it.
  const Bytes big = [] {
    Bytes d = channel_data(0);
    d.resize(1200, 0xAB);
    d[2] = static_cast<std::uint8_t>((1200 - 4) >> 8);
    d[3] = static_cast<std::uint8_t>((1200 - 4) & 0xFF);
    return d;
  }();
  constexpr std::size_t kSent = 25000;
  for (std::size_t i = 0; i < kSent; ++i) {
    ASSERT_TRUE(a.send(tunnel_->local(), big));
    if (i % 64 == 63) std::this_thread::sleep_for(1ms);  // pacing only
  }

  ASSERT_TRUE(b.send(tunnel_->local(), stun_request()));
  let_connect();
  ASSERT_TRUE(eventually([&] { return relay_->accepted() == 2; }));

  relay_->set_stalled(false);
  // a's stream goes on: once its backlog is read, a new request of a's
  // reaches the relay (one is sent at each look, as the queue may still be
  // full for the first ones).
  const Bytes mark = stun_request();
  std::vector<Bytes> marks;
  ASSERT_TRUE(relay_->wait_until(
      [&] {
        const Bytes r = relay_->received(0);
        for (const auto& m : marks)
          if (r.size() >= m.size() && std::equal(m.begin(), m.end(), r.end() - static_cast<std::ptrdiff_t>(m.size())))
            return true;
        marks.push_back(stun_request());
        (void)a.send(tunnel_->local(), marks.back());
        return false;
      },
      60s));
  EXPECT_LT(relay_->received(0).size() / big.size(), kSent);  // dropped, not held back
  EXPECT_TRUE(eventually([&] { return relay_->received(1).size() == mark.size(); }));
}

// coturn with TCP and TLS listeners: an Allocate request through the
// tunnel reaches it over each and its answer (the long-term credential
// challenge) comes back to the source.
class CoturnStreams : public Tunnels {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(test::kTurnServer)) return;
    test::Coturn::Listeners l{true, true, std::string(QS_FIXTURES) + "/realtime/server.pem",
                              std::string(QS_FIXTURES) + "/realtime/server.key"};
    // The ports are picked free just before coturn binds them; another
    // process may take one in between, so a failed start is tried again.
    for (int i = 0; i < 3 && !server_; ++i) server_ = test::Coturn::start({}, l);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    Tunnels::SetUp();
    ASSERT_TRUE(std::filesystem::exists(test::kTurnServer)) << "coturn is not installed";
    ASSERT_NE(server_, nullptr) << "coturn did not start";
  }

  void allocate_through(Target t) {
    open(std::move(t), [](const SocketAddr&) { return true; }, signaling::TrustRoots{false, fixture("ca.pem")});
    UdpSocket s;
    ice::stun::Message req(ice::stun::Class::Request, ice::stun::kAllocate);
    req.add_requested_transport(17);
    const Bytes bytes = req.encode();
    ASSERT_TRUE(s.send(tunnel_->local(), bytes));
    ASSERT_TRUE(wait_real([&] { return clock_.pending_timers() >= 1; }));
    clock_.advance(500ms);
    auto back = s.receive(5s);
    ASSERT_TRUE(back) << server_->log();
    auto answer = ice::stun::Message::decode(back->second);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->transaction_id(), req.transaction_id());
    auto code = answer->error_code();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->code, 401);
  }

  inline static test::Coturn* server_ = nullptr;
};

// Our ICE agent, its sockets recorded by the socket hook and limited to
// relayed candidates, reaches a loopback peer through coturn over TCP or
// TLS behind a tunnel that accepts only the session's own sockets (real
// clock: the peers' timers run on it).
std::string case_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Tcp"; }

class AgentThroughTunnel : public CoturnStreams, public ::testing::WithParamInterface<bool> {};

TEST_P(AgentThroughTunnel, ConnectsThroughTheRelay) {
  peer::Configuration relayed;
  ASSERT_NO_FATAL_FAILURE(relay_through(*server_, GetParam(), relayed));
  peer::testing::Peer viewer(rt_, peer::testing::viewer_media(), {}, std::move(relayed));
  peer::testing::Peer host(rt_, peer::testing::host_media(), {}, peer::testing::loopback_config());
  Ends ends;
  connect_relayed(viewer, host, *server_, ends);
}

INSTANTIATE_TEST_SUITE_P(Streams, AgentThroughTunnel, ::testing::Values(false, true), case_name);

TEST_F(CoturnStreams, AllocateOverTcp) { allocate_through(Target{"127.0.0.1", server_->address().port(), false}); }

TEST_F(CoturnStreams, AllocateOverTls) { allocate_through(Target{"127.0.0.1", server_->tls_port(), true}); }

// Across network namespaces: this test program's namespace holds the
// viewer's agent (loopback only, relayed candidates only, behind the hook
// and a tunnel to coturn over TCP or TLS) and coturn, whose relayed
// addresses are on 10.88.0.1; the peer agent runs on a runtime whose
// threads live in a second namespace, on 10.88.0.2 at the far end of a
// veth pair. Nothing but coturn's relayed addresses joins the two: the
// viewer reaches the peer only through the relay.
constexpr const char* kInside = "QS_VIEWER_TUNNEL_NETNS_INSIDE";

class AcrossNamespaces : public Tunnels, public ::testing::WithParamInterface<bool> {};

TEST_P(AcrossNamespaces, TheViewerRelaysToAPeerInAnotherNamespace) {
  if (!test::inside_netns(kInside)) GTEST_SKIP() << "runs inside the namespace AcrossNamespacesOuter creates";
  ASSERT_TRUE(std::filesystem::exists(test::kTurnServer)) << "coturn is not installed";
  const bool tls = GetParam();
  ASSERT_TRUE(test::ip_command({"link", "set", "lo", "up"}));

  // The peer's namespace: a thread leaves this one, sets its side up (the
  // commands it runs start in its namespace) and starts the peer's
  // runtime there, whose threads stay in it.
  std::unique_ptr<Runtime> far_rt;
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    ASSERT_TRUE(test::ip_command({"link", "set", "lo", "up"}));
    ASSERT_TRUE(test::ip_command({"link", "add", "qsf1", "type", "veth", "peer", "name", "qsf0", "netns",
                                  std::to_string(::getpid())}));
    ASSERT_TRUE(test::ip_command({"addr", "add", "10.88.0.2/24", "dev", "qsf1"}));
    ASSERT_TRUE(test::ip_command({"link", "set", "qsf1", "up"}));
    far_rt = std::make_unique<Runtime>(2);
  }).join();
  ASSERT_TRUE(far_rt);
  ASSERT_TRUE(test::ip_command({"addr", "add", "10.88.0.1/24", "dev", "qsf0"}));
  ASSERT_TRUE(test::ip_command({"link", "set", "qsf0", "up"}));

  test::Coturn::Listeners l{true, true, std::string(QS_FIXTURES) + "/realtime/server.pem",
                            std::string(QS_FIXTURES) + "/realtime/server.key", "10.88.0.1"};
  std::unique_ptr<test::Coturn> coturn;
  for (int i = 0; i < 3 && !coturn; ++i) coturn.reset(test::Coturn::start({}, l));
  ASSERT_TRUE(coturn) << "coturn did not start";

  peer::Configuration relayed;
  ASSERT_NO_FATAL_FAILURE(relay_through(*coturn, tls, relayed));
  peer::Configuration far;
  far.bind_list = {*SocketAddr::parse("10.88.0.2:0")};
  {
    peer::testing::Peer viewer(rt_, peer::testing::viewer_media(), {}, std::move(relayed));
    peer::testing::Peer host(*far_rt, peer::testing::host_media(), {}, std::move(far));
    Ends ends;
    connect_relayed(viewer, host, *coturn, ends);
    EXPECT_EQ(ends, Ends("10.88.0.1", "10.88.0.2"));
  }
  tunnel_.reset();
  far_rt.reset();
}

INSTANTIATE_TEST_SUITE_P(Streams, AcrossNamespaces, ::testing::Values(false, true), case_name);

class AcrossNamespacesOuter : public ::testing::TestWithParam<bool> {};

TEST_P(AcrossNamespacesOuter, InANamespaceOfItsOwn) {
  if (test::inside_netns(kInside)) GTEST_SKIP() << "the outer half";
  test::run_inside_new_netns(kInside, std::string("Streams/AcrossNamespaces.TheViewerRelaysToAPeerInAnotherNamespace/") +
                                          (GetParam() ? "Tls" : "Tcp"));
}

INSTANTIATE_TEST_SUITE_P(Streams, AcrossNamespacesOuter, ::testing::Values(false, true), case_name);

}  // namespace
}  // namespace qs::viewer
