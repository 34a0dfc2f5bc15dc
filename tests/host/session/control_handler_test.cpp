// The control channel handler over a real data channel (two connections on
// an in-memory link, virtual clock): what it sends when the channel opens,
// every control kind with its reply and its effect on the session (a
// table), the away timer through the handler, and what the close puts back.
// The neighbours are recording hooks; the input thread's queue is read by
// the test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "host/audio/mute.h"
#include "host/session/channel_tasks.h"
#include "host/session/control.h"
#include "tests/host/session/channels_support.h"
#include "tests/support/case_name.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"

namespace qs::host::session {
namespace {

// Controller support as the controller socket's own reader takes the
// variable: a descriptor number after "fd:"; the socket is not touched.
TEST(PadSupport, ReadsTheVariableAsTheControllerSocketDoes) {
  EnvGuard env;
  env.unset("QUILLSTONE_PADS");
  EXPECT_FALSE(pad_support_job());
  // The number must fit a signed 32-bit int: 2147483647 passes, one more does not. A plus sign is
  // accepted, while a negative number, an empty one or a missing "fd:" prefix means no support.
  for (const auto& [value, supported] : std::vector<std::pair<std::string, bool>>{
           {"fd:3", true}, {"fd:+7", true}, {"fd:2147483647", true}, {"fd:987654", true}, {"fd:-1", false},
           {"fd:", false}, {"fd:x", false}, {"unavailable:os", false}, {"3", false}, {"fd:2147483648", false}}) {
    env.set("QUILLSTONE_PADS", value);
    EXPECT_EQ(pad_support_job(), supported) << value;
  }
}

using namespace std::chrono_literals;
using datachannel::DataChannel;
using datachannel::Message;
using datachannel::testing::AsyncPair;
using testing::FakeInputThread;

// What the hooks saw and answer (touched from blocking-pool threads).
struct Neighbours {
  // Guards the fields below, which the hooks touch on other threads while the test reads or sets
  // them.
  std::mutex mu;
  std::vector<std::string> calls;
  // The answer to a layout request unless a case replaces it. Its 1280x720 comes back to the
  // viewer in the display-layout-result message.
  Result<LayoutOutcome> layout = LayoutOutcome{std::pair{1280u, 720u}, true};
  std::optional<std::uint32_t> virtual_id;
  std::optional<std::uint32_t> filter_seen;
  bool mute_owner_open = false;
  // Takes the mutex itself, and std::mutex is not recursive, so a caller that already holds `mu`
  // would deadlock. The hooks therefore call it before they take their own lock.
  void note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

// The session display as the neighbours answer it.
class RecordingDisplay final : public DisplayState {
 public:
  explicit RecordingDisplay(std::shared_ptr<Neighbours> n) : n_(std::move(n)) {}
  void restore() override { n_->note("restore"); }
  Result<LayoutOutcome> apply_layout(const LayoutRequest& r) override {
    // The request is flattened into one string, so a case can compare mode, display index, size
    // and height limit in a single check.
    n_->note(fmt::format("layout {} {} {}x{} max {}", r.mode == protocol::DisplayLayoutMode::Match ? "match" : "restore",
                         r.display_index, r.width, r.height, r.max_height));
    std::lock_guard lock(n_->mu);
    return n_->layout;
  }
  void choose_display(std::uint32_t index) override { n_->note(fmt::format("choose {}", index)); }
  // Fails each time, with a cause inside the error. The close test uses that to see that a failed
  // undo is logged with its cause and does not stop the rest of the cleanup.
  Result<void> undo_layout_match() override {
    n_->note("undo");
    return fail(Error("the mode could not be set", Error("display gone")));
  }
  // The handler passes this id on as the filter of the monitor list, where the hook stores it in
  // `filter_seen`.
  std::optional<std::uint32_t> virtual_id() override {
    std::lock_guard lock(n_->mu);
    return n_->virtual_id;
  }

 private:
  std::shared_ptr<Neighbours> n_;
};

SessionHooks recording_hooks(const std::shared_ptr<Neighbours>& n) {
  SessionHooks h = default_hooks();
  h.monitor_list = [n](std::optional<std::uint32_t> filter) {
    {
      std::lock_guard lock(n->mu);
      n->filter_seen = filter;
    }
    return testing::one_monitor();
  };
  // With a 1000x1000 display the pointer hook's position (500, 250) becomes 0.5 and 0.25, the
  // reply the pointer-follow case expects.
  h.list_displays = []() -> Result<std::vector<capture::DisplayEntry>> {
    capture::DisplayEntry d;
    d.width = 1000;
    d.height = 1000;
    d.primary = true;
    return std::vector<capture::DisplayEntry>{d};
  };
  h.pointer_location_job = [] { return std::optional<platform::PointerLocation>(platform::PointerLocation{500, 250}); };
  h.pad_support_job = [] { return true; };
  h.host_mute = [n](const std::shared_ptr<audio::MuteOwner>& owner, bool on) {
    n->note(fmt::format("mute {}", on));
    std::lock_guard lock(n->mu);
    // Looked at during the call, as the owner may be closed by the time the test checks. A null
    // owner counts as not open, and each call overwrites the previous result.
    n->mute_owner_open = owner && owner->is_open();
  };
  return h;
}

// Exact text, so the order of the keys matters as well. The bitrate is the limit set in SetUp, and
// "controllers" goes with the pad support hook, which answers true.
const std::string kStreamConfig =
    R"({"type":"stream-config","maxBitrateKbps":8000,"adaptiveBitrate":true,"localCursor":false,)"
    R"("inputTelemetry":true,"motionTransport":1,"adaptiveResolution":true,"displayResize":true,)"
    R"("videoTransport":1,"allDisplays":false,"controllers":true,"hostMute":true})";
// The JSON form of testing::one_monitor(); a change to that helper has to be repeated here.
const std::string kMonitors =
    R"({"type":"monitors","list":[{"index":0,"name":"Display 1","width":1920,"height":1080,"x":0,"y":0,)"
    R"("scale":1,"primary":true}]})";

class ControlTask : public ::testing::Test {
 public:
  void SetUp() override {
    test::log_lines();
    shared.session_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The caps are lower than the ceilings set below (60 against 120 fps, 1440 against 2160
    // lines), so for rate and height it is the caps that decide in the quality cases.
    shared.caps.max_fps = 60;
    shared.caps.max_height = 1440;
    shared.limits.fps_ceiling = 120;
    shared.limits.height_ceiling = 2160;
    shared.limits.bitrate_kbps = 8000;
    shared.input = *thread.handle;
    // There is room for more than one id, so a session that was ended twice would leave a second
    // entry for the test to find.
    auto [tx, rx] = channel<std::string>(4);
    shared.session_end = std::move(tx);
    ends.emplace(std::move(rx));
    // Known starting values: a quality message asking for 60 fps then changes nothing, and a
    // keyframe request seen later comes from the case itself.
    shared.media->fps_target = 60;
    shared.media->keyframe_wanted->store(false);
    shared.display = std::make_shared<RecordingDisplay>(neighbours);
  }

  // Opens the viewer's control channel and starts the handler; consumes
  // stream-config and monitors.
  void start(bool synthetic = false) {
    std::tie(viewer, host) = testing::open_channel(p, "control");
    ASSERT_TRUE(viewer && host);
    // The handler gets the test's virtual clock, so its timers move only when the test advances
    // time.
    ControlChannelContext cx{shared, recording_hooks(neighbours), &p.clock, synthetic};
    task = TaskHandle::spawn(p.ctx.get_executor(), control_channel_task(host, cx));
    // The wait covers both opening messages. What the opening left in the input queue, the call
    // list and the two flags is then thrown away, so a case sees only the effects of its own
    // messages.
    opening = received(300ms, 1ms, 2);  // stream-config and monitors
    (void)thread.drain();
    neighbours->calls.clear();
    (void)shared.media->restart_capture->take();
    (void)shared.media->quality_changed->take();
  }

  void send(const std::string& text) { ASSERT_TRUE(p.run(viewer->send(Message::text(text)))); }
  // Also serves to let virtual time pass: calls that ignore the result give the handler time to
  // act on the message sent just before.
  std::vector<std::string> received(Duration window, Duration step = 1ms, std::size_t expect = 0) {
    return testing::received(p, viewer, window, step, expect);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(neighbours->mu);
    return neighbours->calls;
  }
  // Input-thread commands by name.
  std::vector<std::string> commands() {
    // Draining empties the queue, so a second call returns only newer commands. Any command but
    // ReleaseAndRefresh becomes "other" and makes a comparison with "reset" fail.
    std::vector<std::string> out;
    for (const auto& c : thread.drain()) {
      if (std::holds_alternative<input::command::ReleaseAndRefresh>(c)) out.push_back("reset");
      else out.push_back("other");
    }
    return out;
  }
  bool logged(const std::string& text) {
    for (const auto& l : test::log_lines().lines())
      if (l.find(text) != std::string::npos && l.find(shared.session_id) != std::string::npos) return true;
    return false;
  }
  // For lines that need not carry the session id; logged() would miss those.
  bool logged_anywhere(const std::string& text) { return test::logged(text); }

  AsyncPair p;
  FakeInputThread thread;
  SessionShared shared;
  std::optional<Receiver<std::string>> ends;
  std::shared_ptr<Neighbours> neighbours = std::make_shared<Neighbours>();
  std::shared_ptr<DataChannel> viewer;
  std::shared_ptr<DataChannel> host;
  // Declared after the link, the session state and the channels, and so destroyed before them.
  TaskHandle task;
  std::vector<std::string> opening;
};

TEST_F(ControlTask, OpenSendsStreamConfigThenMonitors) {
  // Has to be set before start(), because the handler asks for the monitor list as soon as the
  // channel opens.
  neighbours->virtual_id = 42;
  start();
  EXPECT_EQ(opening, (std::vector<std::string>{kStreamConfig, kMonitors}));
  EXPECT_EQ(neighbours->filter_seen, std::optional<std::uint32_t>(42));
}

TEST_F(ControlTask, ServedThroughTheEventTaskHooks) {
  std::tie(viewer, host) = testing::open_channel(p, "control");
  ASSERT_TRUE(viewer && host);
  // Goes through the table of channel tasks instead of calling the handler directly, and expects
  // the same two opening messages. The session state is handed over as a shared copy.
  auto tasks = channel_tasks(recording_hooks(neighbours), p.clock);
  task = TaskHandle::spawn(p.ctx.get_executor(), tasks.control(host, std::make_shared<SessionShared>(shared)));
  EXPECT_EQ(received(300ms, 1ms, 2), (std::vector<std::string>{kStreamConfig, kMonitors}));
}

TEST_F(ControlTask, SyntheticHostOffersNoResize) {
  start(true);
  // Stops the test if no message came, since the next line reads the first element.
  ASSERT_EQ(opening.size(), 2u);
  EXPECT_NE(opening[0].find(R"("displayResize":false)"), std::string::npos);
}

// ---- every kind, its reply and its effect ----

struct KindCase {
  const char* name;
  std::function<void(ControlTask&)> before;  // after the channel opened
  std::vector<std::string> send;
  // The complete list in order. An empty one means that nothing at all may arrive within the 300
  // ms window.
  std::vector<std::string> replies;
  std::function<void(ControlTask&)> check;
};
std::string describe(const KindCase& c) { return c.name; }
// GoogleTest prints a parameter through this function. Without it a failure would show the raw
// bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// ControlTask already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ControlKinds : public ControlTask, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ControlKinds, ReplyAndEffect) {
  const auto& c = GetParam();
  start();
  // Runs after start(), so what it sets up is not wiped by the clearing done there.
  c.before(*this);
  for (const auto& m : c.send) send(m);
  // The number of expected replies is passed along, so a slow machine gets extra real time to
  // produce them. With no replies expected, the window alone decides.
  EXPECT_EQ(received(300ms, 1ms, c.replies.size()), c.replies);
  c.check(*this);
}

auto none = [](ControlTask&) {};
MediaControls& media(ControlTask& t) { return *t.shared.media; }

INSTANTIATE_TEST_SUITE_P(
    Table, ControlKinds,
    ::testing::Values(
        KindCase{"ping is answered with the same sentAt",
                 none,
                 {R"({"type":"ping","sentAt":1700000000123.625})"},
                 {R"({"type":"pong","sentAt":1700000000123.625})"},
                 none},
        KindCase{"quality floors: fps 0 gives 1, 100 kbps gives 500, height 200 gives 360",
                 none,
                 {R"({"type":"quality","maxHeight":200,"maxFps":0,"maxBitrateKbps":100})"},
                 {},
                 [](ControlTask& t) {
                   // Values that are too low are raised to the floor, not refused: the message
                   // still takes effect.
                   EXPECT_EQ(media(t).fps_target, 1u);
                   EXPECT_EQ(media(t).bitrate_target_kbps, 500u);
                   EXPECT_EQ(media(t).height_target, 360u);
                   EXPECT_TRUE(media(t).quality_changed->take());
                   EXPECT_TRUE(media(t).restart_capture->take());  // sizing unknown
                   EXPECT_TRUE(t.logged("viewer changes the stream size"));
                   EXPECT_TRUE(t.logged(R"(reason="viewer request")"));
                 }},
        KindCase{"quality ceilings: the viewer's and the host's limits",
                 none,
                 {R"({"type":"quality","maxHeight":4000,"maxFps":240,"maxBitrateKbps":90000,"reason":"fast\nlink"})"},
                 {},
                 [](ControlTask& t) {
                   // Each request is cut to its limit: 240 fps to 60, 90000 kbps to 8000 and 4000
                   // lines to 1440.
                   EXPECT_EQ(media(t).fps_target, 60u);
                   EXPECT_EQ(media(t).bitrate_target_kbps, 8000u);
                   EXPECT_EQ(media(t).height_target, 1440u);
                   // In a raw string both backslashes are literal: the log holds two of them and
                   // an n in place of the line break the viewer sent.
                   EXPECT_TRUE(t.logged(R"(reason="fast\\nlink")"));  // escaped before logging
                 }},
        KindCase{"quality that changes neither rate nor height restarts nothing",
                 none,
                 {R"({"type":"quality","maxFps":60,"maxBitrateKbps":3000})"},
                 {},
                 [](ControlTask& t) {
                   // A new bitrate is reported through `quality_changed` alone; the running
                   // capture can go on as it is.
                   EXPECT_TRUE(media(t).quality_changed->take());
                   EXPECT_FALSE(media(t).restart_capture->take());
                   EXPECT_EQ(media(t).bitrate_target_kbps, 3000u);
                 }},
        KindCase{"quality below the running capture's rate and height keeps the capture",
                 [](ControlTask& t) {
                   // A capture at 60 fps and height 720 from a 2560x1440 source. The request for
                   // 720 lines gives the same size, and 30 fps is less than it already delivers,
                   // so it need not restart.
                   std::lock_guard lock(media(t).running_capture_lock);
                   media(t).running_capture = RunningCapture{60, 720, 2560, 1440, false, Sizing::to_height};
                 },
                 {R"({"type":"quality","maxHeight":720,"maxFps":30,"maxBitrateKbps":3000})"},
                 {},
                 [](ControlTask& t) {
                   EXPECT_EQ(media(t).fps_target, 30u);
                   EXPECT_FALSE(media(t).restart_capture->take());
                 }},
        KindCase{"quality whose height no longer fits restarts the capture",
                 [](ControlTask& t) {
                   // The same capture as in the case before, but 1080 lines now need a 1920x1080
                   // picture, which the running 720-line capture cannot give.
                   std::lock_guard lock(media(t).running_capture_lock);
                   media(t).running_capture = RunningCapture{60, 720, 2560, 1440, false, Sizing::to_height};
                 },
                 {R"({"type":"quality","maxHeight":1080,"maxFps":30,"maxBitrateKbps":3000})"},
                 {},
                 [](ControlTask& t) { EXPECT_TRUE(media(t).restart_capture->take()); }},
        KindCase{"video-codec H264 forces H.264 once; h265 clears it",
                 none,
                 {R"({"type":"video-codec","codec":"H264"})", R"({"type":"video-codec","codec":"h264"})"},
                 {},
                 [](ControlTask& t) {
                   EXPECT_TRUE(media(t).force_h264);
                   // take() also clears the flag, so both messages together leave one restart to
                   // pick up and the second call finds nothing. Upper and lower case name the same
                   // codec.
                   EXPECT_TRUE(media(t).restart_capture->take());
                   EXPECT_FALSE(media(t).restart_capture->take());
                   t.send(R"({"type":"video-codec","codec":"h265"})");
                   (void)t.received(100ms);
                   EXPECT_FALSE(media(t).force_h264);
                   EXPECT_TRUE(media(t).restart_capture->take());
                 }},
        KindCase{"video-transport datachannel without a video-v1 channel stays on RTP",
                 none,
                 {R"({"type":"video-transport","transport":"datachannel"})"},
                 {},
                 [](ControlTask& t) {
                   // With no channel in the slot the request is ignored as a whole: no switch and
                   // no keyframe.
                   EXPECT_FALSE(t.shared.video_slot->active);
                   EXPECT_FALSE(media(t).keyframe_wanted->load());
                 }},
        KindCase{"video-transport datachannel with video-v1 switches to shards, rtp back",
                 [](ControlTask& t) { t.shared.video_slot->channel = t.host; },
                 {R"({"type":"video-transport","transport":"datachannel"})"},
                 {},
                 [](ControlTask& t) {
                   EXPECT_TRUE(t.shared.video_slot->active);
                   // Reads the flag and clears it, so the check after the switch back to RTP sees
                   // a new request and not this one.
                   EXPECT_TRUE(media(t).keyframe_wanted->exchange(false));
                   EXPECT_TRUE(t.logged(R"(video transport session)") || t.logged(R"(transport="datachannel")"));
                   t.send(R"({"type":"video-transport","transport":"rtp"})");
                   (void)t.received(100ms);
                   EXPECT_FALSE(t.shared.video_slot->active);
                   EXPECT_TRUE(media(t).keyframe_wanted->load());
                 }},
        KindCase{"video-keyframe asks for a keyframe",
                 none,
                 {R"({"type":"video-keyframe"})"},
                 {},
                 [](ControlTask& t) { EXPECT_TRUE(media(t).keyframe_wanted->load()); }},
        KindCase{"video-feedback sets the shard parity only while shards are in use",
                 none,
                 {R"({"type":"video-feedback","shardLoss":0.05})"},
                 {},
                 [](ControlTask& t) {
                   // The reported loss of 5% is ignored because shards are not in use, and the
                   // parity keeps its starting value.
                   EXPECT_EQ(t.shared.video_slot->parity_percent, 20);
                   t.shared.video_slot->active = true;
                   t.send(R"({"type":"video-feedback","shardLoss":0.05,"framesLost":3})");
                   (void)t.received(100ms);
                   // The same loss now counts: 5% gives a parity of 40, and the 50% reported next
                   // ends at the upper limit of 60.
                   EXPECT_EQ(t.shared.video_slot->parity_percent, 40);
                   t.send(R"({"type":"video-feedback","shardLoss":0.5})");
                   (void)t.received(100ms);
                   EXPECT_EQ(t.shared.video_slot->parity_percent, 60);
                 }},
        KindCase{"display-layout match: input reset, restart, monitors, then the size",
                 none,
                 {R"({"type":"display-layout","requestId":5,"mode":"match","width":1280,"height":720})"},
                 {kMonitors, R"({"type":"display-layout-result","requestId":5,"width":1280,"height":720,"error":null})"},
                 [](ControlTask& t) {
                   // The message names no display, so index 0 is used. The height limit passed
                   // along is the 1440 from SetUp.
                   EXPECT_EQ(t.calls(), std::vector<std::string>{"layout match 0 1280x720 max 1440"});
                   EXPECT_EQ(t.commands(), std::vector<std::string>{"reset"});
                   EXPECT_TRUE(media(t).restart_capture->take());
                 }},
        KindCase{"display-layout failure answers the error without size",
                 [](ControlTask& t) { t.neighbours->layout = fail(Error("No display mode fits", Error("cause"))); },
                 {R"({"type":"display-layout","requestId":6,"mode":"restore"})"},
                 {R"({"type":"display-layout-result","requestId":6,"width":null,"height":null,)"
                  R"("error":"No display mode fits"})"},
                 [](ControlTask& t) {
                   // After a failure input and capture are left alone. The reply holds only the
                   // outer error text, without its cause.
                   EXPECT_TRUE(t.commands().empty());
                   EXPECT_FALSE(media(t).restart_capture->take());
                 }},
        KindCase{"monitor chooses the display and restarts the capture",
                 none,
                 {R"({"type":"monitor","index":1})"},
                 {},
                 [](ControlTask& t) {
                   // The choice goes to the display state and to `selected_display`. Unlike after
                   // a layout match, no monitor list is sent back.
                   EXPECT_EQ(t.calls(), std::vector<std::string>{"choose 1"});
                   EXPECT_EQ(media(t).selected_display, 1u);
                   EXPECT_EQ(t.commands(), std::vector<std::string>{"reset"});
                   EXPECT_TRUE(media(t).restart_capture->take());
                 }},
        KindCase{"host-mute goes to the mute with this open channel as owner",
                 none,
                 {R"({"type":"host-mute","on":true})", R"({"type":"host-mute","on":false})"},
                 {},
                 [](ControlTask& t) {
                   EXPECT_EQ(t.calls(), (std::vector<std::string>{"mute true", "mute false"}));
                   // Tells about the last call, the one that turned the mute off: the owner was
                   // still open then too.
                   EXPECT_TRUE(t.neighbours->mute_owner_open);
                 }},
        KindCase{"pointer-follow on sends the pointer position",
                 none,
                 {R"({"type":"pointer-follow","on":true})"},
                 {R"({"type":"pointer","x":0.5,"y":0.25})"},
                 none},
        KindCase{"viewer-stats is one log line, absent values as ?",
                 none,
                 {R"({"type":"viewer-stats","seconds":10,"fps":59.94,"framesDropped":2,"freezes":1,"freezeMs":120,)"
                  R"("lossPct":0.3,"rttMs":23.6,"decoder":"hw\u0007"})"},
                 {},
                 [](ControlTask& t) {
                   // Values are rounded for the log: 59.94 becomes 59.9 and 23.6 becomes 24. The
                   // control character in the decoder name is written as \x07, so it cannot reach
                   // the log as it is.
                   EXPECT_TRUE(t.logged("viewer, last 10 s: 59.9 fps decoded, 2 dropped, 1 freezes (120 ms), 0.3% "
                                        "packets lost, jitter buffer ? ms, rtt 24 ms, audio concealed ?%, decoder "
                                        "hw\\x07"));
                 }},
        KindCase{"clipboard is a debug line with the number of characters",
                 none,
                 {R"({"type":"clipboard","text":"héllo"})"},
                 {},
                 [](ControlTask& t) {
                   // Characters are counted, not bytes: the é takes two bytes in UTF-8, so a byte
                   // count would be 6.
                   EXPECT_TRUE(
                       t.logged_anywhere("clipboard text received (5 chars); clipboard sync not wired yet"));
                 }},
        KindCase{"kinds the host only sends, and bad messages, are dropped",
                 none,
                 {R"({"type":"pong","sentAt":1})", R"({"type":"capture-status","ready":true})",
                  R"({"type":"screen","width":1,"height":2})", R"({"type":"ping","sentAt":1} x)",
                  R"({"type":"nonsense"})", "not json"},
                 {},
                 [](ControlTask& t) {
                   // None of the messages has an effect or ends the handler. The ping with text
                   // after its closing brace is dropped whole and gets no pong.
                   EXPECT_TRUE(t.calls().empty());
                   EXPECT_FALSE(media(t).restart_capture->take());
                   EXPECT_FALSE(t.task.finished());
                 }}),
    test::DescribedName{});

TEST(ControlRules, ParityForLoss) {
  EXPECT_EQ(parity_for_loss(std::nan("")), 20);
  EXPECT_EQ(parity_for_loss(INFINITY), 20);
  EXPECT_EQ(parity_for_loss(-1), 20);
  EXPECT_EQ(parity_for_loss(0.05), 40);
  EXPECT_EQ(parity_for_loss(0.5), 60);
  EXPECT_EQ(parity_for_loss(0.0125), 25);
}

TEST(ControlRules, CaptureFit) {
  // Scale to a height: width follows the source's aspect, both even.
  EXPECT_EQ(capture_fit({60, 0, 2560, 1440, false, Sizing::to_height}, 1079)->height, 1078u);
  // The width comes from the requested 1079, not from the rounded 1078: 1079 × 16/9 is about
  // 1918.2, so 1918. Starting from 1078 it would be 1916.
  EXPECT_EQ(capture_fit({60, 0, 2560, 1440, false, Sizing::to_height}, 1079)->width, 1918u);
  // A source smaller than the limit keeps its size; it is not scaled up.
  EXPECT_EQ(capture_fit({60, 0, 1280, 720, false, Sizing::to_height}, 1080)->height, 720u);
  // Pixel budget: 1080² × 16/9 over a 4:3 source.
  auto b = capture_fit({60, 0, 2048, 1536, false, Sizing::pixel_budget}, 1080);
  // The budget is 2073600 pixels. At 4:3 the width is the root of 2073600 × 4/3, about 1662.8, and
  // the height the root of 2073600 × 3/4, about 1247.1. Rounding down to even numbers gives 1662
  // and 1246.
  EXPECT_EQ(b->width, 1662u);
  EXPECT_EQ(b->height, 1246u);
  // Rounding 1 down to an even number would give 0, so 2 is the smallest width.
  EXPECT_EQ(capture_fit({60, 0, 1, 1, false, Sizing::pixel_budget}, 1080)->width, 2u);
  // The software box caps a tall 8K source.
  EXPECT_EQ(capture_fit({60, 0, 7680, 4320, true, Sizing::to_height}, 0)->height, 2160u);
  // Unknown sizing yields no size at all, so a caller has to test the result before it reads width
  // or height.
  EXPECT_FALSE(capture_fit({60, 0, 1, 1, false, Sizing::unknown}, 1080));
}

TEST_F(ControlTask, AwayTimerEndsTheSessionUnlessTheViewerComesBack) {
  start();
  send(R"({"type":"viewer-away","away":true})");
  send(R"({"type":"viewer-away","away":true})");  // the first timer is replaced
  // Minutes of quiet virtual time in 50 ms steps: the timers still fire at
  // their own deadlines.
  (void)received(59s, 50ms);
  send(R"({"type":"viewer-away","away":false})");
  (void)received(5s, 50ms);
  // The clock is past 60 s since both away messages. Had the first timer only been forgotten and
  // not stopped, it would have ended the session by now.
  EXPECT_FALSE(ends->try_recv());
  EXPECT_TRUE(logged("the viewer is back"));

  // A new absence gets a full minute of its own; the 59 s from before do not count towards it.
  send(R"({"type":"viewer-away","away":true})");
  (void)received(60s + 100ms, 50ms);
  EXPECT_EQ(ends->try_recv(), std::optional<std::string>(shared.session_id));
  // One absence ends the session once, so no second id may be queued.
  EXPECT_FALSE(ends->try_recv());
  EXPECT_TRUE(logged("the viewer stayed in the background for a minute: ending the session"));
}

TEST_F(ControlTask, CloseUndoesTheLayoutAndResetsInput) {
  start();
  viewer->close();
  ASSERT_TRUE(testing::until(p, [&] { return task.finished(); }));
  // The undo is called although no layout was matched here. It fails, and yet the input reset and
  // the capture restart checked below still take place.
  EXPECT_EQ(calls(), std::vector<std::string>{"undo"});
  EXPECT_EQ(commands(), std::vector<std::string>{"reset"});
  EXPECT_TRUE(shared.media->restart_capture->take());
  // The error and its cause are joined into one line, separated by a colon.
  EXPECT_TRUE(logged_anywhere("display restore after control channel closure: the mode could not be set: display gone"));
}

}  // namespace
}  // namespace qs::host::session
