// Our agent (through the Asio driver) against libnice on loopback, in both
// roles and with libnice nominating regularly or aggressively.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "tests/transport/ice/driver_side.h"
#include "tests/transport/ice/nice_peer.h"
#include "transport/ice/driver.h"

namespace qs::ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DriverSide;
using testing::NicePeer;

// One row of the role table. The controlling agent does the nominating in ICE, so
// nice_regular_nomination matters in the rows where ours_controlling is false.
struct Case {
  const char* name;
  bool ours_controlling;
  bool nice_regular_nomination;
};

class LibniceInterop : public ::testing::TestWithParam<Case> {
 protected:
  // Destroys the driver while the rest of ours_ and the io_context it was built on still exist.
  ~LibniceInterop() override {
    ours_.driver.reset();
  }

  // Declaration order matters: io_ binds to a member of io_thread_, and ours_ comes last so that
  // it is destroyed first.
  testing::IoThread io_thread_;
  boost::asio::io_context& io_ = io_thread_.io;
  DriverSide ours_;
};

TEST_P(LibniceInterop, ConnectsAndCarriesDataBothWays) {
  // The peer gets the opposite role, so exactly one side is controlling and no role conflict has
  // to be settled.
  NicePeer nice(!GetParam().ours_controlling, GetParam().nice_regular_nomination);
  ASSERT_TRUE(nice.gather(5000ms));

  AgentConfig cfg;
  cfg.controlling = GetParam().ours_controlling;
  cfg.bind_list = {transport::SocketAddr(transport::IpAddr::v4_loopback(), 0)};
  ours_.driver = std::make_unique<IceDriver>(io_, cfg, SocketHook{}, ours_.callbacks());
  ASSERT_TRUE(ours_.driver->set_remote_credentials({nice.ufrag(), nice.pwd()}));
  const auto nice_lines = nice.candidate_lines();
  ASSERT_FALSE(nice_lines.empty());
  for (const auto& l : nice_lines) ASSERT_TRUE(ours_.driver->add_remote_candidate(l)) << l;
  ASSERT_TRUE(ours_.driver->start());
  ASSERT_TRUE(ours_.wait([&] { return ours_.gathered; }));
  const Credentials creds = ours_.driver->local_credentials();
  // The peer takes our candidates in a single call, which is why gathering has to be over first.
  ASSERT_TRUE(nice.set_remote(creds.ufrag, creds.pwd, ours_.lines()));

  ASSERT_TRUE(ours_.wait([&] { return ours_.connected(); })) << to_string(ours_.driver->state());
  // Each side reaches its connected state by itself, so both are awaited before data flows.
  ASSERT_TRUE(nice.wait_ready(10000ms));
  EXPECT_EQ(ours_.driver->controlling(), GetParam().ours_controlling);

  ASSERT_TRUE(ours_.driver->send(as_bytes("to libnice")));
  EXPECT_TRUE(nice.wait_received("to libnice", 5000ms));
  ASSERT_TRUE(nice.send("to quillstone"));
  EXPECT_TRUE(ours_.wait([&] { return !ours_.data.empty() && ours_.data.back() == "to quillstone"; }));
  const Stats s = ours_.driver->stats();
  ASSERT_NE(s.selected_pair(), nullptr);
  EXPECT_EQ(s.candidate(s.selected_pair()->remote_id)->address, "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Roles, LibniceInterop,
    ::testing::Values(Case{"ours_controlling", true, true},
                      Case{"ours_controlled_regular", false, true},
                      Case{"ours_controlled_aggressive", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::ice
