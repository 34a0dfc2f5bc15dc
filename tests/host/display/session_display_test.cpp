// Matching and restoring a session's display against the fake window
// server: physical mode switches in this process, virtual displays through
// real helper processes, and the session's display jobs.
#include <gtest/gtest.h>

#include "host/capture/virtual_display.h"
#include "host/display/jobs.h"
#include "tests/host/display/window_server_fixture.h"
#include "tests/support/log_capture.h"

namespace qs::host::display {
namespace {

// Equal to 2147483649. Each test starts its own window server, so the first virtual display made
// in a test gets this id whatever ran before.
constexpr std::uint32_t kFirstVirtual = 0x80000001u;

// Gives each test a fresh window server with two physical displays and a session cell wired to it.
// Tests act through the cell and then ask the server itself what changed, not only the session's
// own records.
class SessionDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::log_lines();
    // The server was already started by the member's constructor. After a skip here `cell` stays
    // null, which is fine because TearDown() does not touch it.
    if (!ws.ok()) GTEST_SKIP() << ws.why();
    ws.standard_layout(true);
    client = ws.client();
    ASSERT_TRUE(client);
    // The virtual display noted for capture is read through a free function and so is shared by
    // the whole process. It is cleared before and after each test to keep one test's display out
    // of the next.
    clear_virtual_display();
    DisplayServices s;
    // A plain pointer: `client` keeps the ownership and has to outlive the cell's use of it.
    s.config = client.get();
    s.launch.executable = QS_HOST_PROGRAM;
    // Helpers are separate processes and cannot use `client`. This variable in their environment
    // leads them to the same fake server.
    s.launch.env = environment_with({{"QUILLSTONE_WINDOW_SERVER", ws.socket()}});
    cell = std::make_shared<DisplayCell>(std::move(s));
  }
  void TearDown() override { clear_virtual_display(); }

  SessionDisplay& display() { return cell->display; }
  // Fills in by hand what a match of the physical screen reads, for tests that call it directly
  // and not through match_screen_job().
  void store_viewer(std::uint32_t w, std::uint32_t h, double scale = 1, std::uint32_t refresh = 60) {
    display().viewer = ViewerDisplay{scale, w, h, refresh};
    display().max_height = 2160;
    display().max_fps = 60;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // fixture lets go of the cell before the client it points to, and the server process ends last.
  test::WindowServerProcess ws;
  std::shared_ptr<platform::fake::WindowServerClient> client;
  SharedDisplay cell;
};

// Modes are checked by the ids of the standard layout: 1 is 1920x1080, 2 is 1280x720, 3 is
// 2560x1440. `changes` grows with each switch, here to 1 for the match, 2 for the layout choice
// and 3 for the restore.
TEST_F(SessionDisplayTest, PhysicalMatchSwitchesAndTheRestoreReturns) {
  store_viewer(1280, 720);
  auto text = display().match_physical_screen(0);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "physical display mode 1280x720 @ 60 Hz");
  EXPECT_EQ(ws.state()[1].mode, 2u);
  EXPECT_EQ(display().changes, 1u);

  // A second match keeps the first `before`.
  auto size = display().choose_mode(0, 2560, 1440, 2160);
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{2560, 1440}));
  // Still mode 1, not the 1280x720 mode in force just before the second switch. Otherwise the
  // restore would return to a mode the session itself had set.
  EXPECT_EQ(display().mode_change->before.id, 1u);

  display().restore();
  EXPECT_EQ(ws.state()[1].mode, 1u);
  EXPECT_EQ(display().changes, 3u);
  // A restore also closes the session for further changes, so a late request cannot switch a
  // display that nobody would put back.
  auto after = display().choose_mode(0, 1280, 720, 2160);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "The session has ended");
}

// The layout starts at 1920x1080, so the request succeeds without a switch. No `mode_change` is
// stored either, which leaves nothing to restore.
TEST_F(SessionDisplayTest, TheCurrentModeIsNotSwitchedAgain) {
  auto size = display().choose_mode(0, 1920, 1080, 1080);
  ASSERT_TRUE(size);
  EXPECT_EQ(display().changes, 0u);
  EXPECT_FALSE(display().mode_change);
}

TEST_F(SessionDisplayTest, AModeTheUserChoseIsLeftAlone) {
  store_viewer(1280, 720);
  ASSERT_TRUE(display().match_physical_screen(0));
  // Stands for the user picking mode 3 after the session had set mode 2. The restore must notice
  // that its own mode is no longer in force and leave the display alone, without logging a
  // failure.
  ws.ctl("set-current 1 3");
  display().restore();
  EXPECT_EQ(ws.state()[1].mode, 3u);
  EXPECT_FALSE(test::logged("could not restore session display"));
}

TEST_F(SessionDisplayTest, UndoOfALayoutMatchSwitchesBack) {
  ASSERT_TRUE(display().choose_mode(0, 1280, 720, 2160));
  ASSERT_TRUE(display().undo_layout_match());
  EXPECT_EQ(ws.state()[1].mode, 1u);
  EXPECT_FALSE(display().mode_change);
  EXPECT_TRUE(display().undo_layout_match());  // nothing left to undo
}

// The first argument is a position, not a display id: 0 is the primary display, 1 the second, -1
// all of them, and 5 lies past the end. Each refusal has its own text.
TEST_F(SessionDisplayTest, WhichDisplaysLayoutMatchingMayChange) {
  auto second = display().choose_mode(1, 1280, 720, 2160);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Layout matching currently supports the primary display only");
  auto all = display().choose_mode(-1, 1280, 720, 2160);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().to_string(), "Desktop layout matching is not available while all displays are shown");
  auto missing = display().choose_mode(5, 1280, 720, 2160);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Display unavailable");
  auto tiny = display().choose_mode(0, 100, 720, 2160);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().to_string(), "Invalid viewer dimensions");
  store_viewer(1280, 720);
  // Unlike choose_mode(), a physical match with all displays shown is no error: it succeeds with a
  // text saying that the modes stay as they are.
  EXPECT_EQ(display().match_physical_screen(-1), "every display's own mode (all displays are shown)");
}

TEST_F(SessionDisplayTest, NoModeOfTheViewersShape) {
  // 1280x1024 is 5:4 while the primary display's modes are all 16:9. A mode of another shape is
  // not taken as a substitute.
  store_viewer(1280, 1024);
  EXPECT_EQ(display().match_physical_screen(0), "the display's own mode (none has the viewer's shape)");
  EXPECT_EQ(display().changes, 0u);
}

TEST_F(SessionDisplayTest, ScreenMatchKeepsTheDisplayThatAlreadyFits) {
  auto r = display::match_screen_job(cell, {1920, 1080, 1.0, 60}, 0, 1080, 60);
  EXPECT_EQ(r.outcome, "the display's own mode (1920x1080 already matches)");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(ws.virtual_count(), 0u);
}

// The viewer's 1512x982 points at scale 2 make 3024x1964 pixels, which is the size noted for
// capture. Its 120 Hz is held to the limit of 60 passed last.
TEST_F(SessionDisplayTest, ScreenMatchShowsAVirtualDisplay) {
  auto r = display::match_screen_job(cell, {1512, 982, 2.0, 120}, 0, 2160, 60);
  EXPECT_EQ(r.outcome, "virtual display 1512x982 pt (HiDPI) @ 60 Hz");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.virtual_id, kFirstVirtual);
  EXPECT_EQ(capture::virtual_display(), (capture::VirtualDisplay{kFirstVirtual, 3024, 1964}));

  // A layout match restarts the helper with the asked size; the restore
  // takes it back to the viewer's.
  auto w = display::choose_mode_job(cell, 0, 1280, 800, 2160);
  EXPECT_EQ(w.outcome, (std::pair<std::uint32_t, std::uint32_t>{1280, 800}));
  EXPECT_TRUE(w.changed);
  // A restore needs no size, hence the zeros. It goes back to the mode made for the viewer, with
  // the refresh already limited to 60, and not to the physical display's mode.
  auto back = display::apply_mode_job(cell, display::LayoutMode::restore, 0, 0, 0, 2160, false);
  EXPECT_TRUE(back.outcome);
  EXPECT_TRUE(back.changed);
  EXPECT_EQ(display().virtual_mode, (VirtualMode{1512, 982, true, 60}));

  restore_display_job(cell);
  EXPECT_EQ(ws.virtual_count(), 0u);
  EXPECT_EQ(capture::virtual_display(), std::nullopt);
  auto late = display::match_screen_job(cell, {1280, 720, 1.0, 60}, 0, 1080, 60);
  EXPECT_EQ(late.outcome.error().to_string(), "The session has ended");
}

// A locked screen is a passing state, so there is no fallback to a physical mode. The session
// keeps `waiting_for_unlock` set through failed retries and clears it once a retry has made the
// display.
TEST_F(SessionDisplayTest, ALockedScreenWaitsForTheUnlock) {
  ws.ctl("lock 1");
  auto r = display::match_screen_job(cell, {1280, 720, 1.0, 60}, 0, 1080, 60);
  EXPECT_EQ(r.outcome, "waiting for unlock to create the virtual display");
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(display().waiting_for_unlock);
  EXPECT_TRUE(test::logged("virtual display unavailable on the lock screen (The Mac is locked); retrying after unlock"));

  auto still = display::retry_virtual_display_job(cell);
  EXPECT_FALSE(still.changed);
  EXPECT_TRUE(display().waiting_for_unlock);

  ws.ctl("lock 0");
  auto after = display::retry_virtual_display_job(cell);
  EXPECT_TRUE(after.changed);
  EXPECT_EQ(after.virtual_id, kFirstVirtual);
  EXPECT_FALSE(display().waiting_for_unlock);
  EXPECT_TRUE(test::logged("after unlock: virtual display 1280x720 pt @ 60 Hz"));
}

// Here creation fails with the screen unlocked, so the physical display is switched at once.
// `changed` is still true, but no virtual id is given.
TEST_F(SessionDisplayTest, AFailedVirtualDisplayFallsBackToAPhysicalMode) {
  ws.ctl("refuse create 1 1");
  auto r = display::match_screen_job(cell, {1280, 720, 1.0, 60}, 0, 1080, 60);
  EXPECT_EQ(r.outcome, "physical display mode 1280x720 @ 60 Hz");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.virtual_id, std::nullopt);
  EXPECT_TRUE(test::logged("virtual display unavailable (macOS did not create a virtual display (classes missing)); "
                           "switching the physical display instead"));
}

TEST_F(SessionDisplayTest, BadViewerScreensAndSyntheticCapture) {
  auto r = display::match_screen_job(cell, {200, 600, 1.0, 60}, 0, 1080, 60);
  EXPECT_EQ(r.outcome.error().to_string(), "Invalid viewer dimensions");
  // The size is checked before anything is stored, so a refused viewer leaves no trace in the
  // session.
  EXPECT_FALSE(display().viewer);

  // The last argument marks synthetic capture. A match is then refused, while a restore succeeds
  // because there is nothing to take back.
  auto refused = display::apply_mode_job(cell, display::LayoutMode::match, 0, 1280, 720, 1080, true);
  EXPECT_EQ(refused.outcome.error().to_string(), "Desktop layout matching is not available on this host yet");
  auto restored = display::apply_mode_job(cell, display::LayoutMode::restore, 0, 0, 0, 1080, true);
  EXPECT_TRUE(restored.outcome);
}

}  // namespace
}  // namespace qs::host::display
