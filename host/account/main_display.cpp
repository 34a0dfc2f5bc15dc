/*
 * Answers the main display's size from a process-wide source guarded by a mutex, or from a display
 * layer passed in.
 */
#include "host/account/main_display.h"

#include <mutex>

namespace qs::host::account {
namespace {

std::mutex source_lock;

std::function<DisplaySize()>& source() {
  static std::function<DisplaySize()> s;
  return s;
}

}  // namespace

void set_main_display_source(std::function<DisplaySize()> s) {
  std::lock_guard lock(source_lock);
  source() = std::move(s);
}

DisplaySize main_display_size(bool synthetic, platform::DisplayServer& displays) {
  // The synthetic display list holds exactly one display of 1920 x 1080.
  if (synthetic) return kFallbackDisplaySize;
  auto size = displays.main_display_pixels();
  // A zero in either dimension counts as no answer, so 0 x 1080 becomes 1920 x 1080.
  if (!size || size->width == 0 || size->height == 0) return kFallbackDisplaySize;
  return {size->width, size->height};
}

DisplaySize main_display_size() {
  std::function<DisplaySize()> s;
  {
    // Only the copy is made under the lock; a source may therefore take long or set a new source
    // without blocking on it.
    std::lock_guard lock(source_lock);
    s = source();
  }
  return s ? s() : kFallbackDisplaySize;
}

}  // namespace qs::host::account
