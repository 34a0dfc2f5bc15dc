// Two of our agents (through the Asio driver) on loopback, one of them
// allowed only relayed candidates, gathered through coturn with long-term
// credentials: the session runs through the relay, and the stats name it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <thread>

#include "tests/support/coturn.h"
#include "tests/transport/ice/driver_side.h"
#include "transport/ice/driver.h"
#include "transport/ice/turn_relay.h"

namespace qs::ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::IpAddr;
using transport::SocketAddr;

using testing::DriverSide;

class AgentThroughCoturn : public test::CoturnSuite {
 protected:
  // Drops both drivers while a_ and b_ still exist, since each side points to the other through
  // `other`. Left to member order, b_ would be destroyed first, with a_.driver still alive.
  ~AgentThroughCoturn() override {
    a_.driver.reset();
    b_.driver.reset();
  }

  AgentConfig config(bool controlling) {
    AgentConfig c;
    c.controlling = controlling;
    // Port 0 lets the system choose a free port.
    c.bind_list = {SocketAddr(IpAddr::v4_loopback(), 0)};
    return c;
  }

  // Declared first so that it is destroyed last: io_ refers into it and the drivers are built on
  // io_.
  testing::IoThread io_thread_;
  boost::asio::io_context& io_ = io_thread_.io;
  DriverSide a_, b_;
};

TEST_F(AgentThroughCoturn, RelayOnlySideConnectsThroughTheRelay) {
  AgentConfig ca = config(true);
  ca.relay_only = true;
  ca.relay_servers = {RelayServer{server_->address(), server_->url(), "alice", "secret"}};
  ca.relay_factory = turn_relay_factory();
  // The sides are linked before the drivers exist, so no callback can find `other` unset.
  a_.other = &b_;
  b_.other = &a_;
  a_.driver = std::make_unique<IceDriver>(io_, ca, SocketHook{}, a_.callbacks());
  b_.driver = std::make_unique<IceDriver>(io_, config(false), SocketHook{}, b_.callbacks());
  // Both drivers must have been created by now, as each needs the credentials the other one
  // generated.
  ASSERT_TRUE(a_.driver->set_remote_credentials(b_.driver->local_credentials()));
  ASSERT_TRUE(b_.driver->set_remote_credentials(a_.driver->local_credentials()));
  ASSERT_TRUE(a_.driver->start());
  ASSERT_TRUE(b_.driver->start());
  ASSERT_TRUE(a_.wait([&] { return a_.gathered; }));
  {
    // The candidates are filled in by driver callbacks, so they are read under the side's mutex;
    // the block releases it before the next wait.
    std::lock_guard l(a_.mu);
    ASSERT_EQ(a_.candidates.size(), 1u);  // the relayed one only
    EXPECT_EQ(a_.candidates[0].candidate.type, CandidateType::Relayed);
    EXPECT_EQ(a_.candidates[0].url, server_->url());
  }
  ASSERT_TRUE(a_.wait([&] { return a_.connected(); })) << to_string(a_.driver->state());
  ASSERT_TRUE(b_.wait([&] { return b_.connected(); }));
  EXPECT_TRUE(a_.rejected.empty() && b_.rejected.empty());

  ASSERT_TRUE(a_.driver->send(as_bytes("via the relay")));
  ASSERT_TRUE(b_.driver->send(as_bytes("and back")));
  ASSERT_TRUE(b_.wait([&] { return !b_.data.empty(); }));
  ASSERT_TRUE(a_.wait([&] { return !a_.data.empty(); }));
  EXPECT_EQ(b_.data[0], "via the relay");
  EXPECT_EQ(a_.data[0], "and back");

  const Stats s = a_.driver->stats();
  ASSERT_NE(s.selected_pair(), nullptr);
  // A pair names its candidates by id only; the details come from a lookup in the same stats
  // snapshot.
  const CandidateStats* local = s.candidate(s.selected_pair()->local_id);
  EXPECT_EQ(local->type, CandidateType::Relayed);
  EXPECT_EQ(local->url, server_->url());
  EXPECT_EQ(local->protocol, "udp");
  const Stats sb = b_.driver->stats();
  // b has no relay of its own and sees the relayed address as its remote candidate.
  EXPECT_EQ(sb.candidate(sb.selected_pair()->remote_id)->type, CandidateType::Relayed);
}

}  // namespace
}  // namespace qs::ice
