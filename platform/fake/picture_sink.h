// A picture sink that records every picture and failure in arrival order,
// for tests; safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/picture_sink.h"

namespace qs::platform::fake {

class RecordingPictureSink final : public PictureSink {
 public:
  struct Entry {
    std::uint32_t frame_id = 0;
    std::shared_ptr<PixelBuffer> image;  // null for a failure
    std::int32_t status = 0;
  };

  void picture(std::uint32_t frame_id, std::shared_ptr<PixelBuffer> image) override {
    add({frame_id, std::move(image), 0});
  }
  void failed(std::uint32_t frame_id, std::int32_t status) override { add({frame_id, nullptr, status}); }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Waits until `n` entries arrived or `limit` passed; true when they did.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return entries_.size() >= n; });
  }

 private:
  void add(Entry e) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(e));
    }
    arrived_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Entry> entries_;
};

}  // namespace qs::platform::fake
