/*
 * Tests the viewer's end of the control channel at two levels. The ControlState tests call the
 * state object directly, passing times in milliseconds by hand and comparing the messages it
 * returns and the values it writes into shared cells. The ControlTask tests run the whole
 * coroutine over an in-memory channel, with the test acting as the host. Both levels follow one
 * path: messages queued before the channel opens are held for an opening burst, later ones pass
 * straight through, and incoming host messages update the shared state and may produce replies.
 */
#include "viewer/session/control_task.h"

#include <gtest/gtest.h>

#include "tests/viewer/session/task_support.h"

namespace qs::viewer::session {
namespace {

using namespace std::chrono_literals;
using protocol::ControlMessage;
namespace control = protocol::control;

// Comparing serialized text also pins field order and number format; a sentAt of 77, for example,
// is written back as 77.0.
std::string text_of(const ControlMessage& m) {
  std::string s;
  m.serialize(s);
  return s;
}

std::vector<std::string> texts_of(const std::vector<ControlMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(text_of(m));
  return out;
}

// The index counts from zero but the name from one, so index 0 is "Display 1". Lists that lay
// displays side by side pass x for each display after the first.
protocol::MonitorInfo monitor(std::uint32_t index, std::uint32_t width, std::uint32_t height, std::int32_t x = 0) {
  protocol::MonitorInfo m;
  m.index = index;
  m.name = "Display " + std::to_string(index + 1);
  m.width = width;
  m.height = height;
  m.x = x;
  return m;
}

// The 20000 set here is the maxBitrateKbps that the opening quality messages below are expected to
// carry.
Options default_options() {
  Options o;
  o.max_bitrate_kbps = 20000;
  return o;
}

// The members depend on their order, because quality is built from options. Tests therefore change
// options before calling state(), which hands over the current values. The cells are shared
// pointers, so a test can read what ControlState stores in them.
struct Fixture {
  Options options = default_options();
  std::shared_ptr<QualityShared> quality = std::make_shared<QualityShared>(options, 60, 1080);
  SharedU32 rtt = std::make_shared<std::atomic<std::uint32_t>>(0);
  SharedU32 age = std::make_shared<std::atomic<std::uint32_t>>(kUnknownCell);
  ControlState state() { return ControlState(quality, options, rtt, age); }
};

TEST(ControlState, OpeningBurstSendsQueuedMessagesThenTheCurrentQuality) {
  Fixture f;
  f.options.hevc = true;
  f.quality->prefer_h264 = true;
  f.quality->height = 720;
  f.quality->fps = 30;
  auto s = f.state();
  // Before the channel opens, on_queued returns nothing. Neither queued Quality turns up in the
  // burst; a single one built from the shared state (720, 30) closes it instead, so outdated
  // values such as 1080 or 480 are never sent. The other messages keep their queue order.
  EXPECT_FALSE(s.on_queued(control::Quality{1080, 60, 9000, "adaptation"}));
  EXPECT_FALSE(s.on_queued(control::Monitor{1, false}));
  EXPECT_FALSE(s.on_queued(control::Quality{480, 30, 1000, std::nullopt}));
  EXPECT_FALSE(s.on_queued(control::VideoCodec{"auto"}));
  EXPECT_EQ(texts_of(s.on_open()),
            (std::vector<std::string>{R"({"type":"video-codec","codec":"h264"})", R"({"type":"monitor","index":1})",
                                      R"({"type":"video-codec","codec":"auto"})",
                                      R"({"type":"quality","maxHeight":720,"maxFps":30,"maxBitrateKbps":20000})"}));
  // Once open, everything queued goes out as it is.
  auto q = s.on_queued(control::Quality{480, 30, 1000, std::nullopt});
  ASSERT_TRUE(q);
  EXPECT_TRUE(std::holds_alternative<control::Quality>(*q));
}

TEST(ControlState, OpeningQualityBitrateIsTheCapBoundedBelowBy500) {
  struct Case {
    std::uint32_t cap, max, want;
  };
  // The expected value is max(500, min(cap, max)). A cap of 300 is raised to 500, and 4294967295,
  // the largest 32-bit value, leaves the decision to max. The last row shows that the floor also
  // beats the configured maximum: min gives 100, and 500 is sent.
  for (auto c : {Case{300, 20000, 500}, Case{4294967295u, 20000, 20000}, Case{8000, 20000, 8000},
                 Case{50000, 20000, 20000}, Case{4294967295u, 100, 500}}) {
    Fixture f;
    f.options.max_bitrate_kbps = c.max;
    f.quality->bandwidth_cap = c.cap;
    auto burst = f.state().on_open();
    // Nothing was queued and no codec message applies, so the quality message stands alone. The
    // assertion also guards the burst[0] access below.
    ASSERT_EQ(burst.size(), 1u);
    EXPECT_EQ(std::get<control::Quality>(burst[0]).max_bitrate_kbps, c.want) << c.cap << " " << c.max;
  }
}

TEST(ControlState, VideoCodecOpensTheBurstOnlyWithACodecChoice) {
  for (bool hevc : {false, true}) {
    for (bool prefer : {false, true}) {
      Fixture f;
      f.options.hevc = hevc;
      f.quality->prefer_h264 = prefer;
      auto burst = f.state().on_open();
      // Only hevc together with prefer_h264 adds the codec message; the other three combinations
      // send just the quality.
      EXPECT_EQ(burst.size(), hevc && prefer ? 2u : 1u);
    }
  }
}

// An empty host_mute differs from false: empty leaves the choice to the non_mac_host option, while
// false turns muting off whatever that option says.
ControlMessage stream_config(std::uint32_t kbps, bool adaptive, std::optional<bool> host_mute, bool telemetry = false,
                             bool all_displays = false) {
  control::StreamConfig c;
  c.max_bitrate_kbps = kbps;
  c.adaptive_bitrate = adaptive;
  c.host_mute = host_mute;
  c.input_telemetry = telemetry;
  c.all_displays = all_displays;
  return c;
}

TEST(ControlState, StreamConfigSetsTheHostLimitsAndAsksForMute) {
  struct Case {
    std::uint32_t kbps;
    bool adaptive;
    std::optional<bool> host_mute;
    bool non_mac_host;
    std::uint32_t want_host_max;
    bool want_mute_sent;
  };
  // With adaptive bitrate, 100 is raised to 500 and 30000 is kept; without it, 100 gives a limit
  // of 100000. For muting, an explicit host_mute wins over non_mac_host in the last two rows, and
  // the first two rows fall back to it.
  for (auto c : {Case{100, true, std::nullopt, true, 500, true}, Case{100, false, std::nullopt, false, 100000, false},
                 Case{30000, true, true, false, 30000, true}, Case{30000, true, false, true, 30000, false}}) {
    Fixture f;
    f.options.non_mac_host = c.non_mac_host;
    // Set in every case, so whether a host-mute reply appears depends only on whether the host
    // supports it.
    f.quality->mute_host = true;
    auto s = f.state();
    auto r = s.on_message(text_of(stream_config(c.kbps, c.adaptive, c.host_mute, true, true)), 0);
    ASSERT_TRUE(r.message);
    EXPECT_EQ(f.quality->host_max_kbps.load(), c.want_host_max);
    EXPECT_EQ(f.quality->host_mute_supported.load(), c.want_mute_sent);
    EXPECT_TRUE(f.quality->input_telemetry.load());
    EXPECT_TRUE(f.quality->all_displays_allowed);
    if (c.want_mute_sent) {
      EXPECT_EQ(texts_of(r.replies), std::vector<std::string>{R"({"type":"host-mute","on":true})"});
    } else {
      EXPECT_TRUE(r.replies.empty());
    }
  }
}

TEST(ControlState, HostVideoFillsTheSharedCells) {
  Fixture f;
  auto s = f.state();
  s.on_message(R"({"type":"host-video","frameAgeMs":12.34,"encodeMs":4.56,"transportKbps":8000})", 0);
  // Times are stored in tenths of a millisecond and cut off, not rounded: 12.34 ms becomes 123,
  // and 4.56 ms becomes 45 rather than 46.
  EXPECT_EQ(f.age->load(), 123u);
  EXPECT_EQ(f.quality->host_encode_tenths.load(), 45u);
  EXPECT_EQ(f.quality->host_transport_kbps.load(), 8000u);
  s.on_message(R"({"type":"host-video","frameAgeMs":1e12,"encodeMs":-1})", 0);
  // 1e12 ms exceeds the 32-bit range and is held at the maximum. The same maximum results from a
  // negative encode time and from the missing transportKbps, which replaces the earlier 8000
  // instead of keeping it.
  EXPECT_EQ(f.age->load(), 4294967295u);
  EXPECT_EQ(f.quality->host_encode_tenths.load(), 4294967295u);
  EXPECT_EQ(f.quality->host_transport_kbps.load(), 4294967295u);
  s.on_message(R"({"type":"host-video","frameAgeMs":-5,"encodeMs":null})", 0);
  // A negative frame age becomes 0, unlike a negative encode time, which becomes the maximum.
  EXPECT_EQ(f.age->load(), 0u);
  EXPECT_EQ(f.quality->host_encode_tenths.load(), 4294967295u);
}

TEST(ControlState, MonitorListsMoveTheSelection) {
  using displays::Choice;
  const std::vector<protocol::MonitorInfo> two{monitor(0, 1920, 1080), monitor(1, 2560, 1440, 1920)};
  const std::vector<protocol::MonitorInfo> wide{monitor(0, 4500, 1000), monitor(1, 4500, 1200, 4500)};
  struct Case {
    std::optional<Choice> current;
    std::vector<protocol::MonitorInfo> list;
    bool all_allowed;
    std::optional<Choice> want;
  };
  // A single choice survives while its index is listed, and otherwise falls back to the first
  // monitor; an empty list gives no choice. All displays needs permission, more than one monitor
  // and an acceptable total size. Choice::one takes the monitor's own index, not its list
  // position, so a lone monitor 3 yields one(3).
  const std::vector<Case> cases{
      {Choice::one(1), two, false, Choice::one(1)},
      {Choice::one(5), two, false, Choice::one(0)},
      {std::nullopt, two, false, Choice::one(0)},
      {Choice::one(1), {}, true, std::nullopt},
      {Choice::all(), two, true, Choice::all()},
      {Choice::all(), two, false, Choice::one(0)},
      {Choice::all(), {monitor(3, 1920, 1080)}, true, Choice::one(3)},
      // 9000 pixels wide: too large for all displays.
      {Choice::all(), wide, true, Choice::one(0)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(reselect(cases[i].current, cases[i].list, cases[i].all_allowed), cases[i].want) << i;
}

TEST(ControlState, MonitorsSetSelectionAndSourceHeight) {
  Fixture f;
  auto s = f.state();
  {
    // The braces release monitor_lock before on_message changes the fields it guards.
    std::lock_guard lock(f.quality->monitor_lock);
    f.quality->selection = displays::Choice::one(7);
  }
  control::Monitors m{{monitor(0, 1920, 1080), monitor(1, 2560, 1440, 1920)}};
  s.on_message(text_of(m), 0);
  {
    std::lock_guard lock(f.quality->monitor_lock);
    EXPECT_EQ(f.quality->selection, displays::Choice::one(0));
    EXPECT_EQ(f.quality->monitors.size(), 2u);
  }
  // This is the height of the newly selected monitor 0, not the 1440 of the other one.
  EXPECT_EQ(f.quality->source_height.load(), 1080u);
  // An empty list clears the selection and leaves the height.
  s.on_message(R"({"type":"monitors","list":[]})", 0);
  std::lock_guard lock(f.quality->monitor_lock);
  EXPECT_EQ(f.quality->selection, std::nullopt);
  EXPECT_EQ(f.quality->source_height.load(), 1080u);
}

TEST(ControlState, PingIsAnsweredAndPongsGiveTheRoundTripAverage) {
  Fixture f;
  auto s = f.state();
  auto r = s.on_message(R"({"type":"ping","sentAt":123.5})", 0);
  EXPECT_EQ(texts_of(r.replies), std::vector<std::string>{R"({"type":"pong","sentAt":123.5})"});

  // No ping outstanding: a pong changes nothing but still reads.
  r = s.on_message(R"({"type":"pong","sentAt":1000})", 1050);
  EXPECT_TRUE(r.message);
  EXPECT_EQ(f.rtt->load(), 0u);

  ASSERT_TRUE(s.on_tick(1000));
  // ping_sent is what marks a ping as outstanding; further down it is called without a preceding
  // on_tick.
  s.ping_sent(1000);
  EXPECT_FALSE(s.on_tick(2000));  // one ping at a time
  s.on_message(R"({"type":"pong","sentAt":1000.5})", 1050);  // within 1 ms of the ping: its answer
  // The sample is measured from the echoed stamp, 1050 - 1000.5 = 49.5 ms, or 495 tenths. As the
  // cell still held 0, the first sample is stored without averaging.
  EXPECT_EQ(f.rtt->load(), 495u);
  EXPECT_FALSE(s.outstanding());

  f.rtt->store(500);  // 50 ms; a sample of 100 ms gives 60
  s.ping_sent(3000);
  s.on_message(R"({"type":"pong","sentAt":2000})", 3100);  // not this ping's
  EXPECT_TRUE(s.outstanding());
  s.on_message(R"({"type":"pong","sentAt":3000})", 3100);
  // The old value weighs four times the new sample: (4 * 500 + 1000) / 5 = 600 tenths.
  EXPECT_EQ(f.rtt->load(), 600u);

  // A 2500 ms sample is dropped, and the ping no longer counts.
  s.ping_sent(4000);
  s.on_message(R"({"type":"pong","sentAt":4000})", 6500);
  EXPECT_EQ(f.rtt->load(), 600u);
  EXPECT_FALSE(s.outstanding());
}

TEST(ControlState, AnUnansweredPingIsReplacedAfter30Seconds) {
  Fixture f;
  auto s = f.state();
  s.ping_sent(1000);
  // Exactly 30000 ms have passed here, and the old ping still blocks a new one; one millisecond
  // more releases it.
  EXPECT_FALSE(s.on_tick(31000));
  auto ping = s.on_tick(31001);
  ASSERT_TRUE(ping);
  EXPECT_EQ(text_of(*ping), R"({"type":"ping","sentAt":31001.0})");
}

TEST(ControlState, UnreadableBytesAreDropped) {
  Fixture f;
  auto s = f.state();
  // The inputs are empty text, cut-off JSON, an unknown type, a ping without its sentAt and bytes
  // that are not valid UTF-8.
  for (std::string_view bytes : {"", "{", R"({"type":"nope"})", R"({"type":"ping"})", "\xff\xfe"}) {
    auto r = s.on_message(bytes, 0);
    EXPECT_FALSE(r.message) << bytes;
    EXPECT_TRUE(r.replies.empty());
  }
}

// The task on a real data channel over an in-memory link, on the virtual
// clock: the viewer end runs the task, the test plays the host.
class ControlTask : public ::testing::Test {
 protected:
  // Call this once per test, since it moves queue_rx away, and only after setting options and
  // shared state. The collector is attached before the task is spawned, so it sees the burst from
  // its first message.
  void start() {
    auto [viewer, host_end] = testing::open_channel(pair, "control");
    ASSERT_TRUE(viewer && host_end);
    host = host_end;
    collector.emplace(pair, host);
    ControlTaskInputs in;
    in.channel = viewer;
    in.queue = std::move(queue_rx);
    in.sink = sink;
    in.rtt_tenths = f.rtt;
    in.host_frame_age_tenths = f.age;
    in.quality = f.quality;
    in.options = f.options;
    in.clock = &pair.clock;
    // The lambda captures nothing and takes its data as parameters, because a coroutine keeps its
    // parameters in its own frame, whereas captures would vanish with the lambda object when
    // start() returns.
    auto body = [](ControlTaskInputs in, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
      co_await control_task(std::move(in));
      *done = true;
    };
    task = TaskHandle::spawn(pair.ctx.get_executor(), body(std::move(in), ended));
  }
  void host_sends(const std::string& text) {
    ASSERT_TRUE(pair.run(host->send(datachannel::Message::text(text))));
  }

  // Declared first so that it is destroyed last, after the task and collector that run on it.
  datachannel::testing::AsyncPair pair;
  Fixture f;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  UnboundedSender<ControlMessage> queue_tx;
  Receiver<ControlMessage> queue_rx;
  std::shared_ptr<datachannel::DataChannel> host;
  std::optional<testing::Collector> collector;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  TaskHandle task;

  // The queue exists before start(), which lets a test queue messages ahead of the opening.
  void SetUp() override {
    auto [tx, rx] = unbounded_channel<ControlMessage>();
    queue_tx = std::move(tx);
    queue_rx = std::move(rx);
  }
};

TEST_F(ControlTask, OpensWithTheBurstThenPingsAndServesTheHost) {
  f.quality->mute_host = true;
  queue_tx.send(control::Quality{1080, 60, 9000, std::nullopt});
  queue_tx.send(control::Monitor{2, false});
  start();
  ASSERT_TRUE(testing::until(pair, [&] { return collector->size() >= 2; }));
  auto sent = collector->texts();
  EXPECT_EQ(sent[0], R"({"type":"monitor","index":2})");
  EXPECT_EQ(sent[1], R"({"type":"quality","maxHeight":1080,"maxFps":60,"maxBitrateKbps":20000})");

  // About one ping a second while the host answers; its answers give the RTT.
  ASSERT_TRUE(testing::until(pair, [&] { return collector->size() >= 3; }));
  auto ping = ControlMessage::from_json_bytes(collector->texts()[2]);
  ASSERT_TRUE(ping && std::holds_alternative<control::Ping>(*ping));
  pair.advance(40ms);
  // Echoing the ping's own sent_at is what lets the task match this pong to its outstanding ping.
  host_sends(text_of(control::Pong{std::get<control::Ping>(*ping).sent_at}));
  ASSERT_TRUE(testing::until(pair, [&] { return f.rtt->load() != 0; }));
  EXPECT_GT(f.rtt->load(), 400u);  // 40 ms plus the link's 10 ms each way
  ASSERT_TRUE(testing::until(pair, [&] { return collector->size() >= 4; }, 2s));
  EXPECT_TRUE(std::holds_alternative<control::Ping>(*ControlMessage::from_json_bytes(collector->texts()[3])));

  // The host's stream-config asks for mute; its ping is answered.
  const std::size_t before = collector->size();
  host_sends(text_of(stream_config(30000, true, true, true)));
  host_sends(R"({"type":"ping","sentAt":77})");
  ASSERT_TRUE(testing::until(pair, [&] { return collector->size() >= before + 2; }));
  std::vector<std::string> answers;
  // The task's timed pings can fall between the replies, so they are filtered out before the last
  // two messages are checked. "pong" does not contain "ping" and stays.
  for (const auto& t : collector->texts())
    if (t.find("ping") == std::string::npos) answers.push_back(t);
  EXPECT_EQ(answers[answers.size() - 2], R"({"type":"host-mute","on":true})");
  EXPECT_EQ(answers.back(), R"({"type":"pong","sentAt":77.0})");
  EXPECT_EQ(f.quality->host_max_kbps.load(), 30000u);
  EXPECT_TRUE(f.quality->input_telemetry.load());

  // Every message read reached the sink, unreadable ones did not.
  host_sends("not json");
  // A readable message after the bad one shows that the task carried on; its arrival brings the
  // sink to four.
  host_sends(R"({"type":"screen","width":1,"height":2})");
  ASSERT_TRUE(testing::until(pair, [&] { return sink->control_messages().size() >= 4; }));
  auto tags = [&] {
    std::vector<std::string> out;
    for (const auto& m : sink->control_messages()) out.emplace_back(m.tag());
    return out;
  }();
  EXPECT_EQ(tags, (std::vector<std::string>{"pong", "stream-config", "ping", "screen"}));

  // After open, a queued quality goes out as it is.
  queue_tx.send(control::Quality{720, 30, 4000, std::string("loss")});
  // Searches for the reason instead of checking the last message, since a timed ping may arrive
  // after it.
  ASSERT_TRUE(testing::until(pair, [&] {
    for (const auto& t : collector->texts())
      if (t.find("\"reason\":\"loss\"") != std::string::npos) return true;
    return false;
  }));

  // The task ends when the control queue closes.
  queue_tx.reset();
  EXPECT_TRUE(testing::until(pair, [&] { return ended->load(); }));
}

TEST_F(ControlTask, EndsWhenTheChannelCloses) {
  start();
  // Waiting for the burst ensures the task is running before the host closes. queue_tx stays open
  // here, so the closed channel alone must end the task.
  ASSERT_TRUE(testing::until(pair, [&] { return collector->size() >= 1; }));
  host->close();
  EXPECT_TRUE(testing::until(pair, [&] { return ended->load(); }));
}

}  // namespace
}  // namespace qs::viewer::session
