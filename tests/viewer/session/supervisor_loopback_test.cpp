// The supervisor driving one of our peer connections against another on
// real loopback sockets, through `ConnectionPeer` and the session's
// `Handler`: the host's end of the signalling answers the offer and trickles
// its candidates, the viewer's candidates reach it, and the session reports
// the answer, the connection and a direct loopback path, then ends on a
// close request with a `bye` to the host.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/task_handle.h"
#include "tests/support/log_capture.h"
#include "tests/transport/peer/peers.h"
#include "tests/viewer/session/supervisor_support.h"
#include "viewer/session/supervisor.h"

namespace qs::viewer::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Two peer connections run on the runtime while the test body, on its own thread, plays the host's
// signalling end. After the offer is made, the supervisor runs as a task, and the body polls every
// 10 ms, moving messages between `host_end` and `host.pc` until the sink shows both `Connected`
// and `Path`. It then overfills the ICE agent with candidates, sends the close request and looks
// for the goodbye. The polling loops stop at a wall-clock deadline, so a stalled session shows up
// as a failed assertion and not as a hang.
TEST(SupervisorLoopback, AnswersConnectsReportsThePathAndEnds) {
  (void)test::log_lines();
  Runtime rt(2);
  peer::testing::Peer host(rt, peer::testing::host_media(), peer::testing::standard_chain(),
                           peer::testing::loopback_config());
  ASSERT_TRUE(host.pc);
  ASSERT_TRUE(rt.block_on(host.pc->add_track(peer::testing::video_track(0x5EED))));

  auto [pc_tx, pc_rx] = unbounded_channel<PcEvent>();
  auto made = rt.block_on(peer::PeerConnection::create(rt.context(), real_clock(), peer::testing::loopback_config(),
                                                       peer::testing::viewer_media(), peer::testing::standard_chain(),
                                                       std::make_shared<Handler>(pc_tx)));
  // The handler keeps its own sender. One left here would hold the event channel open after the
  // handler is gone, and the supervisor would not see the events end.
  pc_tx.reset();
  ASSERT_TRUE(made) << made.error().to_string();
  std::shared_ptr<peer::PeerConnection> viewer = *made;
  // The transceiver has to exist before the offer is created, or the offer has no video section
  // for the host's track.
  ASSERT_TRUE(rt.block_on(viewer->add_transceiver(peer::MediaKind::Video)));
  auto offer = rt.block_on(viewer->create_offer());
  ASSERT_TRUE(offer) << offer.error().to_string();
  // Events raised from here on wait in the unbounded `pc_rx` until the supervisor starts reading.
  ASSERT_TRUE(rt.block_on(viewer->set_local_description(*offer)));

  Trace trace;
  auto sink = std::make_shared<TracingSink>(trace);
  auto [signaling, host_end] = signaling_pair(true);
  // Both senders must stay alive for the whole test: the supervisor takes a dropped close sender
  // as a close request and a dropped failure sender as input having stopped.
  auto [close_tx, close_rx] = unbounded_channel<std::monostate>();
  auto [fail_tx, fail_rx] = unbounded_channel<std::string>();
  SupervisorInputs in;
  in.session_id = "S1";
  in.hello = protocol::signal::Hello{"viewer", "S1", {}};
  in.offer = protocol::signal::Offer{"viewer", "S1", offer->sdp};
  in.first_sent = real_clock().now();
  // These go out before `signaling` is moved away. The copies in `in` serve the supervisor's
  // re-sends.
  signaling.outgoing.send(in.hello);
  signaling.outgoing.send(in.offer);
  in.signaling = std::move(signaling);
  in.peer = std::make_shared<ConnectionPeer>(viewer);
  in.pc_events = std::move(pc_rx);
  in.sink = sink;
  in.close_signal = std::move(close_rx);
  in.input_failures = std::move(fail_rx);
  in.relay_labels = std::make_shared<const std::vector<RelayLabel>>();
  TaskHandle task = TaskHandle::spawn(rt.executor(), supervise(std::move(in)));

  // The host's side: answer the first offer, add the viewer's candidates,
  // trickle its own.
  bool answered = false;
  // Counts the candidates already forwarded, so a later poll sends only those gathered since.
  std::size_t host_sent = 0;
  std::vector<std::string> from_viewer;
  auto has = [&](const std::string& name) {
    const auto names = sink->names();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (!(has("Connected") && has("Path")) && std::chrono::steady_clock::now() < give_up) {
    while (auto m = host_end.from_viewer.try_recv()) {
      from_viewer.push_back(kind_of(*m));
      // An unanswered offer is sent again, so a copy may arrive; `answered` keeps the host from
      // negotiating twice.
      if (auto* o = std::get_if<protocol::signal::Offer>(&*m); o && !answered) {
        answered = true;
        ASSERT_TRUE(rt.block_on(host.pc->set_remote_description({peer::SdpType::Offer, o->sdp})));
        auto answer = rt.block_on(host.pc->create_answer());
        ASSERT_TRUE(answer) << answer.error().to_string();
        // The host applies its answer before sending it, so its transport is set up when the
        // viewer's checks begin.
        ASSERT_TRUE(rt.block_on(host.pc->set_local_description(*answer)));
        host_end.to_viewer.send(protocol::signal::Answer{"host", "S1", answer->sdp});
      }
      // The channel keeps its order and the offer was sent first, so the host has its remote
      // description by the time a candidate is added.
      if (auto* c = std::get_if<protocol::signal::Ice>(&*m)) {
        ASSERT_TRUE(rt.block_on(host.pc->add_ice_candidate(to_peer(c->candidate))));
      }
    }
    std::vector<peer::IceCandidateInit> gathered;
    {
      // The host's list is filled from the runtime, so it is copied under its lock and sent after
      // the lock is released.
      std::lock_guard l(host.mu);
      gathered = host.candidates;
    }
    for (; host_sent < gathered.size(); ++host_sent)
      host_end.to_viewer.send(protocol::signal::Ice{"host", "S1", to_signal(gathered[host_sent])});
    std::this_thread::sleep_for(10ms);  // real network pacing, not a timer wait
  }
  ASSERT_TRUE(has("Connected")) << ::testing::PrintToString(sink->names());
  ASSERT_TRUE(has("Path"));
  EXPECT_TRUE(std::find(from_viewer.begin(), from_viewer.end(), "ice") != from_viewer.end());

  const auto statuses = sink->all();
  EXPECT_TRUE(std::holds_alternative<status::Answered>(statuses.at(0)));
  // Points into the local copy `statuses`; with several path reports the last one wins.
  const PathInfo* path = nullptr;
  for (const auto& s : statuses)
    if (const auto* p = std::get_if<status::Path>(&s)) path = &p->info;
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->relayed);
  EXPECT_EQ(path->local.kind, "host");
  EXPECT_EQ(path->local.address, "127.0.0.1");
  EXPECT_EQ(path->local.protocol, "udp");
  EXPECT_EQ(path->remote.address, "127.0.0.1");

  // After the answer the host's candidates go straight to the ICE agent,
  // which keeps 256 and leaves the rest out with a debug line.
  for (int i = 0; i < 300; ++i)
    host_end.to_viewer.send(protocol::signal::Ice{
        "host", "S1",
        protocol::IceCandidateInit{"candidate:" + std::to_string(100 + i) + " 1 udp 1 127.0.1." +
                                       std::to_string(i % 250 + 1) + " " + std::to_string(20000 + i) + " typ host",
                                   "0", 0, std::nullopt}});
  // The host's own candidates already take up room in the agent. With `host_sent` at 1, 301
  // candidates compete for 256 places and 45 are left out.
  const std::size_t left_out = 300 + host_sent - 256;
  const auto logged_by = std::chrono::steady_clock::now() + 10s;
  while (test::count_logged("remote candidates already") < left_out && std::chrono::steady_clock::now() < logged_by)
    std::this_thread::sleep_for(10ms);
  // The wait above stops at this count or beyond it, so the exact comparison also catches a
  // surplus line.
  EXPECT_EQ(test::count_logged("left out: 256 remote candidates already"), left_out);
  // Refusing candidates must not end the session.
  EXPECT_FALSE(sink->ended());

  close_tx.send(std::monostate{});
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!task.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(sink->ended(), "Closed");
  // The test's own `viewer` pointer keeps the connection readable after the session is over.
  EXPECT_EQ(viewer->connection_state(), peer::PeerConnectionState::Closed);
  // Candidates may still be queued ahead of the goodbye, so the whole channel is drained.
  bool bye = false;
  while (auto m = host_end.from_viewer.try_recv()) bye = bye || std::holds_alternative<protocol::signal::Bye>(*m);
  EXPECT_TRUE(bye);
}

}  // namespace
}  // namespace qs::viewer::session
