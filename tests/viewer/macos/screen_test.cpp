// The screen a window announces, from the shell's screen facts.
#include "viewer/macos/screen.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/fake/window_shell.h"

namespace qs::viewer::macos {
namespace {

TEST(WindowDisplay, RoundsAndHoldsTheScreenFacts) {
  platform::fake::RecordingWindowShell shell;
  // Width 1512.4 goes down to 1512 and refresh 119.88 up to 120; the exact half 982.5 must give
  // 983, where rounding half to even would give 982.
  shell.set_screen({1512.4, 982.5, 2, 119.88});
  const auto d = window_display(shell);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1512u);
  EXPECT_EQ(d->height, 983u);
  EXPECT_EQ(d->scale, 2);
  EXPECT_EQ(d->refresh, 120u);
  // Out-of-range values are held at the nearest 32-bit unsigned limit instead of refusing the
  // display.
  const auto huge = viewer_display(1e12, 800, 1, -5);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->width, 4294967295u);
  EXPECT_EQ(huge->refresh, 0u);
}

TEST(WindowDisplay, NoneWithoutAScreen) {
  platform::fake::RecordingWindowShell shell;  // 0, 0, 0, 60
  EXPECT_FALSE(window_display(shell));
  EXPECT_FALSE(viewer_display(1280, 800, 0, 60));  // a scale of 0
  // NaN is refused, not clamped like 1e12 above.
  EXPECT_FALSE(viewer_display(std::numeric_limits<double>::quiet_NaN(), 800, 1, 60));
}

}  // namespace
}  // namespace qs::viewer::macos
