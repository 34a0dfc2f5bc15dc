/*
 * Checks how the displays reported by the platform become an ordered, numbered list with pixel
 * sizes, and how that list is filtered into monitor records. One fake serves as both the capture
 * and the display interface of the context, so a test sets frames, scales and modes in one place.
 * The virtual display is state outside the context, which is why the fixture clears it before and
 * after each test.
 */
#include "host/capture/display_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/fake/screen_capture.h"

namespace qs::host::capture {
namespace {

using platform::ShareableDisplay;

class DisplayList : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.screen = &fake;
    ctx.displays = &fake;
    capture::set_virtual_display(std::nullopt);
  }
  void TearDown() override { capture::set_virtual_display(std::nullopt); }

  // A failed listing is recorded as a failure and turned into an empty list, so the callers' size
  // assertion stops the test before an entry is read.
  std::vector<DisplayEntry> list() {
    auto r = list_displays(ctx);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<DisplayEntry>{};
  }

  platform::fake::FakeScreenCapture fake;
  CaptureContext ctx;
};

TEST_F(DisplayList, MainFirstThenByPosition) {
  // The fields are identifier, x, y, width and height. The displays are given in reverse of the
  // expected order, so an unsorted result would fail.
  fake.set_displays({{7, 1920, 0, 1920, 1080}, {5, -1920, 0, 1920, 1080}, {1, 0, 0, 1920, 1080}});
  fake.set_main_display(1);
  auto l = list();
  ASSERT_EQ(l.size(), 3u);
  const std::uint32_t ids[] = {1, 5, 7};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l[i].display_id, ids[i]);
    // Index and name are assigned after sorting, so the number in a name is the place in the list
    // plus one, not the platform's identifier.
    EXPECT_EQ(l[i].index, i);
    EXPECT_EQ(l[i].name, "Display " + std::to_string(i + 1));
  }
  EXPECT_TRUE(l[0].primary);
  EXPECT_FALSE(l[1].primary);
  EXPECT_EQ(l[1].x, -1920);
}

TEST_F(DisplayList, SameXOrderedByYThenIdentifier) {
  // Three displays share x = 100. The one at y = -600 comes first, and the two with identical
  // frames are told apart by the smaller identifier, which keeps the order stable between
  // listings.
  fake.set_displays({{9, 100, 50, 800, 600}, {4, 100, 50, 800, 600}, {3, 100, -600, 800, 600}, {1, 0, 0, 10, 10}});
  fake.set_main_display(1);
  auto l = list();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1].display_id, 3u);
  EXPECT_EQ(l[2].display_id, 4u);
  EXPECT_EQ(l[3].display_id, 9u);
}

TEST_F(DisplayList, VirtualDisplayRanksWithTheMainOneAndIsReportedPrimaryAtOrigin) {
  // An identifier above 2^24 stays whole.
  const std::uint32_t vid = 0x8000'0001u;
  // Display 2 lies furthest left and still comes last, because the rank is compared before the
  // position.
  fake.set_displays({{1, 0, 0, 1440, 900}, {vid, -2000, 300, 1280, 800}, {2, -3000, 0, 1024, 768}});
  fake.set_main_display(1);
  capture::set_virtual_display(VirtualDisplay{vid, 2560, 1600});
  auto l = list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].display_id, vid);  // rank 0, smaller x than the main display
  // The entry is reported at the origin although its frame lies at -2000, 300. The real position
  // is used only for sorting.
  EXPECT_EQ(l[0].x, 0);
  EXPECT_EQ(l[0].y, 0);
  EXPECT_TRUE(l[0].primary);
  EXPECT_EQ(l[0].width, 2560u);
  EXPECT_EQ(l[0].height, 1600u);
  // The size comes from the virtual display's record, and the scale is that size over the width in
  // points: 2560 / 1280 = 2.
  EXPECT_DOUBLE_EQ(l[0].scale, 2.0);
  EXPECT_EQ(l[1].display_id, 1u);
  EXPECT_EQ(l[2].display_id, 2u);
}

// The expected entry scale is the resulting pixel width divided by the width in points, so it can
// differ from the scale the platform gave.
struct SizeCase {
  const char* name;
  double point_w, point_h;
  std::optional<float> scale;
  std::optional<platform::PixelSize> mode;
  std::uint32_t width, height;
  double entry_scale;
};

class DisplaySize : public DisplayList, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DisplaySize, PixelSizeAndScale) {
  const SizeCase& c = GetParam();
  fake.set_displays({{1, 0, 0, c.point_w, c.point_h}});
  fake.set_scale(1, c.scale);
  fake.set_mode(1, c.mode);
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].width, c.width);
  EXPECT_EQ(l[0].height, c.height);
  EXPECT_DOUBLE_EQ(l[0].scale, c.entry_scale);
}

// The size is taken from the first usable source: the scale, then the display mode, then the
// points. The scales 1, 2 and 4 are used, while 5, 0.5 and NaN are passed over; a mode with a zero
// side is passed over too. A zero width gives scale 1 instead of a division by zero. 4e9 × 4 does
// not fit 32 bits and stops at 4294967295, while the height still becomes 40.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplaySize,
    ::testing::Values(
        SizeCase{"Retina", 1512, 982, 2.0f, std::nullopt, 3024, 1964, 2.0},
        SizeCase{"ScaleOne", 1920, 1080, 1.0f, platform::PixelSize{3840, 2160}, 1920, 1080, 1.0},
        SizeCase{"ScaleFiveUsesMode", 1440, 900, 5.0f, platform::PixelSize{2880, 1800}, 2880, 1800, 2.0},
        SizeCase{"NoScaleUsesMode", 1440, 900, std::nullopt, platform::PixelSize{2880, 1800}, 2880, 1800, 2.0},
        SizeCase{"NoScaleNoModeUsesPoints", 1280, 720, std::nullopt, std::nullopt, 1280, 720, 1.0},
        SizeCase{"ZeroModeUsesPoints", 1280, 720, 0.5f, platform::PixelSize{0, 720}, 1280, 720, 1.0},
        SizeCase{"NanScaleUsesMode", 800, 600, std::numeric_limits<float>::quiet_NaN(),
                 platform::PixelSize{1600, 1200}, 1600, 1200, 2.0},
        SizeCase{"ZeroWidthScaleOne", 0, 600, 2.0f, std::nullopt, 0, 600, 1.0},
        SizeCase{"HugeSaturates", 4e9, 10, 4.0f, std::nullopt, 4294967295u, 40, 4294967295.0 / 4e9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayList, DegenerateFrameGivesZeroCoordinates) {
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so NaN becomes 0
  // and -1e12 is held at the smallest 32-bit value.
  fake.set_displays({{1, std::nan(""), -1e12, 100, 100}});
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].x, 0);
  EXPECT_EQ(l[0].y, std::numeric_limits<std::int32_t>::min());
  // Halves round away from zero in both directions.
  EXPECT_EQ(frame_coordinate(2.5), 3);
  EXPECT_EQ(frame_coordinate(-2.5), -3);
}

TEST_F(DisplayList, ListingFailure) {
  fake.fail_listing("The user declined TCCs for application, window, display capture");
  auto r = list_displays(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "ScreenCaptureKit: The user declined TCCs for application, window, display capture");
  // The monitor list has no way to carry an error, so a failed listing looks like a list without
  // displays.
  EXPECT_TRUE(monitor_list(ctx, std::nullopt).empty());
}

TEST_F(DisplayList, MonitorRecordsFilter) {
  fake.set_displays({{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1280, 1024}, {3, 3200, 0, 800, 600}});
  fake.set_main_display(1);
  auto l = list();
  auto one = monitor_records(l, 2u);
  ASSERT_EQ(one.size(), 1u);
  // The index is counted again within the filtered result, while the name keeps its number from
  // the full list.
  EXPECT_EQ(one[0].index, 0u);
  EXPECT_EQ(one[0].name, "Display 2");
  EXPECT_EQ(one[0].width, 1280u);
  EXPECT_EQ(one[0].x, 1920);
  // An identifier that matches nothing turns the filter off, so the caller gets all displays and
  // not an empty list.
  auto all = monitor_records(l, 99u);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].index, 2u);
  EXPECT_EQ(monitor_records(l, std::nullopt).size(), 3u);
  EXPECT_TRUE(all[0].primary);
}

TEST_F(DisplayList, SyntheticMode) {
  ctx.synthetic = true;
  // Any question to the platform would now fail, and the listing count at the end confirms that
  // none was asked.
  fake.fail_listing("must not be asked");
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], (DisplayEntry{"Synthetic display", 1.0, 0, 1920, 1080, 0, 0, 0, true}));
  auto m = monitor_list(ctx, std::nullopt);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].name, "Synthetic display");
  EXPECT_EQ(fake.listings(), 0);
}

}  // namespace
}  // namespace qs::host::capture
