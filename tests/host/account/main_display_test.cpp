/*
 * Checks where the size of the main display comes from: the display layer, the fixed synthetic
 * size, or a source set for the whole program.
 */
#include "host/account/main_display.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fake/display_server.h"

namespace qs::host::account {
namespace {

TEST(MainDisplaySize, TakesTheMainDisplayFromTheDisplayLayer) {
  platform::fake::FakeDisplayServer displays({2880, 1800});
  EXPECT_EQ(main_display_size(false, displays), (DisplaySize{2880, 1800}));
}

TEST(MainDisplaySize, SyntheticCaptureGivesTheSyntheticDisplayWithoutAsking) {
  platform::fake::FakeDisplayServer displays({2880, 1800});
  EXPECT_EQ(main_display_size(true, displays), (DisplaySize{1920, 1080}));
  // The count shows that the fixed size was chosen before the display layer was asked, not after a
  // failed question.
  EXPECT_EQ(displays.questions(), 0);
}

TEST(MainDisplaySize, FallsBackWhenTheDisplayLayerCannotAnswer) {
  platform::fake::FakeDisplayServer displays;
  displays.set_unavailable("no display");
  EXPECT_EQ(main_display_size(false, displays), (DisplaySize{1920, 1080}));
  // An answer of 0 by 0 is treated like no answer.
  displays.set_main_display({0, 0});
  EXPECT_EQ(main_display_size(false, displays), (DisplaySize{1920, 1080}));
}

TEST(MainDisplaySize, AsksTheSourceTheProgramSet) {
  // The source is shared by the whole process, so it is cleared first to start from a known state.
  set_main_display_source({});
  EXPECT_EQ(main_display_size(), (DisplaySize{1920, 1080}));
  platform::fake::FakeDisplayServer displays({2560, 1440});
  set_main_display_source([&] { return main_display_size(false, displays); });
  EXPECT_EQ(main_display_size(), (DisplaySize{2560, 1440}));
  EXPECT_EQ(displays.questions(), 1);
  // The lambda refers to the local displays object, so it has to be removed before that object is
  // destroyed.
  set_main_display_source({});
}

}  // namespace
}  // namespace qs::host::account
