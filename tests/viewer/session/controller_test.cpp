// The user's settings as session preferences, and the controller's
// preference, codec and monitor commands: what they store in the shared
// quality state and which control message they queue.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/viewer/session/adaptation_simulator.h"
#include "viewer/session/adaptation.h"
#include "viewer/session/state.h"

namespace qs::viewer {
namespace {

using protocol::ControlMessage;
using protocol::MonitorInfo;
using protocol::control::Monitor;
using protocol::control::Quality;
using protocol::control::VideoCodec;

// The second member matters for Kind::Height; the other two kinds carry 0, and the expected values
// below repeat that 0 when whole Preferences are compared.
Resolution auto_res() { return {Resolution::Kind::Auto, 0}; }
Resolution native() { return {Resolution::Kind::Native, 0}; }
Resolution fixed(std::uint32_t h) { return {Resolution::Kind::Height, h}; }

TEST(PreferencesFromViewer, ReadsTheSettingsKeys) {
  struct Case {
    const char* settings;  // JSON given to Viewer::parse
    Preferences want;
  };
  // Missing or mistyped keys fall back one by one: no bandwidth limit, automatic resolution, 120
  // frames a second and two true flags. The match on "quality" is exact, so "Quality" leaves its
  // flag true, and "muteHost":"no" is no boolean. Here 10.0 gives 10000 although bandwidth_of
  // refuses the same text below, so the settings layer has already made it a whole number.
  const Case cases[] = {
      {"{}", {std::nullopt, auto_res(), 120, true, true}},
      {R"({"bandwidth":5,"priority":"quality","fps":60,"muteHost":false,"resolution":1440})",
       {5000, fixed(1440), 60, false, false}},
      {R"({"bandwidth":100,"resolution":"native","fps":30})", {100000, native(), 30, true, true}},
      {R"({"bandwidth":10.0})", {10000, auto_res(), 120, true, true}},
      {R"({"bandwidth":-5,"priority":"smoothness"})", {std::nullopt, auto_res(), 120, true, true}},
      {R"({"bandwidth":2.5,"priority":"Quality","muteHost":"no"})", {std::nullopt, auto_res(), 120, true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Preferences::from_viewer(Viewer::parse(JsonValue::parse(c.settings))), c.want) << c.settings;
  }
  // A settings object without any keys.
  EXPECT_EQ(Preferences::from_viewer(Viewer()), (Preferences{std::nullopt, auto_res(), 0, true, true}));
}

// The "bandwidth" value as it is read (whatever the settings layer lets
// through): whole Mbit/s times 1000, a product beyond 32 bits held at the
// largest limit, never turned into "no limit".
TEST(PreferencesFromViewer, BandwidthIsKbitPerSecondHeldAtTheLargest32BitLimit) {
  struct Case {
    const char* value;  // JSON
    std::optional<std::uint32_t> kbps;
  };
  // 4294967 times 1000 is 4294967000 and still fits in 32 bits; 4294968 gives 4294968000, which
  // does not, and becomes 4294967295. Zero stays a limit of 0 and differs from nullopt, which
  // means no limit.
  const Case cases[] = {
      {"50", 50000u},
      {"0", 0u},
      {"-1", std::nullopt},
      {"2.5", std::nullopt},
      {"10.0", std::nullopt},  // a float, even a whole one, is no integer
      {"\"50\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"4294967", 4294967000u},
      {"4294968", 4294967295u},
      {"18446744073709551615", 4294967295u},
  };
  for (const auto& c : cases) {
    const JsonValue value = JsonValue::parse(c.value);
    EXPECT_EQ(Preferences::bandwidth_of(&value), c.kbps) << c.value;
  }
  // A null pointer, meaning there is no value at all, reads like a JSON null.
  EXPECT_EQ(Preferences::bandwidth_of(nullptr), std::nullopt);
}

class ControllerTest : public ::testing::Test {
 protected:
  // These limits explain the numbers in the tests below: automatic height is 1080, nothing goes
  // above 1440 lines or 60 frames a second, and the session starts at 20000 kbit/s. HEVC is on, so
  // codec choices are sent unless a test turns it off.
  ControllerTest() {
    Options o;
    o.auto_height = 1080;
    o.max_height = 1440;
    o.max_fps = 60;
    o.hevc = true;
    shared = std::make_unique<session::Shared>(session::make_shared_state(
        o, {.height = 1080, .bitrate_kbps = 20000, .fps = 60}, std::make_shared<test::NullSink>(), nullptr));
  }
  Controller& c() { return shared->controller; }
  QualityShared& q() { return *shared->controller.quality; }
  // Empties the queue as it reads, in sending order. A test that compares whole vectors therefore
  // has to drain messages it does not care about first.
  std::vector<ControlMessage> queued() {
    std::vector<ControlMessage> out;
    while (auto m = shared->queues.control_queue.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  std::unique_ptr<session::Shared> shared;
};

TEST_F(ControllerTest, SetPreferencesAsksForTheHeightRateAndBitrateTheyAllow) {
  struct Case {
    Preferences p;
    std::uint32_t height, fps, cap, bitrate;
    bool adaptive;
  };
  // A height above 1440 is cut to 1440, and the rate is held between 1 and 60, so 120 becomes 60
  // and 0 becomes 1. A limit of 100 is stored as given while the bitrate stops at 500. Adaptive
  // resolution goes off for a fixed height and also when the fourth preference is false.
  const Case cases[] = {
      {{std::nullopt, native(), 60, true, true}, 1440, 60, kUnknownCell, 20000, true},
      {{std::nullopt, fixed(2160), 60, true, true}, 1440, 60, kUnknownCell, 20000, false},
      {{std::nullopt, fixed(720), 30, true, true}, 720, 30, kUnknownCell, 20000, false},
      {{std::nullopt, auto_res(), 120, true, true}, 1080, 60, kUnknownCell, 20000, true},
      {{std::nullopt, auto_res(), 0, false, true}, 1080, 1, kUnknownCell, 20000, false},
      {{5000, auto_res(), 60, true, true}, 1080, 60, 5000, 5000, true},
      {{100, auto_res(), 60, true, true}, 1080, 60, 100, 500, true},
      // The largest limit bounds nothing: the bitrate stays.
      {{4294967295u, auto_res(), 60, true, true}, 1080, 60, 4294967295u, 20000, true},
  };
  for (const auto& k : cases) {
    // A limit lowers this cell and lifting the limit does not raise it again, so without the reset
    // the last case would start from the 500 left by the one before it.
    c().bitrate_kbps->store(20000);
    c().set_preferences(k.p);
    EXPECT_EQ(q().preferences_now(), k.p);
    EXPECT_EQ(q().height.load(), k.height);
    EXPECT_EQ(c().height->load(), k.height);
    EXPECT_EQ(q().fps.load(), k.fps);
    EXPECT_EQ(q().bandwidth_cap.load(), k.cap);
    EXPECT_EQ(c().bitrate_kbps->load(), k.bitrate);
    EXPECT_EQ(q().adaptive_resolution.load(), k.adaptive);
    // Exact equality also shows that one call queues one message, carrying the values after
    // clamping and not the ones asked for.
    EXPECT_EQ(queued(), (std::vector<ControlMessage>{Quality{k.height, k.fps, k.bitrate, std::nullopt}}));
  }
}

TEST_F(ControllerTest, ABandwidthLimitLowersTheAdaptationsTargetAtItsNextSecond) {
  auto a = Adaptation::for_session(c(), shared->cells, 20000);
  // The target starts well above the coming limit, so its fall to 5000 can be put down to the
  // limit.
  a.target = 20000;
  c().set_preferences({5000, auto_res(), 60, true, true});
  (void)queued();
  // The adaptation takes the limit up inside this call: ceiling and target drop from 20000 to
  // 5000. The controller's own message was drained above, so the one checked below comes from the
  // adaptation.
  a.second(0.0, 20.0, 20000, 60);
  EXPECT_EQ(a.ceiling, 5000u);
  EXPECT_EQ(a.target, 5000u);
  EXPECT_EQ(queued(), (std::vector<ControlMessage>{Quality{1080, 60, 5000, std::nullopt}}));
}

TEST_F(ControllerTest, SetVideoCodecFollowsDecodingAndTheLock) {
  struct Case {
    bool hevc, locked, h264;
    std::optional<std::string> sent;
    bool prefer_h264;
  };
  // Without HEVC there is nothing to choose, so nothing is sent. With the lock on, asking for
  // "auto" is refused and the H.264 preference stays, while asking for H.264 is still sent.
  const Case cases[] = {
      {false, false, true, std::nullopt, false}, {true, false, true, "h264", true},
      {true, false, false, "auto", false},       {true, true, false, std::nullopt, true},
      {true, true, true, "h264", true},
  };
  for (const auto& k : cases) {
    c().options.hevc = k.hevc;
    c().codec_locked->store(k.locked);
    q().prefer_h264 = k.locked;  // a locked window has asked for H.264 already
    c().set_video_codec(k.h264);
    std::vector<ControlMessage> want;
    if (k.sent) want.push_back(VideoCodec{*k.sent});
    EXPECT_EQ(queued(), want);
    EXPECT_EQ(q().prefer_h264.load(), k.prefer_h264);
  }
}

// The last argument is the left edge: a display placed at 1920 stands directly right of one 1920
// pixels wide. The top edge is 0 throughout.
MonitorInfo monitor(std::uint32_t index, std::uint32_t w, std::uint32_t h, std::int32_t x) {
  return MonitorInfo{index, "Display", w, h, x, 0, 1.0, index == 0};
}

TEST_F(ControllerTest, SelectMonitorStoresTheChoiceAndQueuesIt) {
  const std::vector<MonitorInfo> two{monitor(0, 1920, 1080, 0), monitor(1, 2560, 1440, 1920)};
  const std::vector<MonitorInfo> one{monitor(0, 1920, 1080, 0)};
  const std::vector<MonitorInfo> wide{monitor(3, 5120, 2880, 0), monitor(4, 5120, 2880, 5120)};
  struct Case {
    std::vector<MonitorInfo> monitors;
    bool all_allowed;
    displays::Choice choice;
    std::optional<Monitor> sent;
  };
  // Showing all displays needs the permission, more than one display and a joint width below that
  // of the wide pair: 1920 + 2560 = 4480 passes, 5120 + 5120 does not. A single display needs no
  // permission. It is named by its index and not by its place in the list, as with 4 in a list of
  // two.
  const Case cases[] = {
      {two, true, displays::Choice::all(), Monitor{0, true}},
      {two, false, displays::Choice::all(), std::nullopt},
      {one, true, displays::Choice::all(), std::nullopt},
      {wide, true, displays::Choice::all(), std::nullopt},  // 10,240 pixels wide
      {two, false, displays::Choice::one(1), Monitor{1, false}},
      {wide, true, displays::Choice::one(4), Monitor{4, false}},
  };
  for (const auto& k : cases) {
    {
      // The block gives the lock back before select_monitor runs, since that call works on the
      // same fields.
      std::lock_guard lock(q().monitor_lock);
      q().monitors = k.monitors;
      q().all_displays_allowed = k.all_allowed;
      // Clearing the selection keeps an accepted choice from an earlier case from showing up in a
      // refused one.
      q().selection.reset();
    }
    // No display here is 777 lines high, so finding 777 afterwards proves that a refused choice
    // left the height alone.
    q().source_height = 777;
    EXPECT_EQ(c().select_monitor(k.choice), k.sent.has_value());
    std::vector<ControlMessage> want;
    if (k.sent) want.push_back(*k.sent);
    EXPECT_EQ(queued(), want);
    if (k.sent) {
      EXPECT_EQ(q().selection_now(), std::optional(k.choice));
      EXPECT_EQ(q().source_height.load(), *displays::source_height(k.choice, k.monitors));
    } else {
      EXPECT_FALSE(q().selection_now().has_value());
      EXPECT_EQ(q().source_height.load(), 777u);
    }
  }
}

TEST_F(ControllerTest, SelectMonitorWithAClosedQueueStoresButReportsFalse) {
  {
    std::lock_guard lock(q().monitor_lock);
    q().monitors = {monitor(0, 1920, 1080, 0), monitor(1, 1280, 800, 1920)};
  }
  shared->queues.control_queue.close();
  // False has two meanings: a refused choice, which stores nothing, and as here an accepted one
  // whose message could not be queued. A caller cannot take false as proof that the selection is
  // unchanged.
  EXPECT_FALSE(c().select_monitor(displays::Choice::one(1)));
  EXPECT_EQ(q().selection_now(), std::optional(displays::Choice::one(1)));
  EXPECT_EQ(q().source_height.load(), 800u);
}

// Copies of the controller drive the session from several threads while the
// adaptation runs its seconds: every message arrives whole and the
// adaptation's target never leaves its ceiling.
TEST_F(ControllerTest, CopiesDriveTheSessionFromSeveralThreads) {
  {
    std::lock_guard lock(q().monitor_lock);
    q().monitors = {monitor(0, 1920, 1080, 0), monitor(1, 1280, 800, 1920)};
    q().all_displays_allowed = true;
  }
  auto a = Adaptation::for_session(c(), shared->cells, 20000);
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Every thread owns its copy of the controller, yet the copies reach the same queue and
    // quality state, which is what the counts at the end rely on.
    threads.emplace_back([copy = c(), t]() mutable {
      for (int i = 0; i < kRounds; ++i) {
        // For any i the three threads have different values of (i + t) % 3, so each round makes
        // one call of each kind and the totals come to exactly kRounds per kind.
        switch ((i + t) % 3) {
          case 0: copy.set_preferences({std::uint32_t(1000 + i * 10), auto_res(), 30, true, true}); break;
          case 1: copy.set_video_codec(i % 2 == 0); break;
          default: copy.select_monitor(i % 2 == 0 ? displays::Choice::all() : displays::Choice::one(1)); break;
        }
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    // The adaptation object itself stays on this thread; the other threads affect it through the
    // shared state. Every ninth second reports 0.05 as its first figure, so the target has reasons
    // to move.
    a.second(i % 9 == 0 ? 0.05 : 0.0, 30.0, a.target, 60);
    EXPECT_LE(a.target, a.ceiling);
  }
  // Joining comes before draining, or messages still being sent would be missing from the counts.
  for (auto& t : threads) t.join();
  std::size_t quality = 0, codec = 0, monitors = 0;
  for (const auto& m : queued()) {
    quality += std::holds_alternative<Quality>(m);
    codec += std::holds_alternative<VideoCodec>(m);
    monitors += std::holds_alternative<Monitor>(m);
  }
  // The codec and monitor counts are exact because no call is refused: HEVC is on and unlocked,
  // and both displays together are 1920 + 1280 = 3200 pixels wide. The adaptation adds an unknown
  // number of Quality messages, hence the lower bound there.
  EXPECT_EQ(codec, std::size_t(kRounds));
  EXPECT_EQ(monitors, std::size_t(kRounds));
  EXPECT_GE(quality, std::size_t(kRounds));  // the controller's, and the adaptation's
}

}  // namespace
}  // namespace qs::viewer
