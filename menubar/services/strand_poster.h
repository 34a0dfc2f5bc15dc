// Carries work from the app's own threads onto the main strand for as long
// as its owner lets it: once the owner has closed it (the owner is going,
// and the strand may be), a late post is dropped instead of reaching a
// strand that no longer exists.
#pragma once

#include <functional>
#include <mutex>

#include "platform/main_strand.h"

namespace qs::menubar {

class StrandPoster {
 public:
  explicit StrandPoster(platform::MainStrand* strand) : strand_(strand) {}
  void post(std::function<void()> work) {
    std::lock_guard hold(lock_);
    if (strand_) strand_->post(std::move(work));
  }
  void close() {
    std::lock_guard hold(lock_);
    strand_ = nullptr;
  }

 private:
  std::mutex lock_;
  platform::MainStrand* strand_;
};

}  // namespace qs::menubar
