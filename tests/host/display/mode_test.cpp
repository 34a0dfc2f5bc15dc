/*
 * Checks the arithmetic that picks a display mode for a viewer. One chooser ranks a physical
 * display's existing modes against the wanted size, height cap and refresh rate. For a virtual
 * display, VirtualMode::for_viewer computes the size and rate, and best_virtual_mode finds an
 * offered mode for such a request. Both choosers return a position in the list rather than a mode
 * id, and nothing when no mode qualifies.
 */
#include "host/display/mode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/case_name.h"

namespace qs::host::display {
namespace {

// px is the width in pixels, so 3840 with a width of 1920 means two pixels per point.
Mode m(std::uint32_t id, std::uint32_t w, std::uint32_t h, std::uint32_t px, double hz) { return {id, w, h, px, hz}; }

struct PhysicalCase {
  const char* name;
  std::vector<Mode> modes;
  std::uint32_t width, height, max_height;
  double refresh;
  // Zero-based position in modes: 1 is the second entry, whose id is 2 in the table. nullopt means
  // that no mode takes part.
  std::optional<std::size_t> winner;
};

class PhysicalChoice : public ::testing::TestWithParam<PhysicalCase> {};

TEST_P(PhysicalChoice, PicksTheBestFittingMode) {
  const auto& c = GetParam();
  EXPECT_EQ(best_physical_mode(c.modes, c.width, c.height, c.max_height, c.refresh), c.winner);
}

// In the larger-versus-smaller row both modes are 16:9 and miss 1920x1080 by 128x72, so only the
// direction of the miss separates them. In the shape row 1920x1200 has the exact width but is
// 16:10, and loses to 1680x945, which is exactly 16:9. The height cap is held to 360..2160: with
// 5000 asked, 5120x2880 is dropped although it equals the target.
INSTANTIATE_TEST_SUITE_P(
    Table, PhysicalChoice,
    ::testing::Values(
        PhysicalCase{"60 Hz beats 59.94 Hz for a 60 Hz viewer",
                     {m(1, 1920, 1080, 1920, 59.94), m(2, 1920, 1080, 1920, 60)}, 1920, 1080, 1080, 60, 1},
        PhysicalCase{"two pixels per point beat one",
                     {m(1, 1920, 1080, 1920, 60), m(2, 1920, 1080, 3840, 60)}, 1920, 1080, 1080, 60, 1},
        PhysicalCase{"a 30 Hz mode is penalised by 2",
                     {m(1, 1920, 1080, 1920, 30), m(2, 1280, 720, 1280, 60)}, 1920, 1080, 1080, 60, 1},
        PhysicalCase{"refresh 0 gets no low-rate penalty",
                     {m(1, 1920, 1080, 1920, 0), m(2, 1280, 720, 1280, 60)}, 1920, 1080, 1080, 60, 0},
        PhysicalCase{"equal scores: the first listed wins",
                     {m(1, 1920, 1080, 1920, 60), m(2, 1920, 1080, 1920, 60)}, 1920, 1080, 1080, 60, 0},
        PhysicalCase{"larger than the target loses to smaller",
                     {m(1, 2048, 1152, 2048, 60), m(2, 1792, 1008, 1792, 60)}, 1920, 1080, 2160, 60, 1},
        PhysicalCase{"shape counts three times", {m(1, 1920, 1200, 1920, 60), m(2, 1680, 945, 1680, 60)},
                     1920, 1080, 2160, 60, 1},
        PhysicalCase{"modes below 640x360 or above the cap take no part",
                     {m(1, 600, 400, 600, 60), m(2, 1024, 350, 1024, 60), m(3, 3840, 2160, 3840, 60)}, 1920, 1080,
                     1080, 60, std::nullopt},
        PhysicalCase{"max height 0 is a cap of 360",
                     {m(1, 640, 360, 640, 60), m(2, 1280, 720, 1280, 60)}, 1280, 720, 0, 60, 0},
        PhysicalCase{"max height 5000 is a cap of 2160",
                     {m(1, 3840, 2160, 3840, 60), m(2, 5120, 2880, 5120, 60)}, 5120, 2880, 5000, 60, 0}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

TEST(PhysicalChoice, ShapeCheckAllowsFivePercent) {
  EXPECT_TRUE(same_shape(m(1, 1920, 1080, 1920, 60), 2560, 1440));
  // 1920x1200 is 1.6 against 1.78, about 10% off.
  EXPECT_FALSE(same_shape(m(1, 1920, 1200, 1920, 60), 1920, 1080));
  EXPECT_TRUE(same_shape(m(1, 1920, 0, 1920, 60), 1920, 1));  // zero heights count as 1
}

struct SizingCase {
  const char* name;
  std::uint32_t width, height, max_height;
  double scale;
  std::uint32_t refresh, max_fps;
  VirtualMode expected;
};

class VirtualSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(VirtualSizing, SizesForTheViewer) {
  const auto& c = GetParam();
  EXPECT_EQ(VirtualMode::for_viewer(c.width, c.height, c.max_height, c.scale, c.refresh, c.max_fps), c.expected);
}

// Width shrinks along with a capped height: 3024 * 1080 / 1964 is 1662.9, which ends as the even
// 1662. For HiDPI, 982 doubled is 1964 and fits under 2160, whereas 1080 doubled is over its cap
// of 1080. The rate is the viewer's, or 60 when that is 0, limited by a frame-rate cap held to
// 24..240, so 0 with a cap of 10 gives 24.
INSTANTIATE_TEST_SUITE_P(
    Table, VirtualSizing,
    ::testing::Values(
        SizingCase{"3024x1964 at 2x under 1080 is not HiDPI", 3024, 1964, 1080, 2.0, 120, 60, {1662, 1080, false, 60}},
        SizingCase{"1512x982 at 2x under 2160 is HiDPI", 1512, 982, 2160, 2.0, 120, 120, {1512, 982, true, 120}},
        SizingCase{"scale 1 is never HiDPI", 1920, 1080, 2160, 1.0, 60, 60, {1920, 1080, false, 60}},
        SizingCase{"scale NaN is not HiDPI", 1920, 1080, 2160, NAN, 60, 60, {1920, 1080, false, 60}},
        SizingCase{"odd sizes become even", 1281, 721, 2160, 1.0, 60, 60, {1280, 720, false, 60}},
        SizingCase{"max height 0 caps at 360", 1920, 1080, 0, 1.0, 60, 60, {640, 360, false, 60}},
        SizingCase{"max height 5000 caps at 4320", 7680, 4320, 5000, 1.0, 60, 60, {7680, 4320, false, 60}},
        SizingCase{"unknown viewer rate: 60 at most", 1920, 1080, 1080, 1.0, 0, 120, {1920, 1080, false, 60}},
        SizingCase{"frame-rate cap 500 is 240", 1920, 1080, 1080, 1.0, 300, 500, {1920, 1080, false, 240}},
        SizingCase{"frame-rate cap 10 is 24", 1920, 1080, 1080, 1.0, 0, 10, {1920, 1080, false, 24}}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

TEST(VirtualSizing, PixelSizeDoublesInSixtyFourBits) {
  // Twice 0xFFFFFFF0 does not fit in 32 bits; the result stops at the largest value instead of
  // wrapping to 0xFFFFFFE0.
  const VirtualMode big{0xFFFFFFF0u, 0x90000000u, true, 60};
  EXPECT_EQ(big.pixel_width(), 0xFFFFFFFFu);
  EXPECT_EQ(big.pixel_height(), 0xFFFFFFFFu);
  EXPECT_EQ((VirtualMode{1512, 982, true, 60}.pixel_width()), 3024u);
}

TEST(VirtualModeChoice, ClosestRateAndUsableWin) {
  using I = platform::DisplayModeInfo;
  const std::vector<I> rates{{1, 1920, 1080, 1920, 59.94, true}, {2, 1920, 1080, 1920, 60, true}};
  EXPECT_EQ(best_virtual_mode(rates, 1920, 1080, 1920, 60), 1u);
  // The usable 30 Hz mode beats an unusable one at exactly 60 Hz, so usability outranks the rate.
  const std::vector<I> usable{{1, 1920, 1080, 1920, 60, false}, {2, 1920, 1080, 1920, 30, true}};
  EXPECT_EQ(best_virtual_mode(usable, 1920, 1080, 1920, 60), 1u);
  const std::vector<I> pixels{{1, 1512, 982, 1512, 60, true}, {2, 1512, 982, 3024, 60, true}};
  EXPECT_EQ(best_virtual_mode(pixels, 1512, 982, 3024, 60), 1u);
  // Neither mode is 4000 pixels wide, and there is no fallback to the nearest pixel width.
  EXPECT_EQ(best_virtual_mode(pixels, 1512, 982, 4000, 60), std::nullopt);
}

TEST(ModeText, DescriptionsAndDebugForms) {
  EXPECT_EQ((VirtualMode{1920, 1080, true, 59.94}.description()), "virtual display 1920x1080 pt (HiDPI) @ 59.94 Hz");
  EXPECT_EQ((VirtualMode{1920, 1080, false, 60}.description()), "virtual display 1920x1080 pt @ 60 Hz");
  EXPECT_EQ((VirtualMode{1920, 1080, false, 60}.debug()),
            "VirtualMode { width: 1920, height: 1080, hidpi: false, refresh: 60.0 }");
  EXPECT_EQ(m(3, 1, 2, 4, 59.94).debug(), "Mode { id: 3, width: 1, height: 2, pixels: 4, refresh: 59.94 }");
  // Equality compares the rate as a plain double, so a mode with a NaN rate differs even from an
  // identical one.
  EXPECT_FALSE(m(1, 1, 1, 1, NAN) == m(1, 1, 1, 1, NAN));
}

}  // namespace
}  // namespace qs::host::display
