// Two agents on real loopback UDP sockets through the Asio driver, with the
// STUN stand-in of tools/local-services and a multicast-DNS responder of the
// test's own on loopback.
#include "transport/ice/driver.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <thread>

#include "tests/transport/ice/driver_side.h"
#include "tests/transport/ice/mdns_responder.h"
#include "tools/local-services/stun_server.h"

namespace qs::ice {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using transport::IpAddr;
using transport::SocketAddr;

// A driver side that also records the socket hook's calls.
struct Side : testing::DriverSide {
  // Descriptors in the order the hook reported them, guarded by the base's mu. The hook does not
  // notify cv, so a wait on these lists would not be woken by it.
  std::vector<int> opened, closed;
};

class IceDriverTest : public ::testing::Test {
 protected:
  // The drivers must go before any member does. Their hooks write to opened and closed, which
  // belong to the derived Side and would be destroyed before the base's driver, and a_'s callbacks
  // also reach into b_.
  ~IceDriverTest() override {
    a_.driver.reset();
    b_.driver.reset();
  }

  // The hook and the callbacks keep references to s, so s must outlive its driver. The driver is
  // only created here; the caller sets the remote credentials and starts it.
  void make(Side& s, AgentConfig c, DriverOptions o = {}) {
    SocketHook hook;
    hook.on_open = [&s](int fd, const SocketAddr&) {
      std::lock_guard l(s.mu);
      s.opened.push_back(fd);
    };
    hook.on_close = [&s](int fd, const SocketAddr&) {
      std::lock_guard l(s.mu);
      s.closed.push_back(fd);
    };
    DriverCallbacks cb = s.callbacks();
    s.driver = std::make_unique<IceDriver>(io_, std::move(c), std::move(hook), std::move(cb), o);
  }

  // The order matters. The sides are linked and both drivers exist before either starts, because a
  // candidate found when other->driver is still null would be recorded but never passed on.
  // Credentials are crossed before the start for the same reason: candidates may reach the peer as
  // soon as the first driver runs, even before the second has started.
  void connect(AgentConfig ca, AgentConfig cb, DriverOptions o = {}) {
    a_.other = &b_;
    b_.other = &a_;
    make(a_, std::move(ca), o);
    make(b_, std::move(cb), o);
    ASSERT_TRUE(a_.driver->set_remote_credentials(b_.driver->local_credentials()));
    ASSERT_TRUE(b_.driver->set_remote_credentials(a_.driver->local_credentials()));
    ASSERT_TRUE(a_.driver->start());
    ASSERT_TRUE(b_.driver->start());
    for (Side* s : {&a_, &b_})
      ASSERT_TRUE(s->wait([&] { return s->connected(); }))
          << "state " << to_string(s->driver->state());
    // Every trickled line must have been accepted, including those that arrived before the
    // receiving side was started.
    EXPECT_TRUE(a_.rejected.empty() && b_.rejected.empty());
  }

  void exchange_data() {
    ASSERT_TRUE(a_.driver->send(as_bytes("hello b")));
    ASSERT_TRUE(b_.driver->send(as_bytes("hello a")));
    ASSERT_TRUE(b_.wait([&] { return !b_.data.empty(); }));
    ASSERT_TRUE(a_.wait([&] { return !a_.data.empty(); }));
    EXPECT_EQ(b_.data[0], "hello b");
    EXPECT_EQ(a_.data[0], "hello a");
  }

  static AgentConfig config(bool controlling, std::vector<SocketAddr> binds) {
    AgentConfig c;
    c.controlling = controlling;
    c.bind_list = std::move(binds);
    return c;
  }

  // Declared first so that it is destroyed last: the context and its thread outlive both sides,
  // and io_ can be bound to a context that already exists.
  testing::IoThread io_thread_;
  boost::asio::io_context& io_ = io_thread_.io;
  Side a_, b_;
};

// Port 0 lets the system choose a free port, so tests do not compete for fixed ones.
const SocketAddr kLoopbackAny(IpAddr::v4_loopback(), 0);

TEST_F(IceDriverTest, LoopbackHostCandidatesConnectAndCarryData) {
  connect(config(true, {kLoopbackAny}), config(false, {kLoopbackAny}));
  exchange_data();
  const Stats s = a_.driver->stats();
  ASSERT_NE(s.selected_pair(), nullptr);
  EXPECT_EQ(s.candidate(s.selected_pair()->local_id)->address, "127.0.0.1");
  EXPECT_EQ(s.candidate(s.selected_pair()->remote_id)->type, CandidateType::Host);
  EXPECT_TRUE(s.selected_pair()->current_rtt.has_value());
}

TEST_F(IceDriverTest, ServerReflexiveCandidateFromTheStunResponder) {
  // The responder reports 127.0.0.2 (a second loopback address the wildcard
  // sockets also receive on), as a NAT in front of us would.
  auto stun = local_services::StunServer::start();
  ASSERT_TRUE(stun) << stun.error().to_string();
  (*stun)->set_behaviour({.mapped_ip = IpAddr::v4(127, 0, 0, 2)});
  auto ca = config(true, {SocketAddr(IpAddr(), 0)}), cb = config(false, {SocketAddr(IpAddr(), 0)});
  const std::string url = (*stun)->url();
  ca.stun_servers = cb.stun_servers = {StunServer{(*stun)->address(), url}};
  DriverOptions o;
  o.loopback_candidates = true;
  connect(ca, cb, o);
  // The sides can connect through host candidates before the STUN answer is in, so being connected
  // does not mean that the reflexive candidate has been reported.
  ASSERT_TRUE(a_.wait([&] { return a_.gathered; }));
  std::optional<event::LocalCandidate> srflx;
  {
    std::lock_guard l(a_.mu);
    for (const auto& c : a_.candidates)
      if (c.candidate.type == CandidateType::ServerReflexive) srflx = c;
  }
  ASSERT_TRUE(srflx.has_value());
  EXPECT_EQ(srflx->candidate.address.ip(), IpAddr::v4(127, 0, 0, 2));
  EXPECT_EQ(srflx->url, url);
  ASSERT_TRUE(srflx->candidate.related.has_value());
  EXPECT_EQ(srflx->candidate.related->port(), srflx->candidate.address.port());
  // Both agents use the same responder, so it sees at least one request from each. Resends may
  // push the count higher.
  EXPECT_GE((*stun)->requests().size(), 2u);
  exchange_data();
}

TEST_F(IceDriverTest, Ipv6LoopbackConnects) {
  {
    boost::system::error_code ec;
    // The probe uses error codes so that a machine without IPv6 skips the test and does not throw.
    // ec holds the failure of either open or bind, and the enclosing scope closes the socket
    // before the agents start.
    udp::socket probe(io_);
    probe.open(udp::v6(), ec);
    if (!ec) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  const SocketAddr any6(IpAddr::v6_loopback(), 0);
  connect(config(true, {any6}), config(false, {any6}));
  exchange_data();
  const Stats s = a_.driver->stats();
  EXPECT_EQ(s.candidate(s.selected_pair()->remote_id)->address, "::1");
}

TEST(IceDriver, ManyThreadedContextCarriesDataWithCallbacksOneAtATime) {
  asio::io_context io;
  // Keeps run() from returning in the four threads while no driver has any work queued yet.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  struct Count {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> received{0};
  };
  // Each side has its own counters, since only callbacks of the same driver must not overlap; the
  // two drivers may well run at once. They are declared before the sides so that they outlive the
  // drivers that write to them.
  Count count_a, count_b;
  testing::DriverSide a, b;
  a.other = &b;
  b.other = &a;
  auto callbacks = [](testing::DriverSide& s, Count& c) {
    DriverCallbacks cb = s.callbacks();
    // Replaces the recording callback, so data stays empty in this test and messages are only
    // counted.
    cb.on_data = [&c](ByteView) {
      // fetch_add returns the earlier value. The first callback gets 0; a second one entering
      // before the first has left gets 1 and sets the flag. The yield below widens that window, so
      // an overlap is more likely to show.
      if (c.inside.fetch_add(1) != 0) c.overlapped = true;
      std::this_thread::yield();
      c.inside.fetch_sub(1);
      ++c.received;
    };
    return cb;
  };
  AgentConfig ca, cb;
  ca.controlling = true;
  // Two sockets a side: datagrams arrive on several sockets at once.
  ca.bind_list = cb.bind_list = {SocketAddr(IpAddr::v4_loopback(), 0), SocketAddr(IpAddr::v4_loopback(), 0)};
  a.driver = std::make_unique<IceDriver>(io, ca, SocketHook{}, callbacks(a, count_a));
  b.driver = std::make_unique<IceDriver>(io, cb, SocketHook{}, callbacks(b, count_b));
  ASSERT_TRUE(a.driver->set_remote_credentials(b.driver->local_credentials()));
  ASSERT_TRUE(b.driver->set_remote_credentials(a.driver->local_credentials()));
  ASSERT_TRUE(a.driver->start());
  ASSERT_TRUE(b.driver->start());
  ASSERT_TRUE(a.wait([&] { return a.connected(); }));
  ASSERT_TRUE(b.wait([&] { return b.connected(); }));
  for (int i = 0; i < 200; ++i) {
    (void)a.driver->send(as_bytes("x"));
    (void)b.driver->send(as_bytes("y"));
  }
  // Waits at most 500 * 10 ms = 5 s for all 400 messages, 200 from each side, and leaves early
  // once they are in.
  for (int i = 0; i < 500 && count_a.received + count_b.received < 400; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(count_a.received + count_b.received, 300);  // loopback may drop a few under load
  EXPECT_FALSE(count_a.overlapped);
  EXPECT_FALSE(count_b.overlapped);
  // The drivers are destroyed while the threads still serve the context. Only then is it stopped
  // and are the threads joined, as a std::thread destroyed while still joinable ends the program.
  a.driver.reset();
  b.driver.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

TEST_F(IceDriverTest, SocketHookSeesEverySocketOpenAndClose) {
  connect(config(true, {kLoopbackAny, kLoopbackAny}), config(false, {kLoopbackAny}));
  // Called before the lock is taken, because on_close locks the same mutex. The lists are read
  // right after it without waiting, so close() must have reported every socket by the time it
  // returns.
  a_.driver->close();
  std::lock_guard l(a_.mu);
  EXPECT_EQ(a_.opened.size(), 2u);
  // Compares order as well as content: sockets are closed in the order in which they were opened.
  EXPECT_EQ(a_.closed, a_.opened);
  EXPECT_EQ(a_.driver->state(), State::Closed);
  EXPECT_FALSE(a_.driver->send(as_bytes("late")));
}

// `b`'s host candidates, each with `hostname` in place of its address.
std::vector<std::string> hidden_behind(testing::DriverSide& b, const std::string& hostname) {
  std::vector<std::string> out;
  std::lock_guard l(b.mu);
  // Works on a copy of each candidate, so the recorded list keeps its real addresses.
  for (auto c : b.candidates) {
    c.candidate.hostname = hostname;
    out.push_back(c.candidate.to_line());
  }
  return out;
}

TEST_F(IceDriverTest, MulticastDnsNamesAreResolvedByTheDriver) {
  const std::string name = "7d1c9a3e-5b2f-4e8a-9c6d-0f1e2a3b4c5d.local";
  testing::MdnsResponder responder(name, IpAddr::v4_loopback(), true);
  DriverOptions o;
  o.mdns = MdnsConfig{};
  // Sends the queries to the test's own responder.
  o.mdns->groups = {responder.group()};
  // No trickle either way: a learns b only through the name, b learns a
  // only from a's checks.
  make(a_, config(true, {kLoopbackAny}), o);
  make(b_, config(false, {kLoopbackAny}));
  ASSERT_TRUE(a_.driver->set_remote_credentials(b_.driver->local_credentials()));
  ASSERT_TRUE(b_.driver->set_remote_credentials(a_.driver->local_credentials()));
  ASSERT_TRUE(a_.driver->start());
  ASSERT_TRUE(b_.driver->start());
  // The list has to be complete before it is copied, since nothing trickles a candidate found
  // later.
  ASSERT_TRUE(b_.wait([&] { return b_.gathered; }));
  for (const auto& line : hidden_behind(b_, name)) ASSERT_TRUE(a_.driver->add_remote_candidate(line)) << line;

  for (Side* s : {&a_, &b_}) ASSERT_TRUE(s->wait([&] { return s->connected(); })) << to_string(s->driver->state());
  // One query is enough only if the answer arrives before the first resend, which would be counted
  // too.
  EXPECT_EQ(responder.queries(), 1);
  const Stats s = a_.driver->stats();
  ASSERT_NE(s.selected_pair(), nullptr);
  const CandidateStats* remote = s.candidate(s.selected_pair()->remote_id);
  EXPECT_EQ(remote->type, CandidateType::Host);  // the signalled candidate, not one learnt from a check
  EXPECT_EQ(remote->address, "127.0.0.1");
  exchange_data();
}

TEST_F(IceDriverTest, UnansweredMulticastDnsNameIsGivenUpAfterTheTimeOut) {
  const std::string name = "silent-peer.local";
  // The last argument, true in the test above, is false here: this responder counts queries but
  // leaves them unanswered.
  testing::MdnsResponder responder(name, IpAddr::v4_loopback(), false);
  DriverOptions o;
  o.mdns = MdnsConfig{};
  o.mdns->groups = {responder.group()};
  o.mdns->timeout = 200ms;  // shorter than the first resend (1 s)
  make(a_, config(true, {kLoopbackAny}), o);
  make(b_, config(false, {kLoopbackAny}));
  ASSERT_TRUE(a_.driver->set_remote_credentials(b_.driver->local_credentials()));
  ASSERT_TRUE(a_.driver->start());
  ASSERT_TRUE(b_.driver->start());
  ASSERT_TRUE(b_.wait([&] { return b_.gathered; }));
  const std::string line = hidden_behind(b_, name).at(0);
  const auto asked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(a_.driver->add_remote_candidate(line));
  // While the name is pending, the same candidate again asks nothing new;
  // once the time-out has dropped it, it asks afresh.
  for (int i = 0; i < 50 && responder.queries() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(a_.driver->add_remote_candidate(line));
  }
  EXPECT_EQ(responder.queries(), 2);
  // Were the pending name asked for again, the second query would come after about 50 ms and fail
  // this check. It cannot be a resend either, as the name is dropped well before 1 s.
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 200ms);
  // A name that never resolved leaves no remote candidate behind, and the agent keeps checking and
  // does not fail.
  EXPECT_EQ(a_.driver->stats().remote_candidates.size(), 0u);
  EXPECT_EQ(a_.driver->state(), State::Checking);
}

TEST_F(IceDriverTest, BusyFixedPortIsSkipped) {
  // Keeps a port chosen by the system occupied until the test ends.
  udp::socket holder(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr busy(IpAddr::v4_loopback(), holder.local_endpoint().port());
  make(a_, config(true, {busy}));
  // The busy address is the only one in the list, so no socket is left to run on and start()
  // reports the bind error.
  auto r = a_.driver->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::ErrAddressAlreadyInUse);
}

}  // namespace
}  // namespace qs::ice
