// Two peer connections that may use relayed candidates only, through a
// coturn started by the test on 127.0.0.1: they connect through the relay,
// and the statistics name the selected local candidate as a relayed one
// with the TURN URL it came through (what a session's path report labels).
#include <gtest/gtest.h>

#include "tests/support/coturn.h"
#include "tests/transport/peer/peers.h"

namespace qs::peer {
namespace {

using testing::Peer;

class PeerThroughCoturn : public test::CoturnSuite {};

TEST_F(PeerThroughCoturn, RelayOnlyPathIsLabelledWithItsServer) {
  Runtime rt(2);
  Configuration relayed = testing::loopback_config();
  relayed.relay_only = true;
  relayed.ice_servers = {{{server_->url()}, "alice", "secret"}};
  Peer viewer(rt, testing::viewer_media(), {}, std::move(relayed));
  Peer host(rt, testing::host_media(), {}, testing::loopback_config());
  ASSERT_TRUE(viewer.pc && host.pc);
  ASSERT_TRUE(rt.block_on(viewer.pc->create_data_channel({"control", "", {}, std::nullopt})));
  testing::negotiate(rt, viewer, host);
  ASSERT_TRUE(viewer.wait_state(PeerConnectionState::Connected, std::chrono::seconds(15))) << viewer.states_text();
  ASSERT_TRUE(host.wait_state(PeerConnectionState::Connected)) << host.states_text();

  auto report = rt.block_on(viewer.pc->get_stats());
  const auto* pair = report.selected_pair();
  ASSERT_TRUE(pair);
  const auto* local = report.candidate(pair->local_candidate_id);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->candidate_type, "relay");
  EXPECT_EQ(local->url, server_->url());
  EXPECT_EQ(local->relay_protocol, "udp");
  auto host_report = rt.block_on(host.pc->get_stats());
  ASSERT_TRUE(host_report.selected_pair());
  const auto* remote = host_report.candidate(host_report.selected_pair()->remote_candidate_id);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->candidate_type, "relay");
}

}  // namespace
}  // namespace qs::peer
