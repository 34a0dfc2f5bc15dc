// A display link that ticks only when the test calls tick(), or that
// cannot be made at all (`refuse`: it never ticks). Records starts and stops.
#pragma once

#include <functional>
#include <mutex>

#include "platform/display_link.h"

namespace qs::platform::fake {

class FakeDisplayLink final : public DisplayLink {
 public:
  bool refuse = false;

  bool start(std::function<void()> tick) override {
    std::lock_guard lock(mutex_);
    ++starts_;
    if (refuse) return false;
    if (!running_) tick_ = std::move(tick);
    running_ = true;
    return true;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    running_ = false;
  }
  // One refresh, on the calling thread; nothing while stopped.
  void tick() {
    std::function<void()> t;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      t = tick_;
    }
    t();
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> tick_;
  bool running_ = false;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace qs::platform::fake
