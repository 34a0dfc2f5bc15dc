// The control channel's companion tasks: the viewer-away timer on the
// virtual clock, pointer following (the shown area's geometry as a table,
// then the task over a real data channel) and the pointer visibility
// fallback.
#include <gtest/gtest.h>

#include <mutex>

#include "host/session/away.h"
#include "host/session/pointer_visibility.h"
#include "base/task_handle.h"
#include "protocol/monitor.h"
#include "tests/support/case_name.h"
#include "tests/host/session/channels_support.h"
#include "tests/support/log_capture.h"
#include "tests/transport/datachannel/async_pair.h"
#include "tests/transport/datachannel/viewer_channels.h"

namespace qs::host::session {
namespace {

using namespace std::chrono_literals;
using datachannel::DataChannel;
using datachannel::testing::AsyncPair;

// The id is index + 1, so it differs from the index in each entry and code that mixes up the two
// picks the wrong display.
capture::DisplayEntry display(std::uint32_t index, std::uint32_t w, std::uint32_t h, int x, int y, double scale,
                              bool primary) {
  return capture::DisplayEntry{.name = "",
                               .scale = scale,
                               .index = index,
                               .width = w,
                               .height = h,
                               .x = x,
                               .y = y,
                               .display_id = index + 1,
                               .primary = primary};
}

// ---- the shown area ----

struct AreaCase {
  const char* name;
  std::vector<capture::DisplayEntry> displays;
  std::uint32_t selected;
  double x, y;
  std::optional<std::pair<double, double>> expected;
};
std::string describe(const AreaCase& c) { return c.name; }

class ShownArea : public ::testing::TestWithParam<AreaCase> {};

// The doubles are compared exactly. That holds because the expected fractions (0, 0.25, 0.5, 1)
// have exact binary forms; a new row with a value such as 0.1 could fail on rounding alone.
TEST_P(ShownArea, PointerAsFractions) {
  const auto& c = GetParam();
  EXPECT_EQ(pointer_fraction(c.displays, c.selected, c.x, c.y), c.expected);
}

// Two displays side by side. Together they cover x from 0 to 3840, so 1920 is both the second
// one's left edge (fraction 0) and the middle of the whole area (fraction 0.5).
const std::vector<capture::DisplayEntry> kTwo = {display(0, 1920, 1080, 0, 0, 1, true),
                                                 display(1, 1920, 1080, 1920, 0, 1, false)};

// The first row shows the origin being taken off: (2880 - 1920) / 1920 = 0.5 and 270 / 1080 =
// 0.25. In the scaled row 2880 pixels at scale 2 are 1440 points, so 720 gives 0.5, and 450 of 900
// points gives 0.5 as well. A width of 0 must give no value, as there is nothing to divide by.
INSTANTIATE_TEST_SUITE_P(
    Table, ShownArea,
    ::testing::Values(
        AreaCase{"middle of the chosen display", kTwo, 1, 1920 + 960, 270, std::pair{0.5, 0.25}},
        AreaCase{"left of and above the display is 0", kTwo, 1, 100, -50, std::pair{0.0, 0.0}},
        AreaCase{"right of and below the display is 1", kTwo, 0, 2500, 2000, std::pair{1.0, 1.0}},
        AreaCase{"all displays: the right one's left edge is one half", kTwo, protocol::kAllDisplays, 1920, 540,
                 std::pair{0.5, 0.5}},
        AreaCase{"an unknown index falls back to the primary display", kTwo, 7, 960, 540, std::pair{0.5, 0.5}},
        AreaCase{"no such display and no primary", {display(3, 100, 100, 0, 0, 1, false)}, 7, 1, 1, std::nullopt},
        AreaCase{"pixels over the scale give points",
                 {display(0, 2880, 1800, 0, 0, 2, true)},
                 0,
                 720,
                 450,
                 std::pair{0.5, 0.5}},
        AreaCase{"an unusable scale counts as 1",
                 {display(0, 1000, 1000, 0, 0, std::nan(""), true)},
                 0,
                 250,
                 500,
                 std::pair{0.25, 0.5}},
        AreaCase{"an empty area sends nothing", {display(0, 0, 1000, 0, 0, 1, true)}, 0, 0, 0, std::nullopt},
        AreaCase{"no displays at all", {}, protocol::kAllDisplays, 0, 0, std::nullopt}),
    test::DescribedName{});

// ---- tasks over a real control channel ----

class ControlPair : public ::testing::Test {
 protected:
  void SetUp() override {
    test::log_lines();
    // The test's name serves as session id, so logged() can tell the lines of one test from those
    // of another.
    session_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::tie(viewer, host) = testing::open_channel(p, "control");
    ASSERT_TRUE(viewer && host);
  }

  template <class F>
  bool until(F done, Duration limit = 5s) {
    return testing::until(p, done, limit);
  }

  // `expect`: how many messages are due within the window (see testing::received).
  std::vector<std::string> received(Duration window, std::size_t expect = 0) {
    return testing::received(p, viewer, window, 1ms, expect);
  }

  // Both the session field and the text must be on the same line. A match in another session's
  // line does not count.
  bool logged(const std::string& text) {
    for (const auto& l : test::log_lines().lines())
      if (l.find("session=\"" + session_id + "\"") != std::string::npos && l.find(text) != std::string::npos)
        return true;
    return false;
  }

  // Declared first and so destroyed last: the two channel ends below are released while the link
  // and its context still exist.
  AsyncPair p;
  std::shared_ptr<DataChannel> viewer;
  std::shared_ptr<DataChannel> host;
  std::string session_id;
};

TEST_F(ControlPair, AwayTimerEndsTheSessionAfterAMinute) {
  auto [tx, rx] = channel<std::string>(1);
  auto timer = TaskHandle::spawn(p.ctx.get_executor(), viewer_away_timer(session_id, tx, p.clock));
  // One second short of the limit nothing may be queued. The next second reaches exactly 60 s,
  // where the task sends the session id and finishes.
  p.advance(59s);
  EXPECT_FALSE(rx.try_recv());
  p.advance(1s);
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>(session_id));
  EXPECT_TRUE(timer.finished());
  EXPECT_TRUE(logged("the viewer stayed in the background for a minute: ending the session"));
}

TEST_F(ControlPair, AwayTimerAbortedAt59SecondsEndsNothing) {
  auto [tx, rx] = channel<std::string>(1);
  auto timer = TaskHandle::spawn(p.ctx.get_executor(), viewer_away_timer(session_id, tx, p.clock));
  p.advance(59s);
  timer.abort();
  // Moves the clock to 64 s, past the deadline the aborted timer had. Without this step the check
  // below would hold for a timer that is still waiting.
  p.advance(5s);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(logged("the viewer stayed in the background"));
}

// The test writes the position while a job on another thread may read it, so `at` is touched only
// under the mutex. The counter is atomic and needs no lock.
struct PointerScript {
  std::mutex mu;
  std::optional<platform::PointerLocation> at;
  std::atomic<int> listings{0};
};

// The only display is 1000x500 at the origin, which makes the fractions easy to work out: the
// pointer at (250, 250) is at 0.25 and 0.5.
SessionHooks follow_hooks(std::shared_ptr<PointerScript> s) {
  SessionHooks h = default_hooks();
  h.list_displays = [s]() -> Result<std::vector<capture::DisplayEntry>> {
    ++s->listings;
    return std::vector<capture::DisplayEntry>{display(0, 1000, 500, 0, 0, 1, true)};
  };
  h.pointer_location_job = [s] {
    std::lock_guard lock(s->mu);
    return s->at;
  };
  return h;
}

TEST_F(ControlPair, PointerFollowingSendsMovesOnly) {
  auto script = std::make_shared<PointerScript>();
  script->at = platform::PointerLocation{250, 250};
  auto selected = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto follow = std::make_shared<std::atomic<bool>>(false);
  auto ticks = TaskHandle::spawn(p.ctx.get_executor(), tick_task(host, selected, follow, follow_hooks(script), p.clock));
  EXPECT_TRUE(received(200ms).empty());
  // While following is off the task does not even ask for the display list.
  EXPECT_EQ(script->listings, 0);

  follow->store(true);
  EXPECT_EQ(received(300ms, 1), std::vector<std::string>{R"({"type":"pointer","x":0.25,"y":0.5})"});
  {
    std::lock_guard lock(script->mu);
    // The fractions become 0.2504 and 0.5004, each 0.0004 away from what was sent last, so no
    // message follows.
    script->at = platform::PointerLocation{250.4, 250.2};  // less than a thousandth
  }
  EXPECT_TRUE(received(200ms).empty());
  {
    std::lock_guard lock(script->mu);
    // Outside the display on both axes: 1500 / 1000 is cut to 1 and -3 / 500 to 0.
    script->at = platform::PointerLocation{1500, -3};
  }
  EXPECT_EQ(received(200ms, 1), std::vector<std::string>{R"({"type":"pointer","x":1.0,"y":0.0})"});
  // Off and on again: the same position is sent anew.
  follow->store(false);
  // The pause has to last long enough for the task to notice that following is off. Otherwise it
  // would see no change and would not send the position again.
  EXPECT_TRUE(received(100ms).empty());
  follow->store(true);
  EXPECT_EQ(received(100ms, 1), std::vector<std::string>{R"({"type":"pointer","x":1.0,"y":0.0})"});
  // The display list is read at most every 2 s while following.
  const int before = script->listings;
  (void)received(4100ms);
  // The 4.1 s window has room for two reads at 2 s intervals. At least one read shows that the
  // list is refreshed at all and not kept from the start.
  EXPECT_GE(script->listings - before, 1);
  EXPECT_LE(script->listings - before, 2);

  // Once the channel has closed, the next move fails to go out.
  viewer->close();
  (void)until([] { return false; }, 200ms);
  {
    std::lock_guard lock(script->mu);
    // The task sends only when the position changes, so it needs a real move (now 0.01 and 0.02)
    // to run into the closed channel and end.
    script->at = platform::PointerLocation{10, 10};
  }
  EXPECT_TRUE(until([&] { return ticks.finished(); }));
}

struct CursorScript {
  std::mutex mu;
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  std::uint64_t id = 7;
  bool visible = true;
  // The image id the task passed in on each sample, in order; empty optional when it had none yet.
  std::vector<std::optional<std::uint64_t>> asked;
  bool reset = false;
};

SessionHooks cursor_hooks(std::shared_ptr<CursorScript> s) {
  SessionHooks h = default_hooks();
  h.cursor_sample_job = [s](std::optional<std::uint64_t> last) -> std::optional<capture::CursorSample> {
    std::lock_guard lock(s->mu);
    s->asked.push_back(last);
    capture::CursorSample c;
    // An empty `last` also differs from the id, so the first sample carries the image. Later
    // samples carry it only after the id has changed.
    if (last != s->id) c.png = s->png;
    c.id = s->id;
    c.visible = s->visible;
    c.hot_x = 1;
    c.hot_y = 2;
    c.width = 16;
    c.height = 24;
    return c;
  };
  h.reset_cursor_visibility = [s] { s->reset = true; };
  return h;
}

TEST_F(ControlPair, CursorImageOnceThenVisibilityChanges) {
  auto script = std::make_shared<CursorScript>();
  auto task = TaskHandle::spawn(p.ctx.get_executor(),
                                pointer_visibility_task(host, session_id, cursor_hooks(script), p.clock));
  // The png field is the base64 form of the four scripted bytes. The receiver gets size and hot
  // spot in the same message.
  EXPECT_EQ(received(200ms, 1), std::vector<std::string>{
                                 R"({"type":"cursor","visible":true,"png":"iVBORw==","hotX":1.0,"hotY":2.0,)"
                                 R"("width":16.0,"height":24.0})"});
  EXPECT_TRUE(script->reset);
  EXPECT_TRUE(logged("pointer visibility fallback: typing heuristic"));
  {
    std::lock_guard lock(script->mu);
    script->visible = false;
  }
  // Only the visibility changed, and the task already holds image 7, so the message has no png
  // field.
  EXPECT_EQ(received(100ms, 1), std::vector<std::string>{
                                 R"({"type":"cursor","visible":false,"hotX":1.0,"hotY":2.0,"width":16.0,"height":24.0})"});
  {
    std::lock_guard lock(script->mu);
    ASSERT_FALSE(script->asked.empty());
    // The task must hand back the id of the image it last got, or the hook would return the
    // picture with every sample.
    EXPECT_EQ(script->asked.back(), std::optional<std::uint64_t>(7));
    // Id and bytes change under one lock, so no sample can pair the new id with the old image. The
    // bytes 1, 2, 3 become "AQID".
    script->id = 8;
    script->png = {1, 2, 3};
  }
  EXPECT_EQ(received(100ms, 1), std::vector<std::string>{
                                 R"({"type":"cursor","visible":false,"png":"AQID","hotX":1.0,"hotY":2.0,)"
                                 R"("width":16.0,"height":24.0})"});
  viewer->close();
  (void)until([] { return false; }, 200ms);
  {
    std::lock_guard lock(script->mu);
    script->visible = true;  // the next message fails to go out
  }
  // The log lines checked below are about the stream's end, so there is no point in looking for
  // them before the task has finished.
  ASSERT_TRUE(until([&] { return task.finished(); }));
  EXPECT_TRUE(logged("pointer stream ended"));
  EXPECT_TRUE(logged("app_hides=0 obscure_hides_ignored=0"));
}

}  // namespace
}  // namespace qs::host::session
