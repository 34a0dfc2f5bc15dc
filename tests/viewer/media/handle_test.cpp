// The toolbar pull-tab: image sizes and clamps, the accent bar, corner
// coverage, golden images per look, a cairo drawing of the same shape as a
// reference, the easing curve and the reveal animation.
#include "viewer/media/handle.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "tests/viewer/media/handle_reference.h"

namespace qs::viewer::handle {
namespace {

using namespace std::chrono_literals;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The fields not set here keep their HandleLook defaults, so tests add just what they are about.
HandleLook look(double scale, double expand) {
  HandleLook l;
  l.scale = scale;
  l.expand = expand;
  return l;
}

// Rows are packed without padding, four bytes per pixel in the order blue, green, red, alpha.
// Widening y first keeps the index arithmetic in size_t.
std::uint8_t at(const Image& image, std::uint32_t x, std::uint32_t y, int channel) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4 + channel];
}

struct SizeCase {
  const char* name;
  HandleLook look;
  std::uint32_t width;
  std::uint32_t height;
};

const SizeCase kSizes[] = {
    {"scale2_expand0", look(2, 0), 94, 48},
    {"scale2_expand1", look(2, 1), 110, 56},
    {"scale1_half", look(1, 0.5), 51, 26},
    {"scale10_is_4", look(10, 0), 188, 96},
    {"scale0_1_is_0_5", look(0.1, 0), 24, 12},
    {"expand_minus1_is_0", look(2, -1), 94, 48},
    {"expand_3_is_1", look(2, 3), 110, 56},
    {"scale_nan_is_0_5", look(kNaN, 0), 24, 12},
    {"scale_inf_is_0_5", look(kInf, 0), 24, 12},
    {"expand_nan_is_0", look(2, kNaN), 94, 48},
    {"expand_minus_inf_is_0", look(2, -kInf), 94, 48},
};

class HandleSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HandleSizeTest, ImageSize) {
  const Image image = render(GetParam().look);
  EXPECT_EQ(image.width, GetParam().width);
  EXPECT_EQ(image.height, GetParam().height);
  EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
}

INSTANTIATE_TEST_SUITE_P(Looks, HandleSizeTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// Non-finite accent channels and progress read as 0: no bar, and no byte
// comes from a NaN.
TEST(HandleRender, NonFiniteProgressAndAccentReadAsZero) {
  // `plain` keeps the default accent, so it shows what an accent of 0 draws. Whole images are
  // compared, byte for byte.
  HandleLook plain = look(2, 0.5);
  HandleLook odd = plain;
  odd.progress = kNaN;
  odd.accent_red = kNaN;
  odd.accent_green = -kInf;
  odd.accent_blue = kInf;
  EXPECT_EQ(render(odd).pixels, render(plain).pixels);

  // With progress NaN no bar is drawn and the accent stays out of the picture. Progress 1 draws
  // the bar, so now the odd accent channels have to come out as 0 in the pixels.
  odd.progress = 1;
  plain.progress = 1;
  EXPECT_EQ(render(odd).pixels, render(plain).pixels);
}

// The columns of the bar's first row coloured with the accent.
std::uint32_t bar_columns(const Image& image, std::uint32_t row) {
  // Red is compared with alpha, not with 255, because the pixels are premultiplied. The tab's grey
  // has blue and green in it and a transparent pixel has no alpha, so neither is counted.
  std::uint32_t n = 0;
  for (std::uint32_t x = 0; x < image.width; ++x) {
    // Accent pure red: blue and green 0, red equal to alpha.
    if (at(image, x, row, 0) == 0 && at(image, x, row, 1) == 0 && at(image, x, row, 3) > 0 &&
        at(image, x, row, 2) == at(image, x, row, 3)) {
      ++n;
    }
  }
  return n;
}

// A column belongs to the bar when its centre, x + 0.5, lies within 0.28 × width of the middle,
// scaled by the progress. For width 110 and progress 0.5 the reach is 15.4, and the centres lie
// 0.5, 1.5 … 14.5 away on each side, so 30 columns count. Progress above 1 adds nothing.
std::uint32_t expected_columns(std::uint32_t width, double progress) {
  std::uint32_t n = 0;
  for (std::uint32_t x = 0; x < width; ++x) {
    if (std::abs(x + 0.5 - width / 2.0) <= 0.28 * width * std::min(progress, 1.0)) ++n;
  }
  return n;
}

struct BarCase {
  const char* name;
  double progress;
  bool at_top;
};

const BarCase kBars[] = {
    {"none", 0.0, false}, {"half_bottom", 0.5, false}, {"half_top", 0.5, true},
    {"full", 1.0, false}, {"over_full", 2.5, true},    {"small", 0.05, false},
};

class HandleBarTest : public ::testing::TestWithParam<BarCase> {};

TEST_P(HandleBarTest, BarWidth) {
  HandleLook l = look(2, 1);
  l.progress = GetParam().progress;
  // Green and blue stay at 0, which gives the pure red that bar_columns looks for.
  l.accent_red = 255;
  l.at_top = GetParam().at_top;
  const Image image = render(l);
  // Scale 2: rows with centres from b to b + 4, b = 6 at the bottom edge or
  // H - 10 at the top; the row after them has no bar.
  const std::uint32_t first = GetParam().at_top ? image.height - 10 : 6;
  const std::uint32_t expected = GetParam().progress > 0 ? expected_columns(image.width, GetParam().progress) : 0;
  for (std::uint32_t row = first; row < first + 4; ++row) EXPECT_EQ(bar_columns(image, row), expected) << row;
  EXPECT_EQ(bar_columns(image, first + 4), 0u);
  if (GetParam().progress == 0.5) {
    // Checks the helper itself against the plain formula: 0.28 × 110 is 30.8, and the 30 counted
    // columns are within 2 of it.
    EXPECT_NEAR(expected, 0.28 * image.width, 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Progress, HandleBarTest, ::testing::ValuesIn(kBars),
                         [](const auto& info) { return std::string(info.param.name); });

// The attached side's corners are square and fully covered; the free
// side's are rounded away.
TEST(HandleRender, CornerCoverage) {
  for (bool top : {false, true}) {
    for (double expand : {0.0, 1.0}) {
      HandleLook l = look(2, expand);
      l.at_top = top;
      const Image image = render(l);
      const std::uint32_t attached = top ? 0 : image.height - 1;
      const std::uint32_t free = top ? image.height - 1 : 0;
      // The tab's opacity is 0.75 at rest and 1 when expanded, on top of its own alpha of 0.94. At
      // rest that gives 0.94 × 0.75 × 255 = 179.8, so 180, and expanded 239.7, so 240.
      const auto full = static_cast<std::uint8_t>(std::round(0.94 * (0.75 + 0.25 * expand) * 255));
      // The tab's grey of 23 multiplied by the same alpha: 16.2 at rest, so 16, and 21.6 expanded,
      // so 22.
      const auto grey = static_cast<std::uint8_t>(std::round(0.94 * 23 / 255.0 * (0.75 + 0.25 * expand) * 255));
      for (std::uint32_t x : {0u, image.width - 1}) {
        SCOPED_TRACE(testing::Message() << "top " << top << " expand " << expand << " x " << x);
        EXPECT_EQ(at(image, x, attached, 3), full);
        EXPECT_EQ(at(image, x, attached, 0), grey);
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(at(image, x, free, ch), 0);
      }
    }
  }
}

// Every pixel is premultiplied: no channel exceeds alpha.
TEST(HandleRender, Premultiplied) {
  // The loop runs past the four statuses that have a colour of their own, so the fallback is
  // covered too.
  for (std::uint8_t status = 0; status < 6; ++status) {
    // The fractional expand puts edges between pixels, so partly covered pixels of the tab, glyph,
    // dot and bar are checked along with the full ones.
    HandleLook l = look(3, 0.7);
    l.status = status;
    l.progress = 0.8;
    l.accent_green = 200;
    l.accent_blue = 90;
    const Image image = render(l);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      for (int ch = 0; ch < 3; ++ch) ASSERT_LE(image.pixels[i + ch], image.pixels[i + 3]) << i;
    }
  }
}

// The status dot's centre pixel carries the status colour.
TEST(HandleRender, StatusDotColours) {
  // Listed as red, green, blue, while the image stores blue first, hence the channels 2, 1, 0
  // below. Status 4 has no entry and is expected to look like status 3.
  const std::uint8_t colours[4][3] = {{161, 161, 161}, {0, 212, 146}, {255, 185, 0}, {255, 100, 103}};
  for (std::uint8_t status = 0; status < 5; ++status) {
    // Expand 1 makes the opacity 1, so the colours appear undimmed. The image is then 112 pixels
    // high and the dot is centred at (156, 56).
    HandleLook l = look(4, 1);
    l.status = status;
    const Image image = render(l);
    const auto x = static_cast<std::uint32_t>(39.0 * 4);  // centre (33 + 6) × 4
    const std::uint32_t y = image.height / 2;
    const auto& c = colours[std::min<int>(status, 3)];
    EXPECT_EQ(at(image, x, y, 3), 255) << int(status);
    EXPECT_EQ(at(image, x, y, 2), c[0]) << int(status);
    EXPECT_EQ(at(image, x, y, 1), c[1]) << int(status);
    EXPECT_EQ(at(image, x, y, 0), c[2]) << int(status);
  }
}

// Golden images, one per look, stored as PNG through cairo (which keeps
// premultiplied ARGB in memory, the same layout as the image). Set
// QS_WRITE_GOLDEN=1 to write them again.
struct GoldenCase {
  const char* name;
  HandleLook look;
};

// The three accent channels differ from one another, so a swap of channels would change the image
// wherever the bar is drawn.
HandleLook golden_look(double scale, double expand, double progress, std::uint8_t status, bool top) {
  HandleLook l;
  l.scale = scale;
  l.expand = expand;
  l.progress = progress;
  l.status = status;
  l.at_top = top;
  l.accent_red = 10;
  l.accent_green = 132;
  l.accent_blue = 255;
  return l;
}

// Between them the four looks cover both edges, scales 1, 2 and 4, each of the statuses 0 to 3,
// and the tab with and without a bar.
const GoldenCase kGoldens[] = {
    {"handle_bottom_rest", golden_look(2, 0, 0, 1, false)},
    {"handle_top_pulling", golden_look(2, 1, 0.5, 3, true)},
    {"handle_bottom_half_open", golden_look(1, 0.5, 1, 2, false)},
    {"handle_top_scale4", golden_look(4, 1, 0.2, 0, true)},
};

class HandleGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(HandleGoldenTest, MatchesGoldenWithinOne) {
  const Image image = render(GetParam().look);
  const std::string path = std::string(QS_FIXTURES) + "/viewer/" + GetParam().name + ".png";
  const int w = static_cast<int>(image.width);
  const int h = static_cast<int>(image.height);
  // After writing, the test goes on to load and compare the same file, so a run in this mode
  // checks the round trip through PNG and not the drawing.
  if (std::getenv("QS_WRITE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // cairo asks for a flush before its pixels are touched directly and for mark_dirty afterwards;
    // without the second it may not notice the new contents.
    cairo_surface_flush(out);
    unsigned char* data = cairo_image_surface_get_data(out);
    const int stride = cairo_image_surface_get_stride(out);
    // Copied row by row because cairo chooses its own stride, which may be wider than w × 4, while
    // the image has no padding.
    for (int y = 0; y < h; ++y) std::memcpy(data + y * stride, &image.pixels[std::size_t(y) * w * 4], std::size_t(w) * 4);
    cairo_surface_mark_dirty(out);
    ASSERT_EQ(cairo_surface_write_to_png(out, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(out);
  }
  cairo_surface_t* golden = cairo_image_surface_create_from_png(path.c_str());
  // cairo returns a surface object even when loading fails and puts the error in its status. A
  // missing golden therefore shows up here, with its path.
  ASSERT_EQ(cairo_surface_status(golden), CAIRO_STATUS_SUCCESS) << path;
  ASSERT_EQ(cairo_image_surface_get_width(golden), w);
  ASSERT_EQ(cairo_image_surface_get_height(golden), h);
  const unsigned char* data = cairo_image_surface_get_data(golden);
  const int stride = cairo_image_surface_get_stride(golden);
  // Holds the largest difference of any single byte over all four channels, so one byte that is
  // off by two fails the look.
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w * 4; ++i) {
      worst = std::max(worst, std::abs(int(data[y * stride + i]) - int(image.pixels[std::size_t(y) * w * 4 + i])));
    }
  }
  cairo_surface_destroy(golden);
  EXPECT_LE(worst, 1);
}

INSTANTIATE_TEST_SUITE_P(Looks, HandleGoldenTest, ::testing::ValuesIn(kGoldens),
                         [](const auto& info) { return std::string(info.param.name); });

// cairo draws the same tab (rounded shape, round-capped strokes, dot) with
// its own rasteriser; the alpha channels agree up to antialiasing.
Image cairo_reference(const HandleLook& l) {
  const int w = handle_reference::width(l);
  const int h = handle_reference::height(l);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  handle_reference::draw(l, surface);
  Image out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(std::size_t(w) * h * 4);
  // The pixels can be read directly because draw flushes the surface before it returns.
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) std::memcpy(&out.pixels[std::size_t(y) * w * 4], data + y * stride, std::size_t(w) * 4);
  cairo_surface_destroy(surface);
  return out;
}

TEST(HandleRender, AgreesWithCairoOnCoverage) {
  // Progress is 0 in these looks because the reference draws no accent bar, which would otherwise
  // count as a difference.
  for (const HandleLook& l : {golden_look(2, 0, 0, 1, false), golden_look(4, 1, 0, 2, true),
                              golden_look(1, 0.5, 0, 0, false)}) {
    const Image ours = render(l);
    const Image theirs = cairo_reference(l);
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    // Two limits work together: the mean catches a slight shift over the whole image, and the
    // count of pixels more than 48 apart catches a missing or misplaced part that the mean would
    // hide. For 94 × 48 that count may reach 45, one pixel in a hundred.
    double total = 0;
    int far = 0;
    const std::size_t count = std::size_t{ours.width} * ours.height;
    for (std::size_t i = 0; i < count; ++i) {
      const int diff = std::abs(int(ours.pixels[i * 4 + 3]) - int(theirs.pixels[i * 4 + 3]));
      total += diff;
      if (diff > 48) ++far;
    }
    EXPECT_LT(total / count, 3.0) << "scale " << l.scale;
    EXPECT_LT(far, static_cast<int>(count / 100) + 1) << "scale " << l.scale;
  }
}

TEST(HandleEase, Values) {
  EXPECT_NEAR(ease(0), 0, 1e-9);
  EXPECT_NEAR(ease(1), 1, 1e-9);
  EXPECT_NEAR(ease(0.25), 0.5776, 5e-4);
  EXPECT_NEAR(ease(0.5), 0.8392, 5e-4);
  EXPECT_NEAR(ease(0.75), 0.9642, 5e-4);
  // Starts below the curve's lowest value so that the first comparison holds. The loop then checks
  // that the curve does not turn back, which would make the tab move the wrong way for a moment.
  double previous = -1;
  for (int i = 0; i <= 100; ++i) {
    const double v = ease(i / 100.0);
    EXPECT_GE(v, previous);
    previous = v;
  }
}

TEST(HandleCubic, PointsAtEvenParameters) {
  // 12 steps give 13 points, as both ends are included, and points[6] is therefore t = 6 / 12.
  const auto points = cubic({18, 40}, {18, 34}, {23, 31}, {32, 31}, 12);
  ASSERT_EQ(points.size(), 13u);
  EXPECT_EQ(points.front(), (Point{18, 40}));
  EXPECT_NEAR(points.back().x, 32, 1e-12);
  EXPECT_NEAR(points.back().y, 31, 1e-12);
  // t = 0.5: (p0 + 3 p1 + 3 p2 + p3) / 8.
  EXPECT_NEAR(points[6].x, (18 + 54 + 69 + 32) / 8.0, 1e-12);
  EXPECT_NEAR(points[6].y, (40 + 102 + 93 + 31) / 8.0, 1e-12);
  // Zero steps give a single point instead of a division by zero.
  EXPECT_EQ(cubic({0, 0}, {1, 1}, {2, 2}, {3, 3}, 0).size(), 1u);
}

TEST(HandleAnimation, UnstartedShowsTheTargetAtOnce) {
  const Instant t0{};
  Animation shown;
  // The tab is marked as shown but no start time is set, so there is nothing to measure a slide
  // from and the position is 1 at once. It still reports animating because the level of 0.4 has
  // not reached 1.
  shown.shown = true;
  auto s = shown.sample(true, false, t0, 0.4);
  EXPECT_EQ(s.position, 1);
  EXPECT_EQ(s.level, 0.4);
  EXPECT_TRUE(s.animating);
  // With the second argument true the motion is skipped: the level goes straight to 1 although 0.4
  // is passed in, and no further frame is asked for.
  s = shown.sample(true, true, t0, 0.4);
  EXPECT_EQ(s.level, 1);
  EXPECT_FALSE(s.animating);

  Animation hidden;
  // Leftovers of an earlier reveal. Without a start time they must not be used as the point to
  // hide from, and asking for a hidden tab must not start an animation.
  hidden.position = 0.5;
  hidden.level = 0.5;
  s = hidden.sample(false, false, t0, 1.0);
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.level, 0);
  EXPECT_FALSE(s.animating);
  EXPECT_FALSE(hidden.start);
}

TEST(HandleAnimation, HidingMidwayStartsFromThePositionReached) {
  const Instant t0{};
  Animation a;
  // sample changes the object: this first call starts the slide at t0, and each call records the
  // position and level reached, which the hiding further down starts from.
  auto s = a.sample(true, false, t0, 0.7);
  EXPECT_NEAR(s.position, 0, 1e-9);
  EXPECT_TRUE(s.animating);
  // The slide takes 200 ms, so 60 ms is a progress of 0.3. The level is not eased while showing;
  // it follows the value passed in.
  s = a.sample(true, false, t0 + 60ms, 0.7);
  const double reached = ease(0.3);
  EXPECT_NEAR(s.position, reached, 1e-12);
  EXPECT_EQ(s.level, 0.7);

  // The direction changes at the very instant of the last sample, so the values must stay where
  // they are. Starting from fully shown would make the tab jump.
  s = a.sample(false, false, t0 + 60ms, 0.7);
  EXPECT_NEAR(s.position, reached, 1e-9);
  EXPECT_NEAR(s.level, 0.7, 1e-9);
  EXPECT_TRUE(s.animating);
  // 60 ms into hiding the two run at different speeds: the position over 200 ms (60 / 200 = 0.3)
  // and the level over 120 ms (60 / 120 = 0.5). Each scales down the value it started from.
  s = a.sample(false, false, t0 + 120ms, 0.7);
  EXPECT_NEAR(s.position, reached * (1 - ease(0.3)), 1e-12);
  EXPECT_NEAR(s.level, (1 - ease(0.5)) * 0.7, 1e-12);
  // 120 ms after the turn the fade is complete, but the slide has 80 ms left, so animating stays
  // true until both are done at t0 + 260 ms.
  s = a.sample(false, false, t0 + 180ms, 0.7);
  EXPECT_EQ(s.level, 0);
  EXPECT_TRUE(s.animating);
  s = a.sample(false, false, t0 + 260ms, 0.7);
  EXPECT_EQ(s.position, 0);
  EXPECT_FALSE(s.animating);
}

TEST(HandleAnimation, ShownKeepsAnimatingWhilePulling) {
  const Instant t0{};
  Animation a;
  // The result is ignored; the call is needed to set the start time that the next samples are
  // measured from.
  a.sample(true, false, t0, 0.2);
  // The 200 ms slide is over by now, yet the level is below 1, so frames are still needed to
  // follow the pull. Once the level is 1 the animation ends.
  auto s = a.sample(true, false, t0 + 300ms, 0.5);
  EXPECT_EQ(s.position, 1);
  EXPECT_EQ(s.level, 0.5);
  EXPECT_TRUE(s.animating);
  s = a.sample(true, false, t0 + 400ms, 1.0);
  EXPECT_FALSE(s.animating);
  // Skipping the motion also works for hiding: 10 ms after being fully shown the tab is gone, with
  // no slide or fade.
  s = a.sample(false, true, t0 + 410ms, 1.0);
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.level, 0);
  EXPECT_FALSE(s.animating);
}

}  // namespace
}  // namespace qs::viewer::handle
