// A display sink that records every shown picture: its frame id, the time
// on the given clock, its size and, when asked, the picture itself (for a
// stamp, or as a PNG). Safe to call from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/display_sink.h"

namespace qs::platform::fake {

class RecordingDisplaySink final : public DisplaySink {
 public:
  struct Shown {
    std::uint32_t frame_id = 0;
    Instant at{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::shared_ptr<PixelBuffer> picture;  // only with keep_pictures
  };

  explicit RecordingDisplaySink(const Clock& clock, bool keep_pictures = false)
      : clock_(clock), keep_(keep_pictures) {}

  void show(std::uint32_t frame_id, const std::shared_ptr<PixelBuffer>& picture) override {
    Shown s{frame_id, clock_.now(), picture ? picture->width() : 0, picture ? picture->height() : 0,
            keep_ ? picture : nullptr};
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(s));
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // The `index`-th shown picture as a PNG (RGBA); an error when there is no
  // such picture or it was not kept.
  Result<std::vector<std::uint8_t>> png(std::size_t index) const;

 private:
  const Clock& clock_;
  const bool keep_;
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

}  // namespace qs::platform::fake
