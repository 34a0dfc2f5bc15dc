// A whole session relayed by coturn: `quillstone-host run` in a network
// namespace of its own (10.41.0.2, one veth to the test's namespace), this
// process's session bound to loopback, so no datagram can go from one to
// the other directly (a loopback source never leaves loopback). coturn
// listens on loopback over TCP and TLS and relays on the veth; the host's
// signalling reaches the stand-ins through a plain TCP forwarder listening
// on the host's own loopback. The grant names one relay, `turn:` over TCP
// or `turns:`: it becomes a tunnel, the selected path is relayed with that
// label, and the host's pictures flow. Each test runs itself again inside a namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fake/pasteboard.h"
#include "tests/host/agent/host_process.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/viewer/session/host_grant.h"
#include "tests/viewer/session/loopback_settings.h"
#include "tests/viewer/session/task_support.h"
#include "viewer/session/start.h"

namespace qs::process_test {
namespace {

using namespace std::chrono_literals;
using viewer::session::testing::RecordingSink;
namespace Status = viewer::status;

constexpr const char* kInside = "QS_VIEWER_RELAYED_NETNS_INSIDE";
constexpr const char* kHostSide = "10.41.0.2";
constexpr const char* kOurSide = "10.41.0.1";

// Joins every connection accepted on 127.0.0.1:`port` of the namespace
// `netns` names to the loopback service on the same port here, both ways,
// one thread a direction. Stopping closes every socket.
class TcpForward {
 public:
  TcpForward(const std::string& netns, std::uint16_t port) : port_(port) {
    // The listener is made inside the namespace (this thread only, and back).
    const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (here >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a = address("127.0.0.1", port);
      ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(listener_, 16) == 0;
      ok_ = ::setns(here, CLONE_NEWNET) == 0 && ok_;
    }
    if (here >= 0) ::close(here);
    if (there >= 0) ::close(there);
    if (ok_) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpForward() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // No connection is added once the acceptor is gone.
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard l(mu_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    std::lock_guard l(mu_);
    for (int fd : sockets_) ::close(fd);
    ::close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  static sockaddr_in address(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  void accept_loop() {
    while (!stopping_) {
      const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = address("127.0.0.1", port_);
      std::lock_guard l(mu_);
      sockets_.push_back(in);
      sockets_.push_back(out);
      if (::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::shutdown(in, SHUT_RDWR);
        continue;
      }
      threads_.emplace_back([in, out] { pump(in, out); });
      threads_.emplace_back([in, out] { pump(out, in); });
    }
  }
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
        if (w <= 0) {
          ::shutdown(from, SHUT_RDWR);
          return;
        }
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t port_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> sockets_;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

std::string fixture_path(const std::string& name) { return std::string(QS_FIXTURES) + "/realtime/" + name; }

class RelayedSession : public AgentProcessTest {
 protected:
  void SetUp() override {
    if (!test::inside_netns(kInside)) GTEST_SKIP() << "runs inside the namespace its outer test creates";
    if (!std::filesystem::exists(test::kTurnServer)) GTEST_SKIP() << "no coturn here";
    AgentProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    namespace_ = "qs41h" + std::to_string(::getpid());
    ASSERT_TRUE(test::ip_command({"link", "set", "lo", "up"}));
    ASSERT_TRUE(test::ip_command({"netns", "add", namespace_}));
    made_namespace_ = true;
    ASSERT_TRUE(test::ip_command({"link", "add", "qs41a", "type", "veth", "peer", "name", "qs41b"}));
    ASSERT_TRUE(test::ip_command({"link", "set", "qs41b", "netns", namespace_}));
    ASSERT_TRUE(test::ip_command({"addr", "add", std::string(kOurSide) + "/24", "dev", "qs41a"}));
    ASSERT_TRUE(test::ip_command({"link", "set", "qs41a", "up"}));
    ASSERT_TRUE(test::ip_command({"-n", namespace_, "addr", "add", std::string(kHostSide) + "/24", "dev", "qs41b"}));
    ASSERT_TRUE(test::ip_command({"-n", namespace_, "link", "set", "qs41b", "up"}));
    ASSERT_TRUE(test::ip_command({"-n", namespace_, "link", "set", "lo", "up"}));

    // The host reaches the account and realtime services on its own
    // loopback, as their addresses in its configuration say.
    account_forward_ = std::make_unique<TcpForward>(namespace_, account_->port());
    realtime_forward_ = std::make_unique<TcpForward>(namespace_, realtime_->port());
    ASSERT_TRUE(account_forward_->ok() && realtime_forward_->ok());
    host_prefix_ = {"/usr/sbin/ip", "netns", "exec", namespace_};

    test::Coturn::Listeners l{true, true, fixture_path("server.pem"), fixture_path("server.key"), kOurSide};
    for (int i = 0; i < 3 && !coturn_; ++i) coturn_.reset(test::Coturn::start({}, l));
    ASSERT_TRUE(coturn_) << "coturn did not start";
  }
  void TearDown() override {
    if (controller_) {
      (void)controller_->close.send(std::monostate{});
      (void)eventually([&] { return ended(); }, 10s);
    }
    controller_.reset();
    rt_.stop();
    AgentProcessTest::TearDown();
    coturn_.reset();
    account_forward_.reset();
    realtime_forward_.reset();
    if (made_namespace_) (void)test::ip_command({"netns", "delete", namespace_});
  }

  bool ended() {
    std::lock_guard l(sink_->mu);
    for (const auto& s : sink_->statuses)
      if (std::holds_alternative<Status::Ended>(s)) return true;
    return false;
  }
  std::optional<viewer::PathInfo> relayed_path() {
    std::lock_guard l(sink_->mu);
    for (const auto& s : sink_->statuses)
      if (const auto* p = std::get_if<Status::Path>(&s); p && p->info.relayed) return p->info;
    return std::nullopt;
  }
  std::string statuses() {
    std::lock_guard l(sink_->mu);
    std::string out = "\nstatuses:";
    for (const auto& s : sink_->statuses)
      if (!std::holds_alternative<Status::Stats>(s)) out += " " + viewer::debug_text(s);
    return out + "\n";
  }

  // A session through the one relay `url` names: its path and frames.
  void run_through(const std::string& url, const std::string& label) {
    auto& host = start({{"HOME", folder_}, {"QUILLSTONE_SESSION_BIND", std::string(kHostSide) + ":0"}});
    ASSERT_TRUE(wait_joined()) << host.output();

    ViewerSession v = viewer("viewer-relayed");
    viewer::Grant grant = admitted_grant(v, *realtime_);
    grant.ice_servers = {viewer::IceServer{{url}, "alice", "secret"}};
    viewer::Options options = small_loopback_options();

    viewer::session::Settings settings = viewer::session::testing::loopback_settings(rt_.context());
    settings.tunnel.roots = signaling::TrustRoots{false, read_file(fixture_path("ca.pem"))};

    auto started = rt_.block_on(viewer::session::start(grant, options, sink_, settings));
    ASSERT_TRUE(started) << started.error().to_string() << host.output();
    controller_.emplace(std::move(*started));

    ASSERT_TRUE(eventually([&] { return relayed_path().has_value(); }, 30s)) << statuses() << host.output();
    const auto path = *relayed_path();
    EXPECT_EQ(path.local.kind, "relay");
    EXPECT_EQ(path.local.protocol, label);
    EXPECT_EQ(path.local.address, kOurSide);
    EXPECT_EQ(path.remote.address, kHostSide);
    // The host's pictures come through it.
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard l(sink_->mu);
          return sink_->frames.size() >= 30;
        },
        30s))
        << statuses() << host.output();
    std::lock_guard l(sink_->mu);
    EXPECT_TRUE(std::any_of(sink_->frames.begin(), sink_->frames.end(), [](const auto& f) { return f.key; }));
    // No other path was ever taken.
    for (const auto& s : sink_->statuses) {
      if (const auto* p = std::get_if<Status::Path>(&s)) {
        EXPECT_TRUE(p->info.relayed) << viewer::debug_text(s);
      }
    }
  }

  Runtime rt_{2};
  std::string namespace_;
  bool made_namespace_ = false;
  std::unique_ptr<TcpForward> account_forward_, realtime_forward_;
  std::unique_ptr<test::Coturn> coturn_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::optional<viewer::Controller> controller_;
};

TEST_F(RelayedSession, OverTcp) {
  run_through("turn:127.0.0.1:" + std::to_string(coturn_->address().port()) + "?transport=tcp", "tcp");
}

TEST_F(RelayedSession, OverTls) {
  run_through("turns:127.0.0.1:" + std::to_string(coturn_->tls_port()) + "?transport=tcp", "tls");
}

TEST(RelayedSessionOuter, OverTcp) {
  if (test::inside_netns(kInside)) GTEST_SKIP() << "the outer half";
  test::run_inside_new_netns(kInside, "RelayedSession.OverTcp");
}

TEST(RelayedSessionOuter, OverTls) {
  if (test::inside_netns(kInside)) GTEST_SKIP() << "the outer half";
  test::run_inside_new_netns(kInside, "RelayedSession.OverTls");
}

}  // namespace
}  // namespace qs::process_test
