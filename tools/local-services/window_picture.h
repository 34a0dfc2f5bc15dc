// The windowed viewer's picture as another program sees it on the viewer's
// X display: the viewer's top-level window, the picture in it (the window
// without its dark margins), and the time code of the host's synthetic
// picture read back from there. Screenshots are read continuously, each
// with the wall-clock time it was read at, so that the time code's age is
// the delay from the host's drawing to the viewer's screen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h"

typedef struct xcb_connection_t xcb_connection_t;

namespace qs::local_services {

struct ScreenRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The largest mapped window on the root of the X display `display`, in
// screen pixels and clipped to the screen; none without a display or a
// window.
std::optional<ScreenRect> top_window(const std::string& display);

// What is left of `area` in a locked BGRA picture once its dark margins
// are taken off: an edge row or column is a margin while less than 2 % of
// its pixels are lit (a small badge in a margin does not end it). None when
// the whole area is dark or lies outside the picture.
std::optional<ScreenRect> lit_rect(const platform::PixelBuffer& shot, ScreenRect area);

// The width of the time code's bars in the picture at `picture` of a locked
// BGRA picture, in (fractional) screen pixels: the host's picture may be
// scaled to any size in the window. None without the code's first bars.
std::optional<double> time_code_bar_width(const platform::PixelBuffer& shot, ScreenRect picture);

// The synthetic host picture's time code (24 bits of wall-clock
// milliseconds) shown at `picture` in a locked BGRA picture, whatever the
// picture's scale.
std::optional<std::uint32_t> time_code_at(const platform::PixelBuffer& shot, ScreenRect picture);

// How old a time code is at `wall_ms` (Unix milliseconds), in the code's
// 24-bit range: the wrap after 4.6 hours is taken care of.
std::uint32_t time_code_age(std::uint64_t wall_ms, std::uint32_t code);

// The value at fraction `q` (0 to 1) of sorted samples, the nearest rank;
// 0 without samples.
std::uint32_t quantile(std::vector<std::uint32_t> samples, double q);

struct WindowShot {
  std::shared_ptr<platform::PixelBuffer> image;  // the whole screen, BGRA
  std::uint64_t wall_ms = 0;                     // when the screen was read
  std::optional<ScreenRect> window;
  std::optional<ScreenRect> picture;
  std::optional<std::uint32_t> time_code;
};

// Screenshots of an X display's screen, read `per_second` times a second
// on a thread of the capture layer while the watch lives; the windows are
// asked about on one connection opened with the watch (no connection is
// made per screenshot).
class WindowWatch {
 public:
  static Result<std::unique_ptr<WindowWatch>> open(const std::string& display, int per_second = 20);
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // The first screenshot read after this call, with the viewer's window,
  // its picture (the lit part of the window when that spans nine tenths of
  // the window's width or height) and the time code found in it; none when no screenshot came
  // within `patience`.
  std::optional<WindowShot> next(std::chrono::milliseconds patience = std::chrono::seconds(5));

 private:
  explicit WindowWatch(std::string display);
  std::string display_;
  xcb_connection_t* conn_ = nullptr;
  std::unique_ptr<platform::ScreenCapture> screen_;
  std::unique_ptr<platform::Stream> stream_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::uint64_t count_ = 0;
  std::shared_ptr<platform::PixelBuffer> latest_;
  std::uint64_t latest_wall_ms_ = 0;
};

// Writes the screenshot as a PNG file at `path` (replacing it); a failure
// leaves no file behind.
Result<void> save_screenshot(platform::PixelBuffer& shot, const std::string& path);

}  // namespace qs::local_services
