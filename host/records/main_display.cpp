/*
 * Finds the main display's size by asking the display layer, and puts the fallback size in place
 * of an answer that is missing or unusable.
 */
#include "host/records/main_display.h"

#include <cstdlib>

#include "platform/linux/display_server.h"

namespace qs::capture {

bool synthetic_capture_on() { return std::getenv("QUILLSTONE_SYNTHETIC") != nullptr; }

DisplaySize main_display_size(bool synthetic, platform::DisplayServer& displays) {
  // The synthetic display list holds exactly one display of 1920 x 1080.
  if (synthetic) return kFallbackDisplaySize;
  auto size = displays.main_display_pixels();
  // One zero side is enough to reject the answer, so 0 x 1080 becomes 1920 x 1080.
  if (!size || size->width == 0 || size->height == 0) return kFallbackDisplaySize;
  return {size->width, size->height};
}

DisplaySize main_display_size() {
  // Tested first so that synthetic runs create no display server.
  if (synthetic_capture_on()) return kFallbackDisplaySize;
  auto displays = platform::linux_impl::make_display_server();
  return main_display_size(false, *displays);
}

}  // namespace qs::capture
