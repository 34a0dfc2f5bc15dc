// Display layer: what the window server says about the computer's displays
// (CoreGraphics on macOS). The Linux implementation is in platform/linux/,
// a fake that tests drive in platform/fake/.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"

namespace qs::platform {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

class DisplayServer {
 public:
  virtual ~DisplayServer() = default;
  // The pixel width and height of the main display in its current mode.
  // Fails when there is no main display or it cannot be asked.
  virtual Result<PixelSize> main_display_pixels() = 0;
  // The main display's identifier (CGMainDisplayID); 0 when unknown.
  virtual std::uint32_t main_display_id() { return 0; }
  // The pixel size of a display's current mode, when it has one.
  virtual std::optional<PixelSize> display_mode_pixels(std::uint32_t /*display_id*/) { return std::nullopt; }
};

}  // namespace qs::platform
