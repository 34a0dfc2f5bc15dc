/*
 * Checks where the main display size comes from: the display layer, the fixed synthetic size, or
 * the fallback. A fake display server supplies the answers and counts how often it is asked.
 */
#include "host/records/main_display.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fake/display_server.h"

namespace qs::capture {
namespace {

TEST(MainDisplaySize, TakesTheMainDisplayFromTheDisplayLayer) {
  platform::fake::FakeDisplayServer displays({2880, 1800});
  EXPECT_EQ(main_display_size(false, displays), (DisplaySize{2880, 1800}));
}

// The size alone would not show that the server was left alone, so the question count is checked
// too.
TEST(MainDisplaySize, SyntheticCaptureGivesTheSyntheticDisplayWithoutAsking) {
  platform::fake::FakeDisplayServer displays({2880, 1800});
  EXPECT_EQ(main_display_size(true, displays), (DisplaySize{1920, 1080}));
  EXPECT_EQ(displays.questions(), 0);
}

TEST(MainDisplaySize, FallsBackWhenTheDisplayLayerCannotAnswer) {
  platform::fake::FakeDisplayServer displays;
  displays.set_unavailable("no display");
  EXPECT_EQ(main_display_size(false, displays), (DisplaySize{1920, 1080}));
  displays.set_main_display({0, 0});
  EXPECT_EQ(main_display_size(false, displays), (DisplaySize{1920, 1080}));
}

// Presence of the variable decides, not its value. It is process-wide, hence the unset before and
// after.
TEST(MainDisplaySize, SyntheticSwitchCountsWhenSetToTheEmptyValue) {
  ::unsetenv("QUILLSTONE_SYNTHETIC");
  EXPECT_FALSE(synthetic_capture_on());
  ::setenv("QUILLSTONE_SYNTHETIC", "", 1);
  EXPECT_TRUE(synthetic_capture_on());
  EXPECT_EQ(main_display_size(), (DisplaySize{1920, 1080}));
  ::unsetenv("QUILLSTONE_SYNTHETIC");
}

}  // namespace
}  // namespace qs::capture
