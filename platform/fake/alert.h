// A recording alert for tests: every text shown, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/alert.h"

namespace qs::platform::fake {

class RecordingAlert : public Alert {
 public:
  void show(std::string_view text) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(text);
  }
  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
};

}  // namespace qs::platform::fake
