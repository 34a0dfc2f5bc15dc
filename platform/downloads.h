// Where received files go and how they are marked: the user's home folder
// and the mark a downloaded file carries (on macOS the quarantine attribute;
// on Linux the same value in the `user.` extended-attribute namespace, where
// nothing enforces it: it only records where the file came from).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qs::platform {

class DownloadMarker {
 public:
  virtual ~DownloadMarker() = default;
  // Sets the mark on the open file `fd` to `value`.
  virtual Result<void> mark_downloaded(int fd, std::string_view value) = 0;
};

}  // namespace qs::platform
