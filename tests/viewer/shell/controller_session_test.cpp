// The shell's settings reaching a real session controller's queues.
#include "viewer/shell/controller_session.h"

#include <gtest/gtest.h>

#include "viewer/shell/connection_access.h"


namespace qs::viewer::shell {
namespace {

// Checks session and connection handles by the state they leave behind, with no network peer. The
// first test holds both ends of the control queue: the handle sends, then the test receives and
// checks content and order. The second makes connections on an io_context that it never runs, so
// what it expects must be done by the calls themselves, not by work posted for later.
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
  // The support flag is read on each call, so the same handle changes its answer without being
  // rebuilt.
  shared.controller.quality->host_mute_supported.store(true);
  EXPECT_TRUE(handle.host_can_mute());
  handle.set_host_mute(false);
  EXPECT_FALSE(shared.controller.quality->mute_host.load());
  // set_host_mute above only stores the flag. The HostMute message comes from this call, which is
  // why the queue below holds one of them, directly followed by the codec message.
  EXPECT_TRUE(handle.send_control(protocol::ControlMessage{protocol::control::HostMute{false}}));
  handle.set_video_codec(true);
  auto& queue = shared.queues.control_queue;
  EXPECT_EQ(queue.try_recv(), protocol::ControlMessage{protocol::control::HostMute{false}});
  // The argument true asks for H.264: it queues "h264" and sets prefer_h264.
  EXPECT_EQ(queue.try_recv(), protocol::ControlMessage{protocol::control::VideoCodec{"h264"}});
  EXPECT_TRUE(shared.controller.quality->prefer_h264.load());
}

// The window's connection as the shell sees it: the grant's platform and
// relays, the stored wishes, no session before one started, and close.
TEST(ConnectionAccess, AnswersFromTheWindowsConnection) {
  asio::io_context ctx;
  Grant grant;
  grant.device = "pc-1";
  grant.platform = HostPlatform::linux;
  grant.ice_servers.push_back(IceServer{{"turn:127.0.0.1:3478"}, "user", "secret"});
  ConnectionAccess with(Connection::create(ctx.get_executor(), grant));
  EXPECT_EQ(with.host_platform(), "linux");
  EXPECT_TRUE(with.relay());
  EXPECT_EQ(with.controller(), nullptr);
  Preferences wished;
  wished.fps = 30;
  wished.mute_host = false;
  with.store_preferences(wished);
  EXPECT_EQ(with.connection().preferences().fps, 30u);
  with.set_prefer_h264(true);
  with.set_host_mute(false);
  EXPECT_TRUE(with.connection().prefer_h264());
  EXPECT_FALSE(with.connection().mute_host());
  with.input(protocol::InputMessage{protocol::input::KeyDown{"KeyA", "a"}});  // no session: dropped
  with.close();
  EXPECT_TRUE(with.connection().closed());

  grant.platform.reset();
  grant.ice_servers.clear();
  ConnectionAccess without(Connection::create(ctx.get_executor(), grant));
  EXPECT_EQ(without.host_platform(), std::nullopt);
  EXPECT_FALSE(without.relay());
  // No grant at all gives the same answers as a grant without platform and relays.
  ConnectionAccess no_computer(Connection::create(ctx.get_executor(), std::nullopt));
  EXPECT_EQ(no_computer.host_platform(), std::nullopt);
  EXPECT_FALSE(no_computer.relay());
}

}  // namespace
}  // namespace qs::viewer::shell
