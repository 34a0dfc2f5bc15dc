// The screen-capture, display and cursor layers on X11 (xcb): one display per
// active RandR monitor (the whole root window when RandR lists none), frames
// read with MIT-SHM (plain GetImage when the server has no shared memory),
// scaled and converted with libswscale into the configured size and format,
// the XFixes cursor drawn in when asked. The pointer image, its serial (as the
// cursor seed) and the pointer location come from XFixes and QueryPointer.
//
// Points are pixels here (scale 1). Without a reachable X server every call
// fails or answers nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cursor.h"
#include "platform/display.h"
#include "platform/screen_capture.h"

namespace qs::platform::linux_impl {

class X11Screen final : public ScreenCapture, public DisplayServer, public CursorSource {
 public:
  // Connects on first use to `display_name` (DISPLAY when empty).
  explicit X11Screen(std::string display_name = {});
  ~X11Screen() override;

  Result<std::vector<ShareableDisplay>> shareable_displays() override;
  std::optional<float> point_pixel_scale(const ShareableDisplay& display) override;
  Result<std::unique_ptr<Stream>> create_stream(const ShareableDisplay& display, const StreamConfiguration& config,
                                                StreamStopped delegate) override;
  std::uint64_t host_ticks() override { return monotonic_ticks(); }

  Result<PixelSize> main_display_pixels() override;
  std::uint32_t main_display_id() override;
  std::optional<PixelSize> display_mode_pixels(std::uint32_t display_id) override;

  bool is_visible() override { return true; }
  std::optional<std::uint32_t> seed() override;
  std::optional<CursorImage> current_image() override;
  std::optional<PointerLocation> location() override;

  struct Connection;

 private:
  Result<Connection*> connection();
  Result<std::vector<std::pair<ShareableDisplay, bool>>> monitors();

  std::mutex mutex_;
  std::string display_name_;
  std::unique_ptr<Connection> conn_;
  std::optional<std::string> connect_error_;
};

// The process's X11 layers, for the display named by DISPLAY.
X11Screen& x11_screen();

}  // namespace qs::platform::linux_impl
