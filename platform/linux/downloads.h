// The Linux download mark and home folder: the mark is the extended
// attribute "user.com.apple.quarantine" (file systems without user
// attributes refuse it, which the caller only logs); the home folder is HOME,
// else the password database's entry of this user.
#pragma once

#include <memory>

#include "platform/downloads.h"

namespace qs::platform::linux_impl {

class XattrDownloadMarker final : public DownloadMarker {
 public:
  Result<void> mark_downloaded(int fd, std::string_view value) override;
};

inline constexpr const char* kDownloadMarkAttribute = "user.com.apple.quarantine";

std::shared_ptr<DownloadMarker> download_marker();
std::optional<std::string> home_folder();

}  // namespace qs::platform::linux_impl
