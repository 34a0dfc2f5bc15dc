// A download marker for tests: records each mark, or fails when told to.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/downloads.h"

namespace qs::platform::fake {

class RecordingDownloadMarker final : public DownloadMarker {
 public:
  Result<void> mark_downloaded(int fd, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (failing) return fail("the file system keeps no marks");
    (void)fd;
    marks_.emplace_back(value);
    return {};
  }
  std::vector<std::string> marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }
  bool failing = false;

 private:
  std::mutex mu_;
  std::vector<std::string> marks_;
};

}  // namespace qs::platform::fake
