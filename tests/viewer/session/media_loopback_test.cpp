// The video task's keyframe request on two of our peer connections over
// real loopback sockets: the viewer's track as a `PeerTrack` writes a
// Picture Loss Indication that the host's connection counts for its video.
#include <gtest/gtest.h>

#include "tests/transport/peer/peers.h"
#include "transport/rtp/payload.h"
#include "viewer/session/media_tasks.h"

namespace qs::viewer::session {
namespace {

using namespace std::chrono_literals;
using peer::testing::Peer;

constexpr std::uint32_t kVideoSsrc = 0x51C0FFEE;

TEST(MediaLoopback, APeerTrackKeyframeRequestReachesTheHost) {
  Runtime rt(2);
  Peer host(rt, peer::testing::host_media(), peer::testing::standard_chain(), peer::testing::loopback_config());
  Peer viewer(rt, peer::testing::viewer_media(), peer::testing::standard_chain(), peer::testing::loopback_config());
  ASSERT_TRUE(rt.block_on(viewer.pc->add_transceiver(peer::MediaKind::Video)));
  auto video = rt.block_on(host.pc->add_track(peer::testing::video_track(kVideoSsrc)));
  ASSERT_TRUE(video) << video.error().to_string();
  peer::testing::negotiate(rt, viewer, host);
  ASSERT_TRUE(viewer.wait_state(peer::PeerConnectionState::Connected)) << viewer.states_text();
  ASSERT_TRUE(host.wait_state(peer::PeerConnectionState::Connected)) << host.states_text();

  // A frame makes the viewer's track known.
  rtp::Packetizer packetizer({1148, 102, kVideoSsrc, 90000, 1000}, std::make_unique<rtp::H264Payloader>(),
                             rtp::Sequencer(100));
  const auto tracked = [&] {
    std::lock_guard l(viewer.mu);
    return !viewer.tracks.empty();
  };
  for (int i = 0; i < 100 && !tracked(); ++i) {
    Bytes unit{0, 0, 0, 1, 0x41, 1, 2, 3};
    auto packets = packetizer.packetize(unit, 3000);
    ASSERT_TRUE(packets);
    for (auto& p : *packets) ASSERT_TRUE((*video)->write_rtp(std::move(p)));
    std::this_thread::sleep_for(20ms);  // real network pacing, not a timer wait
  }
  ASSERT_TRUE(tracked());
  std::shared_ptr<peer::TrackRemote> remote;
  {
    std::lock_guard l(viewer.mu);
    remote = viewer.tracks[0];
  }

  PeerTrack track(remote, viewer.pc);
  rtp::rtcp::Compound pli{rtp::rtcp::Packet(rtp::rtcp::PictureLossIndication{0, remote->ssrc()})};
  ASSERT_TRUE(track.write_rtcp(pli));
  EXPECT_TRUE(host.wait_for_stats(rt, [](const peer::StatsReport& r) {
    const auto* out = r.outbound(kVideoSsrc);
    return out && out->pli_count >= 1;
  }));

  // Without its connection the request fails instead of going nowhere.
  PeerTrack orphan(remote, std::weak_ptr<peer::PeerConnection>());
  EXPECT_FALSE(orphan.write_rtcp(pli));
}

}  // namespace
}  // namespace qs::viewer::session
