// The session's shared records: what a new controller, its quality state,
// queues and cells hold; that copies of a controller drive one session; the
// status events' order and debug texts.
#include <gtest/gtest.h>

#include <limits>

#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs::viewer {
namespace {

// Overrides `frame` and `status` alone. The other operations fall through to the base class, which
// the last test of these depends on.
class NullSink : public Sink {
 public:
  void frame(Frame) override {}
  void status(Status) override {}
};

Options options_with(Preferences p) {
  Options o;
  o.preferences = p;
  // Set for all callers so that the flag's way into the quality state can be checked; it is not
  // part of the preferences.
  o.prefer_h264 = true;
  return o;
}

// The figures differ from one another so that a swapped field shows: the cap of 5,000, the
// starting rate of 20,000 and the host's limit of 100,000 are three separate values, and the
// starting rate is not cut to the cap.
TEST(SessionState, NewStateHoldsTheStartingFigures) {
  Preferences p;
  p.bandwidth = 5000;
  p.mute_host = false;
  auto shared = session::make_shared_state(options_with(p), {.height = 1080, .bitrate_kbps = 20000, .fps = 60},
                                           std::make_shared<NullSink>(), nullptr);
  const Controller& c = shared.controller;
  EXPECT_FALSE(c.keyframe_wanted->load());
  EXPECT_FALSE(c.codec_locked->load());
  EXPECT_EQ(c.height->load(), 1080u);
  EXPECT_EQ(c.bitrate_kbps->load(), 20000u);
  EXPECT_EQ(c.options.preferences, p);

  const QualityShared& q = *c.quality;
  EXPECT_FALSE(q.input_telemetry.load());
  EXPECT_TRUE(q.monitors_now().empty());
  EXPECT_FALSE(q.selection_now().has_value());
  EXPECT_FALSE(q.all_displays_allowed);
  EXPECT_EQ(q.host_max_kbps.load(), 100000u);
  // Zero stands for a source height not yet known, while the host's figures below use
  // `kUnknownCell`, which keeps a reported 0 distinct from no report.
  EXPECT_EQ(q.source_height.load(), 0u);
  EXPECT_EQ(q.host_encode_tenths.load(), kUnknownCell);
  EXPECT_EQ(q.host_transport_kbps.load(), kUnknownCell);
  EXPECT_EQ(q.fps.load(), 60u);
  EXPECT_EQ(q.bandwidth_cap.load(), 5000u);
  EXPECT_EQ(q.height.load(), 1080u);
  EXPECT_EQ(q.preferences_now(), p);
  // The preferences leave resolution and priority at their defaults, and those allow the
  // resolution to adapt.
  EXPECT_TRUE(q.adaptive_resolution.load());
  EXPECT_FALSE(q.mute_host.load());
  EXPECT_FALSE(q.host_mute_supported.load());
  EXPECT_TRUE(q.prefer_h264.load());

  // The cells do not start alike: the round trip and the recovered count begin at 0, the host's
  // frame age at `kUnknownCell`.
  EXPECT_EQ(shared.cells.rtt_tenths->load(), 0u);
  EXPECT_EQ(shared.cells.host_frame_age_tenths->load(), kUnknownCell);
  EXPECT_EQ(shared.cells.fec_recovered->load(), 0u);
  EXPECT_TRUE(shared.cells.relay_labels->empty());
}

TEST(SessionState, AdaptiveResolutionFollowsResolutionAndPriority) {
  struct Case {
    Resolution resolution;
    bool smoothness;
    bool adaptive;
  };
  // Adapting needs both conditions: a resolution that is not a fixed height, and smoothness
  // preferred. The third row breaks the first condition and the fourth row the second.
  const Case cases[] = {
      {{Resolution::Kind::Auto, 0}, true, true},
      {{Resolution::Kind::Native, 0}, true, true},
      {{Resolution::Kind::Height, 720}, true, false},
      {{Resolution::Kind::Auto, 0}, false, false},
  };
  for (const auto& k : cases) {
    Preferences p;
    p.resolution = k.resolution;
    p.smoothness = k.smoothness;
    QualityShared q(options_with(p), 30, 720);
    EXPECT_EQ(q.adaptive_resolution.load(), k.adaptive);
    // No bandwidth preference is stored as `kUnknownCell`, so readers must test for it before
    // using the value as a rate.
    EXPECT_EQ(q.bandwidth_cap.load(), kUnknownCell);  // no limit
  }
}

TEST(SessionState, CopiesOfTheControllerShareQueuesAndCells) {
  auto shared = session::make_shared_state({}, {.height = 720, .bitrate_kbps = 10000, .fps = 30},
                                           std::make_shared<NullSink>(), nullptr);
  // The copy is shallow: its cells and queues are shared pointers and senders into the same
  // session, so a store through either controller is seen through the other.
  Controller copy = shared.controller;
  copy.keyframe_wanted->store(true);
  copy.height->store(480);
  EXPECT_TRUE(shared.controller.keyframe_wanted->load());
  EXPECT_EQ(shared.controller.height->load(), 480u);
  EXPECT_EQ(copy.quality.get(), shared.controller.quality.get());

  // One message goes through the copy and one through the original, and both arrive in the single
  // set of queues.
  EXPECT_TRUE(copy.control.send(protocol::ControlMessage{protocol::control::Ping{1.5}}));
  EXPECT_TRUE(shared.controller.input.send(protocol::InputMessage{protocol::input::Probe{2.0}}));
  auto control = shared.queues.control_queue.try_recv();
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(*control, protocol::ControlMessage{protocol::control::Ping{1.5}});
  ASSERT_TRUE(shared.queues.input_queue.try_recv().has_value());
}

TEST(SessionState, DroppingEveryControllerEndsTheCloseQueue) {
  auto shared = session::make_shared_state({}, {.height = 720, .bitrate_kbps = 10000, .fps = 30},
                                           std::make_shared<NullSink>(), nullptr);
  auto& close = shared.queues.close_signal;
  {
    Controller copy = shared.controller;
    // Assigning an empty controller drops the original's sender, which leaves the copy as the last
    // holder.
    shared.controller = Controller{};
    EXPECT_FALSE(close.is_closed());  // one copy still holds the session
    EXPECT_TRUE(copy.close.send(std::monostate{}));
    // Takes the request out again, so that the final check sees a queue that is both closed and
    // empty.
    EXPECT_TRUE(close.try_recv().has_value());
  }
  // The copy went out of scope at the brace above, and with it the last sender. The receiving side
  // can read this as the end of the session even if nobody asked to close.
  EXPECT_TRUE(close.is_closed());
  EXPECT_FALSE(close.try_recv().has_value());
}

TEST(SessionState, InputFailuresReachTheirReceiver) {
  auto shared = session::make_shared_state({}, {.height = 720, .bitrate_kbps = 10000, .fps = 30},
                                           std::make_shared<NullSink>(), nullptr, {{"turn:a", "relay a"}});
  // This sender lives with the queues and not on the controller, as failures are reported from
  // inside the session.
  EXPECT_TRUE(shared.queues.input_failures_sender.send("input channel closed"));
  EXPECT_EQ(shared.queues.input_failures.try_recv(), std::optional<std::string>("input channel closed"));
  ASSERT_EQ(shared.cells.relay_labels->size(), 1u);
  EXPECT_EQ(shared.cells.relay_labels->front().label, "relay a");
}

// The position in the list must equal the variant's index, so a new status in the middle shifts
// the later ones and fails here; `CodecFallback` is expected at 9.
TEST(SessionStatus, VariantsKeepTheirOrderAndNames) {
  const Status all[] = {Status::Connecting{}, Status::Answered{},   Status::Connected{}, Status::Path{},
                        Status::Reconnecting{}, Status::Ended{},    Status::Stats{},     Status::Transfer{},
                        Status::InputTiming{},  Status::CodecFallback{}};
  const char* names[] = {"Connecting", "Answered", "Connected",   "Path",         "Reconnecting",
                         "Ended",      "Stats",    "Transfer",    "InputTiming",  "CodecFallback"};
  for (std::size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(all[i].index(), i);
    EXPECT_EQ(status_name(all[i]), names[i]);
  }
}

TEST(SessionStatus, DebugTextsNameTheVariantWithItsPayload) {
  // `jitter_ms` and `host_frame_age_ms` are left unset so that the text shows both `None` and
  // `Some` for optional figures.
  VideoStats s;
  s.fps = 60;
  s.kbps = 8000;
  s.losses = 2;
  s.frames_dropped = 1;
  s.rtt_ms = 12.5;
  s.buffer_ms = 3.0;
  s.fec_recovered = 7;
  s.loss = 0.01;
  s.target_kbps = 10000;
  s.codec = Codec::H265;
  PathInfo path{true, {"relay", "10.0.0.1", 3478, "udp"}, {"host", "", std::nullopt, "udp"}};

  struct Case {
    Status status;
    std::string text;
  };
  // The texts are compared exactly: whole floating-point values keep a decimal, as in `3.0`,
  // quotes and line ends inside strings are escaped, and the three timings print as a tuple.
  const Case cases[] = {
      {Status::Connecting{}, "Connecting"},
      {Status::CodecFallback{}, "CodecFallback"},
      {Status::Ended{"Host said \"bye\"\n"}, "Ended(\"Host said \\\"bye\\\"\\n\")"},
      {Status::InputTiming{}, "InputTiming(None)"},
      {Status::InputTiming{std::array<double, 3>{12.5, 1.0, 0.25}}, "InputTiming(Some((12.5, 1.0, 0.25)))"},
      {Status::Stats{s},
       "Stats(VideoStats { fps: 60, kbps: 8000, losses: 2, frames_dropped: 1, rtt_ms: Some(12.5), jitter_ms: "
       "None, buffer_ms: Some(3.0), host_frame_age_ms: None, fec_recovered: 7, loss: Some(0.01), target_kbps: "
       "10000, codec: H265 })"},
      {Status::Path{path},
       "Path(PathInfo { relayed: true, local: Candidate { kind: \"relay\", address: \"10.0.0.1\", port: "
       "Some(3478), protocol: \"udp\" }, remote: Candidate { kind: \"host\", address: \"\", port: None, "
       "protocol: \"udp\" } })"},
  };
  for (const auto& k : cases) EXPECT_EQ(debug_text(k.status), k.text);
}

TEST(SessionStatus, PathsAreEqualOnlyWithEveryField) {
  PathInfo a{false, {"host", "192.168.1.2", 5000, "udp"}, {"srflx", "203.0.113.5", 47821, "udp"}};
  PathInfo b = a;
  EXPECT_EQ(a, b);
  // One step in a nested port is enough to make the paths differ.
  b.remote.port = 47822;
  EXPECT_NE(a, b);
  // Reset first, so that the next comparison differs in `relayed` alone.
  b = a;
  b.relayed = true;
  EXPECT_NE(a, b);
}

// Has no expectations: it passes if the base class versions accept the calls and return.
TEST(SessionSink, DefaultOperationsDoNothing) {
  NullSink sink;
  sink.audio(SharedBytes(std::vector<std::uint8_t>{1, 2}), 3);
  sink.control(protocol::ControlMessage{protocol::control::Ping{1}});
  sink.connect_failed("no");
}

}  // namespace
}  // namespace qs::viewer
