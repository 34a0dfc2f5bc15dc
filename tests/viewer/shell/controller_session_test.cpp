// The shell's settings reaching a real session controller's queues.
#include "viewer/shell/controller_session.h"

#include <gtest/gtest.h>


namespace qs::viewer::shell {
namespace {

class NullSink : public Sink {
 public:
  void frame(Frame) override {}
  void status(Status) override {}
};

TEST(ControllerSession, HostMuteAndCodecReachTheControlQueue) {
  Options options;
  options.hevc = true;
  auto shared = session::make_shared_state(options, {.height = 720, .bitrate_kbps = 10000, .fps = 30},
                                           std::make_shared<NullSink>(), nullptr);
  ControllerSession handle(shared.controller);
  EXPECT_TRUE(handle.can_switch_codec());
  EXPECT_FALSE(handle.host_can_mute());
  shared.controller.quality->host_mute_supported.store(true);
  EXPECT_TRUE(handle.host_can_mute());
  handle.set_host_mute(false);
  EXPECT_FALSE(shared.controller.quality->mute_host.load());
  EXPECT_TRUE(handle.send_control(protocol::ControlMessage{protocol::control::HostMute{false}}));
  handle.set_video_codec(true);
  auto& queue = shared.queues.control_queue;
  EXPECT_EQ(queue.try_recv(), protocol::ControlMessage{protocol::control::HostMute{false}});
  EXPECT_EQ(queue.try_recv(), protocol::ControlMessage{protocol::control::VideoCodec{"h264"}});
  EXPECT_TRUE(shared.controller.quality->prefer_h264.load());
}

}  // namespace
}  // namespace qs::viewer::shell
