// A pointer that tests set up: visibility, seed, image and location, and how
// often each was asked for.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/cursor.h"

namespace qs::platform::fake {

// Setters and readers may run on different threads: the optional values are copied in and out
// under the mutex, while the visibility flag and the counters are atomics and need no lock. Each
// value changes on its own, so a reader can see a new seed together with the old image until the
// test has set both.
class FakeCursor final : public CursorSource {
 public:
  void set_visible(bool v) { visible_ = v; }
  void set_seed(std::optional<std::uint32_t> s) {
    std::lock_guard lock(mutex_);
    seed_ = s;
  }
  void set_image(std::optional<CursorImage> img) {
    std::lock_guard lock(mutex_);
    image_ = std::move(img);
  }
  void set_location(std::optional<PointerLocation> l) {
    std::lock_guard lock(mutex_);
    location_ = l;
  }

  bool is_visible() override {
    ++visibility_questions_;
    return visible_;
  }
  std::optional<std::uint32_t> seed() override {
    std::lock_guard lock(mutex_);
    return seed_;
  }
  std::optional<CursorImage> current_image() override {
    // Counts the question even when no image is set and the answer is empty.
    ++image_questions_;
    std::lock_guard lock(mutex_);
    return image_;
  }
  std::optional<PointerLocation> location() override {
    std::lock_guard lock(mutex_);
    return location_;
  }

  int visibility_questions() const { return visibility_questions_; }
  int image_questions() const { return image_questions_; }

 private:
  std::mutex mutex_;
  // Visible from the start, while seed, image and location stay empty until set.
  std::atomic<bool> visible_{true};
  std::optional<std::uint32_t> seed_;
  std::optional<CursorImage> image_;
  std::optional<PointerLocation> location_;
  std::atomic<int> visibility_questions_{0};
  std::atomic<int> image_questions_{0};
};

}  // namespace qs::platform::fake
