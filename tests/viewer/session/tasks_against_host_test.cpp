// The control and input tasks against `quillstone-host run` (a real agent
// process with the loopback stand-ins, its session on our own peer
// connection offering as the viewer does, its input thread injecting into
// an Xvfb of the test's own, its sound on a PulseAudio daemon of the
// test's own): the host's stream-config makes the task ask for mute and the
// daemon's default sink goes mute, monitors fill the shared state, ping and
// pong give a round trip, an input probe answered by input-ack gives
// InputTiming, and pointer motion lands where it was sent. The video task assembles the host's frames from a keyframe
// on, and the window's wish for a keyframe brings one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <iostream>

#include "platform/linux/xtest_injector.h"
#include "tests/host/agent/host_process.h"
#include "tests/support/pulse.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/session/task_support.h"
#include "viewer/session/control_task.h"
#include "viewer/session/input_task.h"
#include "viewer/session/media_tasks.h"

namespace qs::process_test {
namespace {

using viewer::kUnknownCell;
using viewer::Options;
using viewer::QualityShared;
using viewer::SharedU32;
using viewer::session::testing::RecordingSink;

class SessionTasksAgainstHost : public AgentProcessTest {};

// The size of the test's X screen, in pixels.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// What the session's tasks share, as session start would make it for a
// viewer that asks for 360 lines at 30 frames a second.
struct Shared {
  Options options;
  std::shared_ptr<QualityShared> quality = std::make_shared<QualityShared>(options, 30, 360);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  SharedU32 rtt = std::make_shared<std::atomic<std::uint32_t>>(0);
  SharedU32 age = std::make_shared<std::atomic<std::uint32_t>>(kUnknownCell);
  UnboundedSender<protocol::ControlMessage> control_tx;

  // The control task on the viewer's `control` channel.
  TaskHandle spawn_control(Runtime& rt, RealViewer& a) {
    auto [tx, rx] = unbounded_channel<protocol::ControlMessage>();
    control_tx = std::move(tx);
    viewer::session::ControlTaskInputs c;
    c.channel = a.channel("control");
    c.queue = std::move(rx);
    c.sink = sink;
    c.rtt_tenths = rtt;
    c.host_frame_age_tenths = age;
    c.quality = quality;
    c.options = options;
    return TaskHandle::spawn(rt.executor(), viewer::session::control_task(std::move(c)));
  }
};

TEST_F(SessionTasksAgainstHost, ControlAndInputTasksAreServed) {
  test::Xvfb xvfb{fmt::format("{}x{}x24", kScreenWidth, kScreenHeight)};
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  test::PulseServer pulse;
  Env env{{"DISPLAY", xvfb.display()}};
  if (pulse.available()) env["PULSE_SERVER"] = pulse.server();
  const auto sink_muted = [&] {
    SpawnOptions o;
    o.argv = {"pactl", "--server=" + pulse.server(), "get-sink-mute", "qs_null"};
    auto r = run_capture(o, {}, std::chrono::seconds(5));
    return r && r->status.success() && r->out.find("yes") != std::string::npos;
  };
  if (pulse.available()) {
    ASSERT_FALSE(sink_muted());
  }
  auto& host = start(env);
  ASSERT_TRUE(wait_joined()) << host.output();
  Runtime rt(2);
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  RealViewer a(rt, viewer("viewer-tasks"));
  ASSERT_TRUE(a.connect(*ch)) << a.peer.states_text() << host.output();

  Shared shared;
  auto& quality = shared.quality;
  auto& sink = shared.sink;
  auto& rtt = shared.rtt;
  auto [input_tx, input_rx] = unbounded_channel<protocol::InputMessage>();
  auto [failures_tx, failures_rx] = unbounded_channel<std::string>();
  TaskHandle control = shared.spawn_control(rt, a);

  viewer::session::InputTaskInputs in;
  in.input = a.channel("input");
  in.motion = a.channel("motion-v1");
  in.queue = std::move(input_rx);
  in.sink = sink;
  in.quality = quality;
  in.failures = failures_tx;
  TaskHandle input = TaskHandle::spawn(rt.executor(), viewer::session::input_session_task(std::move(in)));

  // stream-config and monitors: the host's monitor chosen, its height known.
  ASSERT_TRUE(eventually([&] { return quality->source_height.load() != 0; })) << host.output();
  {
    std::lock_guard lock(quality->monitor_lock);
    ASSERT_FALSE(quality->monitors.empty());
    ASSERT_TRUE(quality->selection);
    EXPECT_EQ(quality->selection->monitor, quality->monitors.front().index);
    EXPECT_EQ(quality->source_height.load(), quality->monitors.front().height);
  }
  std::vector<std::string> tags;
  for (const auto& m : sink->control_messages()) tags.emplace_back(m.tag());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "stream-config"), tags.end());

  // The user wants the host muted and the host can mute: its sink goes mute.
  EXPECT_TRUE(quality->host_mute_supported.load());
  if (pulse.available()) {
    EXPECT_TRUE(eventually(sink_muted)) << host.output();
  } else {
    std::cerr << "no PulseAudio daemon here (" << pulse.why_not() << "): mute not checked\n";
  }

  // A ping a second, answered: the round trip.
  EXPECT_TRUE(eventually([&] { return rtt->load() != 0; })) << host.output();

  // The host asks for input telemetry: a probe answered gives the figures.
  EXPECT_TRUE(quality->input_telemetry.load());
  EXPECT_TRUE(eventually([&] {
    for (const auto& t : sink->timings())
      if (t) return true;
    return false;
  })) << host.output();
  // Input goes through without ending the task.
  input_tx.send(protocol::input::MouseMove{0.5, 0.5});
  input_tx.send(protocol::input::MouseDown{0, 0.5, 0.5});
  input_tx.send(protocol::input::MouseUp{0, 0.5, 0.5});
  EXPECT_FALSE(failures_rx.try_recv());

  // Pointer motion lands where it was sent on the screen the host injects
  // into (the test's Xvfb).
  auto x = platform::linux_x11::XTestInjector::open(xvfb.display());
  ASSERT_TRUE(x) << x.error().to_string();
  const platform::PointerLocation want{0.25 * kScreenWidth, 0.75 * kScreenHeight};
  input_tx.send(protocol::input::MouseMove{0.25, 0.75});
  std::optional<platform::PointerLocation> at;
  EXPECT_TRUE(eventually([&] {
    auto now = (*x)->pointer_location();
    if (now) at = *now;
    return at && std::abs(at->x - want.x) <= 1 && std::abs(at->y - want.y) <= 1;
  })) << (at ? fmt::format("pointer at ({}, {})", at->x, at->y) : std::string("no pointer"))
     << fmt::format(", wanted ({}, {})", want.x, want.y) << host.output();
  EXPECT_FALSE(failures_rx.try_recv());

  control.abort();
  input.abort();
}

// The viewer's video as the tests' peer reads it, handed to the video task:
// packets through a queue, keyframe requests through the connection.
class TeeTrack final : public viewer::session::MediaTrack {
 public:
  explicit TeeTrack(std::weak_ptr<peer::PeerConnection> pc) : pc_(std::move(pc)) {
    auto [tx, rx] = unbounded_channel<rtp::Packet>();
    in = std::move(tx);
    packets_ = std::move(rx);
  }
  Task<std::optional<rtp::Packet>> next_packet() override { return packets_.recv(); }
  Result<void> write_rtcp(rtp::rtcp::Compound packets) override {
    ++requests;
    auto pc = pc_.lock();
    if (!pc) return fail("gone");
    return pc->write_rtcp(std::move(packets));
  }
  UnboundedSender<rtp::Packet> in;
  std::atomic<int> requests{0};

 private:
  std::weak_ptr<peer::PeerConnection> pc_;
  Receiver<rtp::Packet> packets_;
};

TEST_F(SessionTasksAgainstHost, TheVideoTaskAssemblesFramesAndAKeyframeRequestBringsOne) {
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  Runtime rt(2);
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  RealViewer a(rt, viewer("viewer-video-task"));
  auto track = std::make_shared<TeeTrack>(a.peer.pc);
  a.peer.packet_sink = [track](const rtp::Packet& p) {
    if (p.header.payload_type == 102) track->in.send(p);
  };
  ASSERT_TRUE(a.connect(*ch, kEventuallyBound, small_hello(a.v))) << a.peer.states_text() << host.output();

  Shared shared;
  const Options& options = shared.options;
  auto& quality = shared.quality;
  auto& sink = shared.sink;
  auto& rtt = shared.rtt;
  auto& age = shared.age;
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  TaskHandle control = shared.spawn_control(rt, a);
  viewer::Adaptation::Links links{shared.control_tx, std::make_shared<std::atomic<std::uint64_t>>(0),
                                  std::make_shared<std::atomic<std::uint32_t>>(360),
                                  std::make_shared<std::atomic<std::uint32_t>>(2000), quality};
  viewer::Adaptation adaptation(options, 2000, links);
  TaskHandle video = TaskHandle::spawn(
      rt.executor(), viewer::session::video_task(track, sink, rtt, age, wanted, std::move(adaptation), real_clock()));

  const auto frames = [&] {
    std::lock_guard lock(sink->mu);
    return sink->frames.size();
  };
  const auto keyframes = [&] {
    std::lock_guard lock(sink->mu);
    std::size_t n = 0;
    for (const auto& f : sink->frames) n += f.key;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return frames() >= 10; })) << host.output();
  {
    std::lock_guard lock(sink->mu);
    EXPECT_TRUE(sink->frames.front().key);
  }
  EXPECT_TRUE(eventually([&] { return !sink->stats().empty(); }));

  // The window's wish for a keyframe: a request goes out and one comes.
  const std::size_t keys_before = keyframes();
  const int requests_before = track->requests.load();
  wanted->store(true);
  EXPECT_TRUE(eventually([&] { return track->requests.load() > requests_before; }));
  EXPECT_TRUE(eventually([&] { return keyframes() > keys_before; })) << host.output();

  video.abort();
  control.abort();
}

}  // namespace
}  // namespace qs::process_test
