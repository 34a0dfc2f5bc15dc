// A display layer that tests script (its status, whether it asks for a
// flush, its error text) and that records every flush and every enqueued
// sample; safe to call from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "platform/display_layer.h"

namespace qs::platform::fake {

class FakeDisplayLayer final : public DisplayLayer {
 public:
  struct Enqueued {
    vt::Codec codec = vt::Codec::h264;
    std::vector<std::uint8_t> sample;
    std::uint32_t frame_id = 0;
  };

  // ---- script ----
  // A flush clears both, as the real layer's does.
  void set_failed(bool failed, std::string error = "the layer failed") {
    std::lock_guard lock(mutex_);
    failed_ = failed;
    error_ = std::move(error);
  }
  void set_requires_flush(bool on) {
    std::lock_guard lock(mutex_);
    requires_flush_ = on;
  }

  // ---- observation ----
  int flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }
  std::vector<Enqueued> enqueued() const {
    std::lock_guard lock(mutex_);
    return enqueued_;
  }

  Status status() const override {
    std::lock_guard lock(mutex_);
    return failed_ ? Status::failed : enqueued_.empty() ? Status::unknown : Status::rendering;
  }
  bool requires_flush() const override {
    std::lock_guard lock(mutex_);
    return requires_flush_;
  }
  std::string error() const override {
    std::lock_guard lock(mutex_);
    return failed_ || requires_flush_ ? error_ : std::string();
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
    failed_ = false;
    requires_flush_ = false;
  }
  void enqueue(const vt::FormatDescription& format, std::span<const std::uint8_t> sample,
               std::uint32_t frame_id) override {
    std::lock_guard lock(mutex_);
    enqueued_.push_back({format.codec, {sample.begin(), sample.end()}, frame_id});
  }

 private:
  mutable std::mutex mutex_;
  bool failed_ = false;
  bool requires_flush_ = false;
  std::string error_ = "the layer needs a flush";
  int flushes_ = 0;
  std::vector<Enqueued> enqueued_;
};

}  // namespace qs::platform::fake
