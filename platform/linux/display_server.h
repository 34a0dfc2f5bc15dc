// The display layer on Linux: the kernel's DRM connectors under
// /sys/class/drm. The main display is the first connected connector (in name
// order) that lists a mode; its size is the first (preferred) mode.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/display.h"

namespace qs::platform::linux_impl {

class DrmDisplayServer final : public DisplayServer {
 public:
  explicit DrmDisplayServer(std::filesystem::path drm_root = "/sys/class/drm");
  Result<PixelSize> main_display_pixels() override;

 private:
  std::filesystem::path root_;
};

std::unique_ptr<DisplayServer> make_display_server();

}  // namespace qs::platform::linux_impl
