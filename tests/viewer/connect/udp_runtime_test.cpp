// The socket hook: buffer sizes set (the granted size is the system's, not
// asserted), which sockets are recorded under which address and for how
// long, and the hook on a real peer connection's ICE sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/process.h"
#include "tests/support/eventually.h"
#include "tests/transport/peer/peers.h"
#include "tests/transport/signaling/log_capture.h"
#include "viewer/connect/udp_runtime.h"

namespace qs::viewer {
namespace {

using transport::IpAddr;
using transport::SocketAddr;
using signaling::testing::count_logged;
using signaling::testing::log_sink;

// A UDP socket bound to `address` (port 0: the system's choice), with
// address reuse on when asked.
struct Bound {
  UniqueFd fd;
  SocketAddr local;
};
Bound bind_udp(const SocketAddr& address, bool reuse = false) {
  UniqueFd fd(::socket(address.is_ipv4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  const int on = 1;
  // Set before bind, which takes the option into account; it is still on when the hook is given
  // the socket.
  if (reuse) {
    EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  }
  sockaddr_storage ss{};
  const auto len = address.to_sockaddr(&ss);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)), 0);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len), 0);
  return {std::move(fd), *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len)};
}

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

struct RecordCase {
  std::string name;
  std::string bind;
  bool reuse;
  std::optional<std::string> seen_as_ip;  // none: not recorded
};
std::ostream& operator<<(std::ostream& os, const RecordCase& c) { return os << c.name; }
class Record : public ::testing::TestWithParam<RecordCase> {};

TEST_P(Record, WhileOpenUnderItsAddress) {
  const auto& c = GetParam();
  auto s = bind_udp(addr(c.bind), c.reuse);
  // Called only after bind, when the socket already has its address and port.
  LargeBuffers::opened(s.fd.get());
  int rcv = 0;
  socklen_t len = sizeof rcv;
  ASSERT_EQ(::getsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &rcv, &len), 0);
  EXPECT_GT(rcv, 0);
  if (c.seen_as_ip) {
    const SocketAddr as(*IpAddr::parse(*c.seen_as_ip), s.local.port());
    EXPECT_TRUE(udp::is_peer_socket(as));
    // The neighbouring port must not match, so a lookup that compared the IP alone would fail
    // here.
    EXPECT_FALSE(udp::is_peer_socket(SocketAddr(as.ip(), static_cast<std::uint16_t>(as.port() + 1))));
    // The descriptor is still open at this point and closes when s goes out of scope, so it is
    // this call that ends the record.
    LargeBuffers::closed(s.fd.get());
    EXPECT_FALSE(udp::is_peer_socket(as));
  } else {
    EXPECT_FALSE(udp::is_peer_socket(s.local));
    // For the IPv6 case this also rules out a record under IPv4 loopback with the same port. For
    // the reuse case it asks about the same address as the line above.
    EXPECT_FALSE(udp::is_peer_socket(SocketAddr(IpAddr::v4(127, 0, 0, 1), s.local.port())));
    LargeBuffers::closed(s.fd.get());
  }
  EXPECT_FALSE(udp::is_peer_socket(s.local));
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, Record,
    ::testing::Values(RecordCase{"WildcardAsLoopback", "0.0.0.0:0", false, "127.0.0.1"},
                      RecordCase{"OwnAddress", "127.0.0.2:0", false, "127.0.0.2"},
                      RecordCase{"Ipv6NotRecorded", "[::1]:0", false, std::nullopt},
                      RecordCase{"ReuseNotRecorded", "127.0.0.1:0", true, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(LargeBuffers, ReportsTheGrantedSizeOnceAndEveryRefusal) {
  // Lines logged before this point, by other tests for example, are left out of the counts below.
  const std::size_t from = log_sink().lines().size();
  auto a = bind_udp(addr("127.0.0.1:0"));
  auto b = bind_udp(addr("127.0.0.1:0"));
  LargeBuffers::opened(a.fd.get());
  LargeBuffers::opened(b.fd.get());
  // Two sockets may give one line at most. None is accepted too, since the size may have been
  // reported before this test began.
  EXPECT_LE(count_logged("UDP receive buffer ", from), 1u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LargeBuffers::opened(fds[0]);  // not a socket: refused
  LargeBuffers::opened(fds[0]);
  // The same descriptor is refused twice and gives two lines: refusals are not merged as the size
  // report is.
  EXPECT_EQ(count_logged("WARN UDP buffers not enlarged: ", from), 2u);
  LargeBuffers::closed(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  LargeBuffers::closed(a.fd.get());
  LargeBuffers::closed(b.fd.get());
}

// The hook on a peer connection: its ICE socket is recorded while the
// connection lives.
TEST(LargeBuffers, APeerConnectionsSocketsAreRecordedUntilItCloses) {
  Runtime rt(2);
  auto config = peer::testing::loopback_config();
  config.socket_hook = udp::runtime();
  peer::testing::Peer p(rt, peer::testing::viewer_media(), peer::testing::standard_chain(), std::move(config));
  ASSERT_TRUE(p.pc);
  // Created before the offer so that the offer includes it; setting the local description then
  // starts the gathering of candidates.
  ASSERT_TRUE(rt.block_on(p.pc->create_data_channel({"control", "", {}, std::nullopt})));
  auto offer = rt.block_on(p.pc->create_offer());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(rt.block_on(p.pc->set_local_description(*offer)));
  std::optional<SocketAddr> local;
  ASSERT_TRUE(test::eventually([&] {
    // Candidates can arrive while the test polls, so the list is walked under its lock.
    std::lock_guard l(p.mu);
    for (const auto& c : p.candidates) {
      std::vector<std::string> tokens;
      std::string t;
      // The added space ends the last token, which would otherwise never be pushed.
      for (char ch : c.candidate + " ") {
        if (ch == ' ') {
          tokens.push_back(t);
          t.clear();
        } else {
          t.push_back(ch);
        }
      }
      if (tokens.size() > 5 && tokens[4] == "127.0.0.1")
        local = SocketAddr(IpAddr::v4(127, 0, 0, 1), static_cast<std::uint16_t>(std::stoi(tokens[5])));
    }
    return local.has_value();
  }));
  EXPECT_TRUE(udp::is_peer_socket(*local));
  // Waits for the close to finish, so the lookup below needs no polling.
  rt.block_on(p.pc->close());
  EXPECT_FALSE(udp::is_peer_socket(*local));
}

}  // namespace
}  // namespace qs::viewer
