// The presentation's reports for the process's records: the smoothness
// minute hears received and shown pictures, and the first picture on screen
// is logged once.
#include "viewer/macos/shown.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "viewer/app/logging.h"
#include "viewer/session/smoothness.h"

namespace qs::viewer::macos {
namespace {

TEST(Shown, PicturesGoIntoTheMinuteAndTheFirstOnScreenIsLoggedOnce) {
  (void)test::log_lines();
  smoothness::minute().reset();
  logging::FIRST_FRAME = false;
  const std::size_t before = test::count_logged("first frame on screen");
  const Instant t0{};
  for (std::uint32_t i = 0; i < 3; ++i) {
    received(i * 1500);
    shown(t0 + std::chrono::microseconds(16'667) * i, i * 1500);
  }
  const auto [received_intervals, shown_intervals] = smoothness::minute().with(
      [](const smoothness::Smoothness& s) { return std::pair(s.received_intervals.size(), s.shown_intervals.size()); });
  EXPECT_EQ(received_intervals, 2u);
  EXPECT_EQ(shown_intervals, 2u);
  EXPECT_TRUE(logging::FIRST_FRAME);
  EXPECT_EQ(test::count_logged("first frame on screen"), before + 1);
  smoothness::minute().reset();
}

}  // namespace
}  // namespace qs::viewer::macos
