/*
 * Finds the viewer's picture on an X screen and measures how old it is. The capture callback of
 * WindowWatch stores the newest screenshot and its read time under a mutex; next waits for one
 * newer than its own call, takes the largest window, trims it to its lit part and reads the time
 * code there. The time code is found by measuring the width of its bars and resampling them to the
 * one size the decoder is called with. The pixel helpers read raw memory, so their caller must
 * hold the buffer locked, as next does; save_screenshot takes the lock itself.
 */
#include "tools/local-services/window_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include "base/files.h"
#include "host/capture/synthetic.h"
#include "platform/linux/x11_screen.h"
#include "platform/png.h"

namespace qs::local_services {

namespace {

std::uint64_t wall_ms_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The sum of the three colours must pass 48, about 16 for each: (16, 16, 16) is still dark, (17,
// 16, 16) is lit. The fourth byte is ignored.
bool lit_pixel(const std::uint8_t* p) { return p[0] + p[1] + p[2] > 48; }

}  // namespace

namespace {

// The largest mapped window on the root, on an open connection.
std::optional<ScreenRect> largest_mapped_window(xcb_connection_t* conn) {
  std::optional<ScreenRect> best;
  // xcb_connect gives a connection object even when it fails, so the error state has to be asked
  // for rather than a null pointer.
  if (!xcb_connection_has_error(conn)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, screen->root), nullptr);
    const int n = tree ? xcb_query_tree_children_length(tree) : 0;
    const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
    std::uint64_t best_area = 0;
    for (int i = 0; i < n; ++i) {
      auto* attributes =
          xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, children[i]), nullptr);
      // Input-only windows can be mapped too but never show anything.
      const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
      std::free(attributes);
      if (!viewable) continue;
      auto* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, children[i]), nullptr);
      // The window may have been destroyed since the tree was listed; then there is no reply and
      // it is skipped.
      if (!g) continue;
      // Clipped to the screen.
      const std::int64_t x0 = std::max<std::int64_t>(g->x, 0), y0 = std::max<std::int64_t>(g->y, 0);
      // Added in 64 bits, with the left edge already raised to 0: a window at x -10 that is 100
      // wide keeps columns 0 to 89.
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{g->x} + g->width, screen->width_in_pixels);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{g->y} + g->height, screen->height_in_pixels);
      std::free(g);
      if (x1 <= x0 || y1 <= y0) continue;
      const auto area = static_cast<std::uint64_t>((x1 - x0) * (y1 - y0));
      // Of equal areas the earlier child stays, which in X's bottom-to-top order is the lower
      // window.
      if (area <= best_area) continue;
      best_area = area;
      best = ScreenRect{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                        static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
    }
    std::free(tree);
  }
  return best;
}

}  // namespace

std::optional<ScreenRect> top_window(const std::string& display) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  auto best = largest_mapped_window(conn);
  // Needed after a failed connect as well, since the object must be released either way.
  xcb_disconnect(conn);
  return best;
}

std::optional<ScreenRect> lit_rect(const platform::PixelBuffer& shot, ScreenRect area) {
  // Beyond this check the subtractions below cannot wrap around.
  if (area.x >= shot.width() || area.y >= shot.height()) return std::nullopt;
  area.width = std::min(area.width, shot.width() - area.x);
  area.height = std::min(area.height, shot.height() - area.y);
  const std::uint8_t* base = shot.base_address();
  const std::size_t stride = shot.bytes_per_row();
  const auto at = [&](std::uint32_t x, std::uint32_t y) { return base + y * stride + std::size_t{x} * 4; };
  // Whether 2 % or more of the row (or column) within the current bounds is lit.
  const auto row_lit = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
    std::uint32_t on = 0;
    for (std::uint32_t x = x0; x < x1; ++x) on += lit_pixel(at(x, y)) ? 1 : 0;
    // Whole-number form of the 2 % rule: of 100 pixels 2 must be lit, of 1920 it takes 39. An
    // empty range counts as dark.
    return x1 > x0 && on * 50 >= x1 - x0;
  };
  const auto column_lit = [&](std::uint32_t x, std::uint32_t y0, std::uint32_t y1) {
    std::uint32_t on = 0;
    for (std::uint32_t y = y0; y < y1; ++y) on += lit_pixel(at(x, y)) ? 1 : 0;
    return y1 > y0 && on * 50 >= y1 - y0;
  };
  // The bounds are half open. Rows go first, so that the columns are then judged over the
  // remaining height only and dark bands above and below do not thin out their share of lit
  // pixels.
  std::uint32_t x0 = area.x, x1 = area.x + area.width, y0 = area.y, y1 = area.y + area.height;
  while (y0 < y1 && !row_lit(y0, x0, x1)) ++y0;
  while (y1 > y0 && !row_lit(y1 - 1, x0, x1)) --y1;
  while (x0 < x1 && !column_lit(x0, y0, y1)) ++x0;
  while (x1 > x0 && !column_lit(x1 - 1, y0, y1)) --x1;
  // In a dark area y0 runs up to y1, and the column loops then close the width as well.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return ScreenRect{x0, y0, x1 - x0, y1 - y0};
}

std::optional<double> time_code_bar_width(const platform::PixelBuffer& shot, ScreenRect picture) {
  if (picture.width < 8 || picture.height < 4 || picture.x + picture.width > shot.width() ||
      picture.y + picture.height > shot.height())
    return std::nullopt;
  const auto bright_at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = shot.base_address() + (picture.y + y) * shot.bytes_per_row() + (picture.x + x) * 4;
    return (p[0] + p[1] + p[2]) / 3 >= 128;
  };
  // The first bar is white, the second black: a first guess from where the
  // white ends near the top.
  std::uint32_t first = 0;
  while (first < picture.width && bright_at(first, 2)) ++first;
  // A run of one pixel is too short to measure, and one that fills a quarter of the picture or
  // more is a bright area rather than a bar.
  if (first < 2 || first >= picture.width / 4) return std::nullopt;
  // Every change from bright to dark (or back) across the middle of the bars
  // lies on a bar boundary: counting bars to ever farther boundaries makes
  // the width ever more exact.
  const std::uint32_t y = std::min(first / 2, picture.height - 1);
  double width = first;
  bool bright = bright_at(0, y);
  // The limit of 27 bars moves with the width as it is refined.
  for (std::uint32_t x = 1; x < picture.width && x < 27 * width; ++x) {
    if (bright_at(x, y) == bright) continue;
    bright = !bright;
    // With a first guess of 10 and a change at x = 41, 4.1 rounds to 4 bars and the width becomes
    // 10.25.
    const double bars = std::round(x / width);
    // A change less than half a bar from the left edge rounds to 0 bars and would divide by zero.
    if (bars >= 1) width = x / bars;
  }
  return width;
}

std::optional<std::uint32_t> time_code_at(const platform::PixelBuffer& shot, ScreenRect picture) {
  const auto bar = time_code_bar_width(shot, picture);
  if (!bar) return std::nullopt;
  // The bars' strip scaled (nearest pixel) so that a bar is 24 pixels wide,
  // as in a picture 1920 pixels wide, and read there.
  const double scale = 24.0 / *bar;
  // Beyond the picture's right edge its last column repeats.
  const std::uint32_t width = 27 * 24, height = 24;
  std::vector<std::uint8_t> strip(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Maps a strip row back to the picture: with bars 12 pixels wide the scale is 2, and strip row
    // 23 reads picture row 11.
    const auto sy = std::min(static_cast<std::uint32_t>(y / scale), picture.height - 1);
    const std::uint8_t* row = shot.base_address() + (picture.y + sy) * shot.bytes_per_row();
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto sx = std::min(static_cast<std::uint32_t>(x / scale), picture.width - 1);
      std::copy_n(row + std::size_t{picture.x + sx} * 4, 4, strip.data() + (std::size_t{y} * width + x) * 4);
    }
  }
  // The strip has 648 columns, which the stride tells; the width of 1920 is passed so that bars of
  // 24 pixels are assumed.
  return host::capture::read_time_code(strip.data(), std::size_t{width} * 4, 1920, height);
}

std::uint32_t time_code_age(std::uint64_t wall_ms, std::uint32_t code) {
  // The subtraction wraps and the mask keeps its low 24 bits: with 5 in the low bits of the clock
  // and a code of 0xFFFFFB the age is 10. A code ahead of the clock reads as nearly 2^24.
  return static_cast<std::uint32_t>((wall_ms - code) & 0xFFFFFF);
}

std::uint32_t quantile(std::vector<std::uint32_t> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Ranks count from 1: of 10 samples, q 0.5 gives rank 5 and index 4, and q 0.95 gives 9.5, so
  // rank 10 and index 9. A q of 0 gives rank 0, which is taken as the smallest sample.
  const double rank = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(samples.size()));
  const std::size_t i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return samples[std::min(i, samples.size() - 1)];
}

WindowWatch::WindowWatch(std::string display)
    : display_(std::move(display)), screen_(std::make_unique<platform::linux_impl::X11Screen>(display_)) {}

WindowWatch::~WindowWatch() {
  // Members are destroyed in reverse order, so the mutex and the condition variable the callback
  // uses would go before stream_ does; the stream is stopped while they still exist.
  if (stream_) stream_->stop();
  if (conn_) xcb_disconnect(conn_);
}

Result<std::unique_ptr<WindowWatch>> WindowWatch::open(const std::string& display, int per_second) {
  std::unique_ptr<WindowWatch> watch(new WindowWatch(display));
  // One connection for the window questions, open for as long as the watch.
  watch->conn_ = xcb_connect(display.c_str(), nullptr);
  // Returning here destroys the watch, and its destructor gives the connection back.
  if (xcb_connection_has_error(watch->conn_)) return fail("cannot connect to the X display " + display);
  auto displays = QS_TRY(watch->screen_->shareable_displays());
  if (displays.empty()) return fail("the X display " + display + " has no screen");
  platform::StreamConfiguration config;
  config.width = static_cast<std::uint32_t>(displays[0].width);
  config.height = static_cast<std::uint32_t>(displays[0].height);
  config.pixel_format = platform::PixelFormat::bgra;
  config.shows_cursor = false;
  config.min_interval_timescale = std::clamp(per_second, 1, 60);
  watch->stream_ = QS_TRY(watch->screen_->create_stream(displays[0], config, nullptr));
  // The callback may keep this plain pointer: returning the unique_ptr moves the ownership, not
  // the object.
  WindowWatch* self = watch.get();
  QS_TRY(watch->stream_->add_output(
      [self](const platform::SampleBuffer& s, platform::OutputType) {
        if (!s.image) return;
        // The wall-clock time the screen was read at: now, less the time
        // the conversion took since.
        std::uint64_t wall = wall_ms_now();
        if (s.display_time) {
          const std::uint64_t now = platform::monotonic_ticks();
          // The tick difference is divided down to milliseconds, 5,000,000 ticks being 5 ms, and
          // is capped so that the time cannot wrap below 0.
          if (now > *s.display_time) wall -= std::min<std::uint64_t>((now - *s.display_time) / 1'000'000, wall);
        }
        std::lock_guard lock(self->mu_);
        self->latest_ = s.image;
        self->latest_wall_ms_ = wall;
        // Waiters compare this count, not the image, to tell a new screenshot from the one already
        // stored.
        ++self->count_;
        self->arrived_.notify_all();
      },
      "com.quillstone.window-watch"));
  QS_TRY(watch->stream_->start());
  return watch;
}

std::optional<WindowShot> WindowWatch::next(std::chrono::milliseconds patience) {
  WindowShot shot;
  {
    std::unique_lock lock(mu_);
    // Taken under the lock, so a screenshot stored before the call never satisfies the wait.
    const std::uint64_t seen = count_;
    if (!arrived_.wait_for(lock, patience, [&] { return count_ > seen; })) return std::nullopt;
    shot.image = latest_;
    shot.wall_ms = latest_wall_ms_;
  }
  // Asked after the lock is released, so the callback need not wait for the X server's replies.
  shot.window = largest_mapped_window(conn_);
  if (shot.window && shot.image->lock()) {
    // The picture fills the window at least one way (a line of text on a
    // dark window before the first picture is not a picture).
    auto lit = lit_rect(*shot.image, *shot.window);
    // In a window of 1000x800 a picture of 1000x562 passes: full width and more than a quarter of
    // the height. A text line of 950x20 is wide enough but fails on its height.
    if (lit && (lit->width * 10 >= shot.window->width * 9 || lit->height * 10 >= shot.window->height * 9) &&
        lit->width * 4 >= shot.window->width && lit->height * 4 >= shot.window->height)
      shot.picture = lit;
    if (shot.picture) shot.time_code = time_code_at(*shot.image, *shot.picture);
    shot.image->unlock();
  }
  return shot;
}

Result<void> save_screenshot(platform::PixelBuffer& shot, const std::string& path) {
  if (!shot.lock()) return fail("the screenshot cannot be read");
  std::vector<std::uint8_t> rgba(std::size_t{shot.width()} * shot.height() * 4);
  for (std::uint32_t y = 0; y < shot.height(); ++y) {
    // Rows are found by the buffer's own stride, which may be larger than four bytes a pixel; the
    // output rows are packed.
    const std::uint8_t* row = shot.base_address() + y * shot.bytes_per_row();
    std::uint8_t* out = rgba.data() + std::size_t{y} * shot.width() * 4;
    for (std::uint32_t x = 0; x < shot.width(); ++x) {
      // Swaps blue and red, as the screenshot is BGRA and the encoder is given RGBA. Alpha is set
      // to opaque whatever the fourth byte holds.
      out[4 * x] = row[4 * x + 2];
      out[4 * x + 1] = row[4 * x + 1];
      out[4 * x + 2] = row[4 * x];
      out[4 * x + 3] = 255;
    }
  }
  // From here on only the copy is used, so the buffer is not held while encoding and writing.
  shot.unlock();
  auto png = QS_TRY(platform::encode_png(shot.width(), shot.height(), rgba.data()));
  return write_private_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

}  // namespace qs::local_services
