// Screenshots for window tests: the whole screen of an X server read back
// through the X11 capture layer (platform/linux/x11_screen.h) as BGRA, its
// pixels as RGB, and a copy kept as a PNG in QS_KEEP_SCREENSHOTS (a folder)
// when that is set, for a person to look at.
#pragma once

#include <cairo.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/linux/x11_screen.h"
#include "platform/pixel_buffer.h"

namespace qs::test {

// One whole-screen picture in BGRA (none when the screen cannot be read).
inline std::shared_ptr<platform::PixelBuffer> screenshot(const std::string& display) {
  platform::linux_impl::X11Screen screen(display);
  auto displays = screen.shareable_displays();
  if (!displays || displays->empty()) return nullptr;
  platform::StreamConfiguration config;
  config.width = (*displays)[0].width;
  config.height = (*displays)[0].height;
  config.pixel_format = platform::PixelFormat::bgra;
  config.shows_cursor = false;
  config.min_interval_timescale = 30;
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<platform::PixelBuffer> got;
  auto stream = screen.create_stream((*displays)[0], config, nullptr);
  if (!stream) return nullptr;
  auto added = (*stream)->add_output(
      [&](const platform::SampleBuffer& s, platform::OutputType) {
        std::lock_guard lock(m);
        if (!got) got = s.image;
        cv.notify_all();
      },
      "com.quillstone.test.screenshot");
  if (!added || !(*stream)->start()) return nullptr;
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return got != nullptr; });
  }
  (*stream)->stop();
  return got;
}

struct Rgb {
  int r, g, b;
};
// The pixel at (x, y) of a locked screenshot.
inline Rgb pixel(platform::PixelBuffer& shot, int x, int y) {
  const std::uint8_t* p = shot.base_address() + y * shot.bytes_per_row() + x * 4;
  return {p[2], p[1], p[0]};
}
// Each channel within `slack` of the wanted one.
inline bool near(Rgb got, Rgb want, int slack = 12) {
  return std::abs(got.r - want.r) <= slack && std::abs(got.g - want.g) <= slack && std::abs(got.b - want.b) <= slack;
}

// Keeps a locked screenshot as <name>.png in QS_KEEP_SCREENSHOTS.
inline void keep_screenshot(platform::PixelBuffer& shot, const char* name) {
  const char* folder = std::getenv("QS_KEEP_SCREENSHOTS");
  if (!folder) return;
  cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<unsigned char*>(shot.base_address()),
                                                           CAIRO_FORMAT_RGB24, static_cast<int>(shot.width()),
                                                           static_cast<int>(shot.height()),
                                                           static_cast<int>(shot.bytes_per_row()));
  cairo_surface_write_to_png(s, fmt::format("{}/{}.png", folder, name).c_str());
  cairo_surface_destroy(s);
}

}  // namespace qs::test
