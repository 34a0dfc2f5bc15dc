// The monitor helpers over tables of monitor lists.
#include "viewer/media/displays.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace qs::viewer::displays {
namespace {

using protocol::MonitorInfo;

// The defaults describe an unnamed monitor at the origin with scale 1, so a table row spells out
// only what matters to its case.
MonitorInfo mon(std::uint32_t index, std::uint32_t width, std::uint32_t height, std::int32_t x = 0,
                std::int32_t y = 0, double scale = 1.0, std::string name = "") {
  MonitorInfo m;
  m.index = index;
  m.name = std::move(name);
  m.width = width;
  m.height = height;
  m.x = x;
  m.y = y;
  m.scale = scale;
  return m;
}

// NaN compares false with everything, so a plain "zero or less" test on the scale would let it
// through; the table needs it as a case of its own beside scale 0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two 2560 × 1440 side by side.
const std::vector<MonitorInfo> kPair = {mon(0, 2560, 1440), mon(1, 2560, 1440, 2560)};
// Three monitors; the last one's index is not its place.
const std::vector<MonitorInfo> kThree = {mon(4, 1920, 1080), mon(7, 1920, 1200, 1920), mon(2, 1280, 1024, -1280)};

// The expected heights of all displays fit one rule: shrink the desktop to at most 3840 pixels
// wide, then take the height of a 16:9 picture with the same area. 5120 × 1440 becomes 3840 ×
// 1080, or 4147200 pixels, and the square root of 4147200 × 9 / 16 is 1527. A 16:9 desktop within
// that width keeps its own height.
struct DesktopCase {
  const char* name;
  std::vector<MonitorInfo> monitors;
  std::optional<Pixels> desktop;
  std::optional<std::uint32_t> all_height;  // source_height of all displays
};

class Desktop : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(Desktop, PixelsAndAllDisplaysHeight) {
  const auto& c = GetParam();
  EXPECT_EQ(desktop_pixels(c.monitors), c.desktop);
  EXPECT_EQ(source_height(Choice::all(), c.monitors), c.all_height);
}

// Positions are in points and sizes in pixels, so each size is divided by its scale, the bounding
// box is taken, and the box is multiplied by the largest scale. In the mixed desktop, 2880 × 1800
// at scale 2 covers 1440 × 900 points; with its neighbour the box is 3360 × 1080 points, hence
// 6720 × 2160 pixels. Overlapping monitors are laid in a row first: the mirrored pair gives 1920 ×
// 540 points. In the extreme case the right edge, 2147483647 + 4294967295, exceeds 32 bits and the
// width clamps to the largest value.
INSTANTIATE_TEST_SUITE_P(
    Table, Desktop,
    ::testing::Values(
        DesktopCase{"empty list", {}, std::nullopt, std::nullopt},
        DesktopCase{"two 2560x1440 side by side", kPair, Pixels{5120, 1440}, 1527},
        DesktopCase{"one 3840x2160", {mon(0, 3840, 2160)}, Pixels{3840, 2160}, 2160},
        DesktopCase{"one 1920x1080", {mon(0, 1920, 1080)}, Pixels{1920, 1080}, 1080},
        DesktopCase{"one 2560x1600", {mon(0, 2560, 1600)}, Pixels{2560, 1600}, 1518},
        DesktopCase{"two mirrored 1920x1080 at scale 2 become a row",
                    {mon(0, 1920, 1080, 0, 0, 2.0), mon(1, 1920, 1080, 0, 0, 2.0)},
                    Pixels{3840, 1080},
                    1527},
        DesktopCase{"touching edges are no overlap",
                    {mon(0, 1920, 1080), mon(1, 1920, 1080, 0, 1080)},
                    Pixels{1920, 2160},
                    1527},
        DesktopCase{"a gap and a negative origin span the bounding box",
                    {mon(0, 1000, 500), mon(1, 1000, 500, -1500, 100)},
                    Pixels{2500, 600},
                    919},
        DesktopCase{"scale 0 counts as 1", {mon(0, 1920, 1080, 0, 0, 0.0)}, Pixels{1920, 1080}, 1080},
        DesktopCase{"scale NaN counts as 1", {mon(0, 1920, 1080, 0, 0, kNaN)}, Pixels{1920, 1080}, 1080},
        DesktopCase{"the largest scale sizes a mixed desktop",
                    {mon(0, 2880, 1800, 0, 0, 2.0), mon(1, 1920, 1080, 1440)},
                    Pixels{6720, 2160},
                    1633},
        DesktopCase{"a 9000-pixel-wide desktop", {mon(0, 4500, 2000), mon(1, 4500, 2000, 4500)}, Pixels{9000, 2000},
                    1357},
        DesktopCase{"a zero-sized monitor is at least one point", {mon(0, 0, 0)}, Pixels{1, 1}, 2},
        DesktopCase{"an extreme desktop clamps",
                    {mon(0, 4294967295u, 10), mon(1, 4294967295u, 10, 2147483647)},
                    Pixels{4294967295u, 10},
                    66}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// An empty choice means nothing was chosen, which differs from choosing all displays. An empty
// height is expected only where the list has no monitor to fall back on.
struct HeightCase {
  const char* name;
  std::optional<Choice> choice;
  std::vector<MonitorInfo> monitors;
  std::optional<std::uint32_t> height;
};

class Height : public ::testing::TestWithParam<HeightCase> {};

TEST_P(Height, OfTheChoice) { EXPECT_EQ(source_height(GetParam().choice, GetParam().monitors), GetParam().height); }

// A choice names a monitor's index, not its place in the list: 7 is the second entry of kThree.
// The three heights there differ (1080, 1200, 1024), so each result shows which monitor was taken.
// A single monitor's height is its own, without the 16:9 conversion used for all displays.
INSTANTIATE_TEST_SUITE_P(
    Table, Height,
    ::testing::Values(HeightCase{"a listed monitor", Choice::one(7), kThree, 1200},
                      HeightCase{"an unknown index takes the first", Choice::one(9), kThree, 1080},
                      HeightCase{"no choice takes the first", std::nullopt, kThree, 1080},
                      HeightCase{"one monitor of an empty list", Choice::one(0), {}, std::nullopt},
                      HeightCase{"no choice on an empty list", std::nullopt, {}, std::nullopt}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// An empty next means there is nothing to switch to. all_allowed is only the caller's permission:
// a single monitor or too wide a desktop still keeps all displays out of the cycle.
struct NextCase {
  const char* name;
  std::optional<Choice> current;
  std::vector<MonitorInfo> monitors;
  bool all_allowed;
  std::optional<Choice> next;
};

class Next : public ::testing::TestWithParam<NextCase> {};

TEST_P(Next, InTheCycle) {
  const auto& c = GetParam();
  EXPECT_EQ(next(c.current, c.monitors, c.all_allowed), c.next);
}

// Together 9000 pixels wide, beyond the 8192 up to which all displays are offered.
const std::vector<MonitorInfo> kWide = {mon(0, 4500, 2000), mon(1, 4500, 2000, 4500)};

// The cycle follows list order, not index order: kThree goes 4, 7, 2, all displays, then 4 again.
// A current choice that is missing, unknown or not on offer is treated as the first monitor, so
// the step leads to the second, 7, and not to the first. The width limit is inclusive: 4096 + 4096
// = 8192 still offers all displays, while 4096 + 4097 = 8193 wraps to the first monitor.
INSTANTIATE_TEST_SUITE_P(
    Table, Next,
    ::testing::Values(
        NextCase{"empty list", std::nullopt, {}, true, std::nullopt},
        NextCase{"one monitor", Choice::one(0), {mon(0, 1920, 1080)}, true, std::nullopt},
        NextCase{"one monitor never offers all displays", Choice::all(), {mon(0, 1920, 1080)}, true, std::nullopt},
        NextCase{"first to second", Choice::one(4), kThree, true, Choice::one(7)},
        NextCase{"last monitor to all displays", Choice::one(2), kThree, true, Choice::all()},
        NextCase{"all displays back to the first", Choice::all(), kThree, true, Choice::one(4)},
        NextCase{"last monitor wraps when all displays are not allowed", Choice::one(2), kThree, false,
                 Choice::one(4)},
        NextCase{"all displays not offered counts as the first", Choice::all(), kThree, false, Choice::one(7)},
        NextCase{"no choice counts as the first", std::nullopt, kThree, true, Choice::one(7)},
        NextCase{"an unknown index counts as the first", Choice::one(99), kThree, true, Choice::one(7)},
        NextCase{"a 9000-pixel-wide desktop cycles monitors only", Choice::one(1), kWide, true, Choice::one(0)},
        NextCase{"8192 pixels wide still offers all displays", Choice::one(1),
                 {mon(0, 4096, 2000), mon(1, 4096, 2000, 4096)}, true, Choice::all()},
        NextCase{"8193 pixels wide does not", Choice::one(1), {mon(0, 4096, 2000), mon(1, 4097, 2000, 4096)}, true,
                 Choice::one(0)},
        NextCase{"two monitors without all displays", Choice::one(1), kPair, false, Choice::one(0)}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

struct LabelCase {
  const char* name;
  Choice choice;
  std::vector<MonitorInfo> monitors;
  std::string label;
};

class Label : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Label, Text) { EXPECT_EQ(label(GetParam().choice, GetParam().monitors), GetParam().label); }

// The indexes 5 and 8 differ from the places 1 and 2, so a label built from the index by mistake
// would show.
std::vector<MonitorInfo> second_named(std::string name) {
  return {mon(5, 1920, 1080, 0, 0, 1.0, "Built-in"), mon(8, 1920, 1080, 1920, 0, 1.0, std::move(name))};
}

// A listed monitor is numbered by its place, counted from 1, and its name follows unless it is
// empty or repeats that text. "Display 8" is kept because the place is 2. Without a list entry the
// number is the index plus 1, which must be computed in more than 32 bits: 4294967295 + 1 would
// otherwise wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Label,
    ::testing::Values(LabelCase{"all displays", Choice::all(), kPair, "all displays"},
                      LabelCase{"named like its place", Choice::one(8), second_named("Display 2"), "Display 2"},
                      LabelCase{"named otherwise", Choice::one(8), second_named("Studio"), "Display 2 \u00b7 Studio"},
                      LabelCase{"no name", Choice::one(8), second_named(""), "Display 2"},
                      LabelCase{"named after another place", Choice::one(8), second_named("Display 8"),
                                "Display 2 \u00b7 Display 8"},
                      LabelCase{"not listed: index + 1", Choice::one(8), kPair, "Display 9"},
                      LabelCase{"the largest index not listed", Choice::one(4294967295u), {}, "Display 4294967296"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

}  // namespace
}  // namespace qs::viewer::displays
