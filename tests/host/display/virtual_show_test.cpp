// The show sequence and the restore in this process, on a virtual clock:
// the 3 s waits for the mode and for the switch, and what is undone.
#include "host/display/virtual_show.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "tests/host/display/window_server_fixture.h"
#include "tests/support/log_capture.h"

namespace qs::host::display {
namespace {

using namespace std::chrono_literals;

// The server is a real process but time is virtual, so the outcome of a timeout does not depend on
// the machine's speed.
class VirtualShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::log_lines();
    if (!ws.ok()) GTEST_SKIP() << ws.why();
    client = ws.client();
    ASSERT_TRUE(client);
  }

  test::WindowServerProcess ws;
  std::shared_ptr<platform::fake::WindowServerClient> client;
  VirtualClock clock;
  // A wait only advances `clock`, which lets the 3 s limits pass without sleeping. `waits` keeps
  // the address of `clock`, so the two must live equally long.
  Waits waits{&clock, [this](Duration d) { clock.advance(d); }};
};

TEST_F(VirtualShowTest, WithoutPhysicalDisplaysOnlyTheModeIsSet) {
  auto show = show_virtual(*client, {1280, 720, false, 60}, waits);
  ASSERT_TRUE(show) << show.error().to_string();
  EXPECT_TRUE(show->saved.empty());
  // A fresh VirtualClock gives the starting time, so equality means that no wait ever moved the
  // clock.
  EXPECT_EQ(clock.now().time_since_epoch(), VirtualClock().now().time_since_epoch());  // no wait at all
  // The lines are counted before and after, because the log may already hold this message from
  // another test.
  const std::size_t restored = test::count_logged("physical display layout restored");
  restore_layout(*client, std::move(*show), waits);
  EXPECT_EQ(ws.virtual_count(), 0u);
  // Nothing physical changed: the second configuration is cancelled.
  EXPECT_EQ(test::count_logged("physical display layout restored"), restored);
}

TEST_F(VirtualShowTest, AModeNeverOfferedFailsAfterThreeSeconds) {
  ws.standard_layout();
  // Delays the offer far beyond the limit, so the show has to give up by its deadline.
  ws.ctl("offer-late 1000");
  const Instant start = clock.now();
  auto show = show_virtual(*client, {1280, 720, true, 60}, waits);
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().to_string(), "The virtual display did not offer the viewer's resolution");
  // Not an exact 3 s: the clock moves in the steps of the waits and may pass the deadline by part
  // of one.
  EXPECT_GE(clock.now() - start, 3s);
  EXPECT_TRUE(test::logged("virtual display 2147483649: wanted VirtualMode { width: 1280, height: 720, hidpi: true, "
                           "refresh: 60.0 }, current None, listed "));
  EXPECT_EQ(ws.virtual_count(), 0u);
}

// The failure comes after the mirroring was asked for, so more has to be undone than the virtual
// display: both physical displays must end up mirroring nothing.
TEST_F(VirtualShowTest, ASwitchThatNeverShowsFailsAndIsUndone) {
  ws.standard_layout(true);
  ws.ctl("switch-late 1000000");
  auto show = show_virtual(*client, {1280, 720, false, 60}, waits);
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().to_string(), "macOS did not switch to the virtual display");
  auto s = ws.state();
  EXPECT_EQ(ws.virtual_count(), 0u);
  EXPECT_EQ(s[1].mirror, 0u);
  EXPECT_EQ(s[2].mirror, 0u);
}

TEST_F(VirtualShowTest, TheRestorePutsOriginsAndModesBack) {
  ws.standard_layout(true);
  auto show = show_virtual(*client, {1280, 720, false, 60}, waits);
  ASSERT_TRUE(show) << show.error().to_string();
  // One saved entry for each physical display, taken before the switch. The second keeps its x of
  // 1920, which the restore needs later.
  ASSERT_EQ(show->saved.size(), 2u);
  EXPECT_EQ(show->saved[1].x, 1920);
  // Someone moves the second display and switches the first meanwhile.
  int code = 0;
  auto tx = client->begin(code);
  // Puts display 2 below the first, at (0, 1080), and the next step gives display 1 mode 2. The
  // restore thus has both an origin and a mode to correct.
  ASSERT_EQ(tx->configure_origin(2, 0, 1080), 0);
  platform::DisplayModeInfo m2{2, 1280, 720, 1280, 60, true};
  ASSERT_EQ(tx->configure_mode(1, m2), 0);
  ASSERT_EQ(tx->complete(true), 0);
  const std::size_t restored = test::count_logged("physical display layout restored");
  restore_layout(*client, std::move(*show), waits);
  auto s = ws.state();
  EXPECT_EQ(s[2].x, 1920);
  EXPECT_EQ(s[2].y, 0);
  EXPECT_EQ(s[1].mode, 1u);
  // Exactly one more line: this restore was really committed, unlike the cancelled one when
  // nothing physical had changed.
  EXPECT_EQ(test::count_logged("physical display layout restored"), restored + 1);
}

// An error at the very start of the configuration must not leave a virtual display behind either.
TEST_F(VirtualShowTest, ABeginThatFailsIsAnError) {
  ws.standard_layout();
  ws.ctl("refuse begin 1000 1");
  auto show = show_virtual(*client, {1280, 720, false, 60}, waits);
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().to_string(), "Could not begin display configuration");
  EXPECT_EQ(ws.virtual_count(), 0u);
}

}  // namespace
}  // namespace qs::host::display
