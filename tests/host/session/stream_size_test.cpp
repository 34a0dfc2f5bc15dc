// The size of a stream's picture: height limits, the picture the encoder
// limits are asked about and the stream size from the display, table by
// table.
#include <gtest/gtest.h>

#include "host/session/stream_size.h"

namespace qs::host::session {
namespace {

// Target and ceiling both have a floor of 360: 200 is raised to it, and so is 240. Above it the
// smaller value wins.
TEST(StreamSize, HeightLimits) {
  EXPECT_EQ(height_limit(200, height_ceiling(2160, 1080)), 360u);
  EXPECT_EQ(height_ceiling(2160, 240), 360u);
  EXPECT_EQ(height_limit(1440, height_ceiling(2160, 1080)), 1080u);
  EXPECT_EQ(height_limit(720, height_ceiling(2160, 1080)), 720u);
  EXPECT_EQ(height_limit(2880, height_ceiling(4320, 2880)), 2880u);
  // Capture limit: the target, the cap, then H; never below 360.
  EXPECT_EQ(capture_height_limit(1440, 0, 1080), 1080u);
  // The second argument is the cap, where 0 means none. The floor wins over it, so a cap of 300
  // gives 360.
  EXPECT_EQ(capture_height_limit(2880, 1080, 2880), 1080u);
  EXPECT_EQ(capture_height_limit(200, 0, 1080), 360u);
  EXPECT_EQ(capture_height_limit(1080, 300, 1080), 360u);
}

TEST(StreamSize, ExpectedPictureForTheEncoderLimits) {
  EXPECT_EQ(expected_picture({5120, 2880}, 2880), (platform::PixelSize{5120, 2880}));
  EXPECT_EQ(expected_picture({5120, 2880}, 1080), (platform::PixelSize{1920, 1080}));
  EXPECT_EQ(expected_picture({1366, 769}, 720), (platform::PixelSize{1278, 720}));  // 1278.9 → 1279 → even
}

TEST(StreamSize, FullHeight) {
  struct Case {
    const char* name;
    platform::PixelSize source;
    std::uint32_t limit;
    Sizing sizing;
    bool hardware;
    std::uint32_t want;
  };
  // Heights come out even and at least 2. Two 4K displays, 7680 x 2160, are halved to fit a width
  // of 3840, giving 1080. Software fits the 3840 x 2160 box either way round: 2160 x 5120 is
  // scaled by 3840 / 5120 = 0.75 to a height of 3840.
  const Case cases[] = {
      {"one display at its height", {1920, 1080}, 1080, Sizing::to_height, true, 1080},
      {"one display scaled down", {2880, 1800}, 1080, Sizing::to_height, true, 1080},
      {"odd heights round down to even", {1001, 801}, 2160, Sizing::to_height, true, 800},
      {"all displays, synthetic 1080p", {1920, 1080}, 1080, Sizing::pixel_budget, true, 1080},
      {"all displays, two 4K side by side", {7680, 2160}, 2160, Sizing::pixel_budget, true, 1080},
      {"all displays, tiny source", {1, 1}, 1080, Sizing::pixel_budget, true, 2},
      {"software fits 3840 wide", {7680, 2160}, 4320, Sizing::to_height, false, 1080},
      {"software fits 2160 short side", {5120, 2880}, 2880, Sizing::to_height, false, 2160},
      {"software portrait", {2160, 5120}, 5120, Sizing::to_height, false, 3840},
  };
  for (const Case& c : cases) EXPECT_EQ(full_height(c.source, c.limit, c.sizing, c.hardware), c.want) << c.name;
}

TEST(StreamSize, PixelBudgetKeepsTheShapeWithin4K) {
  // A limit of 1080 allows 1920 x 1080 pixels, half the source, so each side shrinks by the square
  // root of 0.5 to about 2715 x 763, then down to even. The next case is bound by the width of
  // 3840, and the last uses 360 in place of 100.
  EXPECT_EQ(pixel_budget_size({3840, 1080}, 1080), (platform::PixelSize{2714, 762}));
  EXPECT_EQ(pixel_budget_size({5120, 1440}, 2160), (platform::PixelSize{3840, 1080}));
  EXPECT_EQ(pixel_budget_size({1920, 1080}, 100), (platform::PixelSize{640, 360}));
}

}  // namespace
}  // namespace qs::host::session
