// The system pointer (CoreGraphics and AppKit as the cursor module uses
// them): its visibility, an optional seed that changes with its shape, its
// current image and hot spot, and its location.
//
// The Linux implementation reads XFixes (cursor image and serial) and the
// pointer query; the fake (platform/fake/) is set up by tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pointer_location.h"

namespace qs::platform {

// The pointer image: RGBA pixels (not premultiplied), its size in pixels and
// in points, and the hot spot in points.
struct CursorImage {
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  std::vector<std::uint8_t> rgba;  // pixel_width × pixel_height × 4
  double width = 0;   // points
  double height = 0;  // points
  double hot_x = 0;
  double hot_y = 0;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // CGCursorIsVisible.
  virtual bool is_visible() = 0;
  // The window server's cursor seed, when the platform has one.
  virtual std::optional<std::uint32_t> seed() = 0;
  // The current system cursor's image, or none.
  virtual std::optional<CursorImage> current_image() = 0;
  // The pointer's location in global desktop points, or none.
  virtual std::optional<PointerLocation> location() = 0;
};

}  // namespace qs::platform
