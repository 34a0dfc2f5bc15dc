// The window's layout rules as pure functions: the statistics overlay's
// frame and width limit, the picture's fit without the core, page points
// as picture coordinates, the alert text's split; and the recording shell.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/fake/window_shell.h"
#include "platform/window_shell.h"
#include "tests/support/case_name.h"

namespace qs::platform {
namespace {

// Spans x 750 to 792 and y 8 to 38, near the top right of the 800 wide view the tests use.
constexpr NSRect kButton{750, 8, 42, 30};
// An empty rectangle stands for no button.
constexpr NSRect kNone{};

// Corners count 0 top left, 1 top right, 2 bottom left, 3 bottom right; w and h are the size the
// box asks for, want the frame it gets.
struct FrameCase {
  const char* name;
  std::uint32_t corner;
  double w, h;
  NSRect obstacle;
  NSRect want;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class OverlayFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(OverlayFrame, PlacesTheBoxInItsCorner) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(qs_overlay_frame(c.corner, 800, 600, c.w, c.h, c.obstacle), c.want);
}

// The margin is 12 on each side. Bottom right: 800 - 300 - 12 = 488 across and 600 - 100 - 12 =
// 488 down. Below the button: 38 + 12 = 50. Beside it: 750 - 12 - 12 = 726 wide. A box too large
// for the view is cut to 800 - 24 = 776 or 600 - 24 = 576.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayFrame,
    testing::Values(FrameCase{"top right moves below the button", 1, 300, 100, kButton, {488, 50, 300, 100}},
                    FrameCase{"bottom right", 3, 300, 100, kNone, {488, 488, 300, 100}},
                    FrameCase{"bottom right taller than the view", 3, 300, 700, kNone, {488, 12, 300, 576}},
                    FrameCase{"top left beside the button", 0, 300, 100, kButton, {12, 12, 300, 100}},
                    FrameCase{"top left narrowed by the button", 0, 900, 100, kButton, {12, 12, 726, 100}},
                    FrameCase{"bottom left", 2, 300, 100, kButton, {12, 488, 300, 100}},
                    FrameCase{"wider than the view", 1, 2000, 100, kNone, {12, 12, 776, 100}}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

TEST(OverlayMaxWidth, OnlyTheTopLeftCornerGivesWayToTheButton) {
  EXPECT_EQ(qs_overlay_max_width(0, 800, kButton), 726);
  EXPECT_EQ(qs_overlay_max_width(1, 800, kButton), 776);
  EXPECT_EQ(qs_overlay_max_width(0, 800, kNone), 776);
  // The margins alone take 24 of the 10, so the limit is held at 0 instead of going negative.
  EXPECT_EQ(qs_overlay_max_width(0, 10, kButton), 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A button whose place is not a number is ignored, giving the same 776 as no button.
  EXPECT_EQ(qs_overlay_max_width(0, 800, NSRect{nan, 8, 42, 30}), 776);
}

TEST(OverlayCorner, ValuesAboveThreeMeanTopLeft) {
  EXPECT_EQ(overlay_corner(3), 3u);
  EXPECT_EQ(overlay_corner(7), 0u);
  fake::RecordingWindowShell shell;
  shell.qs_set_overlay_position(7);
  EXPECT_EQ(shell.overlay_position(), 0u);
}

TEST(PictureFit, CentresThePictureInTheView) {
  WindowCore core;  // a core that is not ready fits the picture
  // 400 / 1920 scales 1080 to 225, and the 75 left over is split into 37.5 above and below.
  EXPECT_EQ(core.qs_rs_picture(400, 300, 1920, 1080, 2), (NSRect{0, 37.5, 400, 225}));
  // No picture yet: placed as 16 x 9.
  EXPECT_EQ(core.qs_rs_picture(400, 300, 0, 0, 1), (NSRect{0, 37.5, 400, 225}));
  EXPECT_EQ(fit_picture(1000, 500, 1080, 1080), (NSRect{250, 0, 500, 500}));
  const double inf = std::numeric_limits<double>::infinity();
  // An infinite or zero side counts as 1: the height is 9 / 16 = 0.5625 and the top is (1 -
  // 0.5625) / 2 = 0.21875.
  EXPECT_EQ(fit_picture(inf, 0, 16, 9), (NSRect{0, 0.21875, 1, 0.5625}));
}

TEST(PicturePoint, GivesFractionsClampedToThePicture) {
  WindowCore core;
  const NSRect picture{0, 37.5, 400, 225};
  // 100 / 400 = 0.25 and 112.5 / 225 = 0.5. The point comes back in the rectangle's x and y, with
  // the size left 0.
  EXPECT_EQ(core.qs_rs_picture_point(100, 37.5 + 112.5, picture), (NSRect{0.25, 0.5, 0, 0}));
  EXPECT_EQ(core.qs_rs_picture_point(-5, 10, picture), (NSRect{0, 0, 0, 0}));
  EXPECT_EQ(core.qs_rs_picture_point(900, 900, picture), (NSRect{1, 1, 0, 0}));
}

TEST(PageClip, TwoRegionsClipTheWebViewToTheirUnion) {
  const std::vector<NSRect> regions{{0, 0, 100, 50}, {300, 0, 100, 50}};
  const NSRect clip = ui_clip(kUiRegions, regions, 800, 600);
  EXPECT_EQ(clip, (NSRect{0, 0, 400, 50}));
  // Counted y up, as a view that grows upwards places it.
  const NSRect up = flipped(clip, 600);
  EXPECT_EQ(up, (NSRect{0, 550, 400, 50}));
  // The web view keeps its full size and is shifted so that its top, -550 + 600 = 50, meets the
  // clip's top; the page's first 50 rows show.
  EXPECT_EQ(web_view_frame(up, 800, 600), (NSRect{0, -550, 800, 600}));
  // (200, 20) lies inside the clip but in no region: the click reaches the picture.
  EXPECT_FALSE(ui_covers(kUiRegions, regions, 200, 20));
  EXPECT_TRUE(ui_covers(kUiRegions, regions, 0, 0));
  EXPECT_FALSE(ui_covers(kUiRegions, regions, 100, 20));  // right edge is outside
  EXPECT_TRUE(ui_covers(kUiWhole, {}, 200, 20));
  // The mode decides before the regions do: (0, 0) lies in the first region, yet a hidden page
  // covers nothing.
  EXPECT_FALSE(ui_covers(kUiHidden, regions, 0, 0));
}

TEST(PageClip, HiddenWholeAndHeldToTheContent) {
  EXPECT_EQ(ui_mode(kUiRegions, 0), kUiHidden);
  EXPECT_EQ(ui_mode(kUiRegions, 2), kUiRegions);
  EXPECT_EQ(ui_clip(kUiHidden, {{0, 0, 100, 50}}, 800, 600), NSRect{});
  EXPECT_EQ(ui_clip(kUiWhole, {}, 800, 600), (NSRect{0, 0, 800, 600}));
  // The first region reaches past the content and is cut to 100 x 100. The second has no width and
  // must not count, or the union would stretch to the origin.
  EXPECT_EQ(ui_clip(kUiRegions, {{700, 500, 300, 300}, {0, 0, 0, 10}}, 800, 600), (NSRect{700, 500, 100, 100}));
  EXPECT_EQ(ui_clip(kUiRegions, {{900, 0, 10, 10}}, 800, 600), NSRect{});
}

TEST(AlertText, SplitsAtTheFirstBlankLine) {
  EXPECT_EQ(split_alert("Quillstone could not start."), (AlertText{"Quillstone could not start.", ""}));
  // Later blank lines stay in the body.
  EXPECT_EQ(split_alert("Title\n\nfirst\n\nsecond"), (AlertText{"Title", "first\n\nsecond"}));
}

TEST(RecordingShell, RecordsCallsAndAnswersNeutrally) {
  fake::RecordingWindowShell shell;
  // The starting values differ from the expected 0, 0, 0 and 60, so each one must really be
  // written.
  double w = 1, h = 1, scale = 1, fps = 0;
  shell.qs_display_info(&w, &h, &scale, &fps);
  EXPECT_EQ((std::vector<double>{w, h, scale, fps}), (std::vector<double>{0, 0, 0, 60}));
  shell.qs_video_size(&w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  struct Seen {
    std::vector<std::string> events;
  } seen;
  QSCallbacks cb;
  cb.context = &seen;
  cb.on_closed = [](void* c) { static_cast<Seen*>(c)->events.push_back("closed"); };
  shell.qs_run("Quillstone", [](void* c) { static_cast<Seen*>(c)->events.push_back("ready"); }, cb);
  // A null text is recorded as the default message seen in the list below.
  shell.qs_connect_failed(nullptr);
  shell.qs_quit();
  const NSRect regions[] = {{0, 0, 100, 50}, {300, 0, 100, 50}};
  shell.qs_ui_present(kUiRegions, regions, 2);
  EXPECT_EQ(shell.qs_set_cursor(nullptr, 0, false, 1, 2, 16, 16), 0);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"ready", "closed"}));
  // Only actions are recorded; the size and display queries above leave no entry.
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"run Quillstone", "connect_failed Could not reach the host.",
                                                     "quit", "ui_present 1 (0, 0, 100, 50) (300, 0, 100, 50)",
                                                     "set_cursor 0 0 1 2 16 16"}));
  // What the shell does not make answers neutrally.
  EXPECT_EQ(shell.qs_choose_files(), nullptr);
  std::size_t len = 7;
  EXPECT_EQ(shell.qs_image_file("/nonexistent.png", &len), nullptr);
  EXPECT_FALSE(shell.qs_clipboard_has_files());
  WindowCore core;
  EXPECT_FALSE(core.qs_rs_ui_allows(nullptr));
  EXPECT_EQ(core.qs_rs_pointer(false, false, 10, 10), 0);
}

}  // namespace
}  // namespace qs::platform
