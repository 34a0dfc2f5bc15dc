/*
 * Answers display questions from values the test sets, under one mutex. An explicit display list
 * wins; without one the base class answers.
 */
#include "platform/fake/display_server.h"

namespace qs::platform::fake {

void FakeDisplayServer::set_main_display(PixelSize size) {
  std::lock_guard lock(mutex_);
  main_ = size;
}

void FakeDisplayServer::set_unavailable(std::string error_text) {
  std::lock_guard lock(mutex_);
  main_.reset();
  error_text_ = std::move(error_text);
}

Result<PixelSize> FakeDisplayServer::main_display_pixels() {
  ++questions_;
  std::lock_guard lock(mutex_);
  if (!main_) return fail(error_text_);
  return *main_;
}

void FakeDisplayServer::set_displays(std::vector<DisplayBounds> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

Result<std::vector<DisplayBounds>> FakeDisplayServer::active_displays() {
  {
    std::lock_guard lock(mutex_);
    if (displays_) return *displays_;
  }
  // Called with the mutex released, since it is not recursive and main_display_pixels() locks it
  // again.
  return DisplayServer::active_displays();
}

}  // namespace qs::platform::fake
