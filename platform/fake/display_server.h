// A display layer that tests set up: a main display of a chosen size, or no
// display at all. Counts how often it was asked.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"

namespace qs::platform::fake {

class FakeDisplayServer final : public DisplayServer {
 public:
  explicit FakeDisplayServer(PixelSize main = {1920, 1080}) : main_(main) {}

  void set_main_display(PixelSize size);
  // From now on every question fails with this text.
  void set_unavailable(std::string error_text);

  // The active displays from now on (by default: the main display alone).
  void set_displays(std::vector<DisplayBounds> displays);

  Result<PixelSize> main_display_pixels() override;
  Result<std::vector<DisplayBounds>> active_displays() override;
  int questions() const { return questions_.load(); }

 private:
  std::mutex mutex_;
  std::optional<PixelSize> main_;
  std::string error_text_;
  std::optional<std::vector<DisplayBounds>> displays_;
  std::atomic<int> questions_{0};
};

}  // namespace qs::platform::fake
