// X11 capture under an Xvfb of the test's own: the display list from RandR,
// and a picture drawn on the screen read back through a capture stream.
#include "platform/linux/x11_screen.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/xvfb.h"

namespace qs::platform {
namespace {

// Windows of one colour each (0xRRGGBB), shown while the value lives.
class Painter {
 public:
  // The preferred screen number is not asked for (nullptr), since fill() draws on the first screen
  // of the setup.
  explicit Painter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  // Closing the connection makes the server destroy the windows it created, so a Painter must
  // outlive the capture of its picture.
  ~Painter() { xcb_disconnect(c_); }
  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t win = xcb_generate_id(c_);
    // The values go in the order of the mask bits: background pixel, then override-redirect, which
    // keeps a window manager from placing the window elsewhere.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win);
    // A round trip: shown when it returns.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
};

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without a usable Xvfb reports
    // a skip and not a failure.
    if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  }
  test::Xvfb xvfb{"1280x800x24"};
};

TEST_F(X11, ListsTheScreen) {
  linux_impl::X11Screen screen(xvfb.display());
  auto displays = screen.shareable_displays();
  ASSERT_TRUE(displays) << displays.error().to_string();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].width, 1280);
  EXPECT_EQ((*displays)[0].height, 800);
  EXPECT_EQ(screen.main_display_id(), (*displays)[0].display_id);
  EXPECT_EQ(*screen.main_display_pixels(), (PixelSize{1280, 800}));
  EXPECT_TRUE(screen.location());
}

TEST_F(X11, CapturesWhatIsDrawn) {
  Painter painter(xvfb.display());
  // The two windows meet at x = 640 and together cover all 1280 columns.
  painter.fill(0, 0, 640, 800, 0xFF0000);
  painter.fill(640, 0, 640, 800, 0x0000FF);
  linux_impl::X11Screen screen(xvfb.display());
  auto displays = screen.shareable_displays();
  ASSERT_TRUE(displays);
  StreamConfiguration config;
  // Half the screen's size each way, so the picture is scaled and the colours meet at output
  // column 320.
  config.width = 640;
  config.height = 400;
  config.pixel_format = PixelFormat::bgra;
  config.shows_cursor = false;
  config.min_interval_timescale = 30;
  // Declared before the stream and so destroyed after it, because the output callback holds
  // references to them.
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<PixelBuffer> got;
  std::optional<std::uint64_t> when;
  auto stream = screen.create_stream((*displays)[0], config, nullptr);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->add_output(
      [&](const SampleBuffer& s, OutputType) {
        std::lock_guard lock(m);
        got = s.image;
        when = s.display_time;
        cv.notify_all();
      },
      "com.quillstone.capture"));
  ASSERT_TRUE((*stream)->start());
  {
    std::unique_lock lock(m);
    // The predicate also covers a frame that arrived before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got != nullptr; }));
  }
  (*stream)->stop();
  ASSERT_EQ(got->width(), 640u);
  ASSERT_TRUE(got->lock());
  // Row 200 is the middle of 400; columns 100 and 500 lie well to either side of 320, away from
  // pixels blended by scaling. Rows are stepped by bytes_per_row, which may exceed width * 4.
  const std::uint8_t* left = got->base_address() + 200 * got->bytes_per_row() + 100 * 4;
  const std::uint8_t* right = got->base_address() + 200 * got->bytes_per_row() + 500 * 4;
  EXPECT_EQ(left[2], 255);  // red
  EXPECT_EQ(left[0], 0);
  EXPECT_EQ(right[0], 255);  // blue
  EXPECT_EQ(right[2], 0);
  EXPECT_EQ(left[3], 255);
  got->unlock();
  ASSERT_TRUE(when);
  EXPECT_LE(*when, monotonic_ticks());
}

TEST(X11Missing, NoDisplayFailsClearly) {
  // Construction succeeds even without a server; the failure comes out of the calls that follow.
  linux_impl::X11Screen screen(":987654");
  auto displays = screen.shareable_displays();
  ASSERT_FALSE(displays);
  EXPECT_EQ(displays.error().to_string(), "cannot open X display :987654");
  EXPECT_FALSE(screen.current_image());
}

}  // namespace
}  // namespace qs::platform
