// The windowed viewer's picture read from outside: the host's synthetic
// picture, scaled to whatever size the window shows it at and placed with
// dark margins on a screen, is found again and its time code read back;
// the top window of a real X display is found among its windows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "host/capture/synthetic.h"
#include "platform/pixel_buffer.h"
#include "tests/support/xvfb.h"
#include "tools/local-services/window_picture.h"

namespace qs::local_services {
namespace {

constexpr std::uint64_t kWallMs = 1'766'000'123'457;

struct ShownCase {
  std::uint32_t source_w, source_h;  // the host's picture
  std::uint32_t shown_w, shown_h;    // as the window shows it
  bool smooth;                       // scaled with blending, as a real scaler does
};

std::string text_of(const ShownCase& c) {
  return std::to_string(c.source_w) + "x" + std::to_string(c.source_h) + "_as_" + std::to_string(c.shown_w) + "x" +
         std::to_string(c.shown_h) + (c.smooth ? "_smooth" : "_nearest");
}
std::string name_of(const testing::TestParamInfo<ShownCase>& info) { return text_of(info.param); }
void PrintTo(const ShownCase& c, std::ostream* os) { *os << text_of(c); }

// A 2048 x 1200 screen, black but for the host's picture scaled to the
// shown size at (x, y).
std::shared_ptr<platform::PixelBuffer> screen_with(const ShownCase& c, std::uint32_t x, std::uint32_t y) {
  std::vector<std::uint8_t> source(std::size_t{c.source_w} * c.source_h * 4);
  host::capture::SyntheticPicture p;
  p.width = c.source_w;
  p.height = c.source_h;
  p.t = 1.5f;
  p.wall_ms = kWallMs;
  host::capture::render_synthetic(p, source.data(), std::size_t{c.source_w} * 4);
  auto screen = platform::PixelBuffer::create(2048, 1200, platform::PixelFormat::bgra);
  EXPECT_TRUE(screen->lock(false));
  for (std::uint32_t row = 0; row < 1200; ++row) {
    std::uint8_t* out = screen->mutable_base_address() + row * screen->bytes_per_row();
    for (std::uint32_t col = 0; col < 2048; ++col) out[col * 4 + 3] = 255;
  }
  const double sx = double(c.source_w) / c.shown_w, sy = double(c.source_h) / c.shown_h;
  const auto at = [&](std::uint32_t col, std::uint32_t row, int channel) {
    return double(source[(std::size_t{row} * c.source_w + col) * 4 + channel]);
  };
  for (std::uint32_t row = 0; row < c.shown_h; ++row) {
    std::uint8_t* out = screen->mutable_base_address() + (y + row) * screen->bytes_per_row() + std::size_t{x} * 4;
    for (std::uint32_t col = 0; col < c.shown_w; ++col) {
      for (int ch = 0; ch < 3; ++ch) {
        double v;
        if (c.smooth) {
          // Bilinear, from pixel centres.
          const double fx = std::clamp((col + 0.5) * sx - 0.5, 0.0, double(c.source_w - 1));
          const double fy = std::clamp((row + 0.5) * sy - 0.5, 0.0, double(c.source_h - 1));
          const auto x0 = std::uint32_t(fx), y0 = std::uint32_t(fy);
          const auto x1 = std::min(x0 + 1, c.source_w - 1), y1 = std::min(y0 + 1, c.source_h - 1);
          const double ax = fx - x0, ay = fy - y0;
          v = (at(x0, y0, ch) * (1 - ax) + at(x1, y0, ch) * ax) * (1 - ay) +
              (at(x0, y1, ch) * (1 - ax) + at(x1, y1, ch) * ax) * ay;
        } else {
          v = at(std::min(std::uint32_t(col * sx), c.source_w - 1), std::min(std::uint32_t(row * sy), c.source_h - 1),
                 ch);
        }
        out[col * 4 + ch] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
  }
  screen->unlock();
  return screen;
}

class ShownPicture : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownPicture, IsFoundAndItsTimeCodeRead) {
  const auto& c = GetParam();
  const std::uint32_t x = (2048 - c.shown_w) / 2, y = 40;
  auto screen = screen_with(c, x, y);
  ASSERT_TRUE(screen->lock());
  // The window is larger than the picture: the margins are dark.
  const auto picture = lit_rect(*screen, ScreenRect{0, 20, 2048, c.shown_h + 60});
  ASSERT_TRUE(picture);
  EXPECT_EQ(*picture, (ScreenRect{x, y, c.shown_w, c.shown_h}));
  const auto bar = time_code_bar_width(*screen, *picture);
  ASSERT_TRUE(bar);
  const double want_bar = host::capture::time_code_bars(c.source_w, c.source_h).bar_width * double(c.shown_w) /
                          c.source_w;
  EXPECT_NEAR(*bar, want_bar, 0.1);
  EXPECT_EQ(time_code_at(*screen, *picture), kWallMs & 0xFFFFFF);
  screen->unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ShownPicture,
    testing::Values(ShownCase{1920, 1080, 1920, 1080, false}, ShownCase{1664, 936, 1280, 720, false},
                    ShownCase{1664, 936, 1280, 720, true}, ShownCase{1920, 1080, 1280, 720, true},
                    ShownCase{1280, 720, 1280, 720, true}, ShownCase{1280, 720, 1920, 1080, true},
                    ShownCase{3840, 2160, 1280, 720, true}, ShownCase{1920, 1080, 800, 450, true}),
    name_of);

TEST(LitRect, KeepsClearOfSmallBadgesAndFindsNothingInTheDark) {
  auto screen = platform::PixelBuffer::create(400, 300, platform::PixelFormat::bgra);
  ASSERT_TRUE(screen->lock(false));
  const auto paint = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = y0; y < y0 + h; ++y)
      for (std::uint32_t x = x0; x < x0 + w; ++x)
        std::fill_n(screen->mutable_base_address() + y * screen->bytes_per_row() + x * 4, 3, 200);
  };
  EXPECT_FALSE(lit_rect(*screen, ScreenRect{0, 0, 400, 300}));
  paint(50, 60, 300, 169);
  paint(5, 5, 4, 4);  // a badge in the margin
  EXPECT_EQ(lit_rect(*screen, ScreenRect{0, 0, 400, 300}), (ScreenRect{50, 60, 300, 169}));
  // An area reaching past the picture is cut to it; one outside has none.
  EXPECT_EQ(lit_rect(*screen, ScreenRect{40, 40, 1000, 1000}), (ScreenRect{50, 60, 300, 169}));
  EXPECT_FALSE(lit_rect(*screen, ScreenRect{400, 0, 10, 10}));
  // No picture, no time code.
  EXPECT_FALSE(time_code_at(*screen, ScreenRect{50, 60, 300, 169}));
  screen->unlock();
}

TEST(TimeCodeAge, CountsInTheCodesRangeAcrossItsWrap) {
  EXPECT_EQ(time_code_age(0x1000000 + 5, 0xFFFFFB), 10u);
  EXPECT_EQ(time_code_age(kWallMs, kWallMs & 0xFFFFFF), 0u);
  EXPECT_EQ(time_code_age(kWallMs + 37, kWallMs & 0xFFFFFF), 37u);
}

TEST(Quantile, TakesTheNearestRank) {
  EXPECT_EQ(quantile({}, 0.5), 0u);
  EXPECT_EQ(quantile({7}, 0.95), 7u);
  EXPECT_EQ(quantile({5, 1, 4, 2, 3}, 0.5), 3u);
  std::vector<std::uint32_t> hundred;
  for (std::uint32_t i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(quantile(hundred, 0.95), 95u);
  EXPECT_EQ(quantile(hundred, 0.0), 1u);
  EXPECT_EQ(quantile(hundred, 1.0), 100u);
}

// Windows on a display of the test's own: the largest mapped one counts,
// clipped to the screen; unmapped ones and an empty screen give none.
TEST(TopWindow, IsTheLargestMappedWindow) {
  test::Xvfb x("640x480x24");
  if (x.display().empty()) GTEST_SKIP() << x.why();
  xcb_connection_t* conn = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(conn));
  EXPECT_FALSE(top_window(x.display()));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const auto make = [&](std::int16_t x0, std::int16_t y0, std::uint16_t w, std::uint16_t h, bool mapped) {
    const xcb_window_t id = xcb_generate_id(conn);
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, screen->root, x0, y0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    if (mapped) xcb_map_window(conn, id);
  };
  make(10, 20, 100, 50, true);
  make(0, 0, 640, 480, false);
  make(500, 400, 300, 200, true);  // 140 x 80 on the screen
  make(30, 40, 120, 100, true);
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // all of it done
  EXPECT_EQ(top_window(x.display()), (ScreenRect{30, 40, 120, 100}));
  make(500, 300, 300, 200, true);  // 140 x 180 on the screen
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  EXPECT_EQ(top_window(x.display()), (ScreenRect{500, 300, 140, 180}));
  xcb_disconnect(conn);
}

}  // namespace
}  // namespace qs::local_services
