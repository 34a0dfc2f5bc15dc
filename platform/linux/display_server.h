// The display layer on Linux. Under X11 (DISPLAY names a display with
// RandR) the displays are the X screen's RandR outputs, read through the
// display configuration layer: ids, bounds in points with the main
// display's corner at the origin, the primary output as the main display.
// Without X, the kernel's DRM connectors under /sys/class/drm: the main
// display is the first connected connector (in name order) that lists a
// mode; its size is the first (preferred) mode.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/display.h"
#include "platform/display_config.h"

namespace qs::platform::linux_impl {

class DrmDisplayServer final : public DisplayServer {
 public:
  explicit DrmDisplayServer(std::filesystem::path drm_root = "/sys/class/drm");
  Result<PixelSize> main_display_pixels() override;

 private:
  std::filesystem::path root_;
};

// The display layer over a display configuration layer (RandR, or the fake
// window server's client): its online displays, mirrors left out.
class ConfigDisplayServer final : public DisplayServer {
 public:
  explicit ConfigDisplayServer(std::shared_ptr<DisplayConfig> config) : config_(std::move(config)) {}
  Result<PixelSize> main_display_pixels() override;
  std::uint32_t main_display_id() override;
  std::optional<PixelSize> display_mode_pixels(std::uint32_t display_id) override;
  Result<std::vector<DisplayBounds>> active_displays() override;

 private:
  std::shared_ptr<DisplayConfig> config_;
};

// RandR on the X display named by DISPLAY when it answers, else DRM.
std::unique_ptr<DisplayServer> make_display_server();

}  // namespace qs::platform::linux_impl
