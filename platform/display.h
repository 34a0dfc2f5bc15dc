// Display layer: what the window server says about the computer's displays
// (CoreGraphics on macOS). The Linux implementation is in platform/linux/,
// a fake that tests drive in platform/fake/.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"

namespace qs::platform {

// One active display: its id, its bounds in global display coordinates
// (points, the main display's top-left corner at 0, 0) and whether it is the
// main display.
struct DisplayBounds {
  std::uint32_t id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool main = false;
  friend bool operator==(const DisplayBounds&, const DisplayBounds&) = default;
};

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
  // The active displays, the main one included. Without a layout of its own
  // a layer answers with the main display alone at the origin (id 1).
  virtual Result<std::vector<DisplayBounds>> active_displays() {
    auto main = main_display_pixels();
    if (!main) return fail(main.error());
    return std::vector<DisplayBounds>{{1, 0, 0, static_cast<double>(main->width),
                                       static_cast<double>(main->height), true}};
  }
};

}  // namespace qs::platform
