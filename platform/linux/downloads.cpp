/*
 * Marks an open file through an extended attribute, and finds the user's home folder from the
 * environment or the password database.
 */
#include "platform/linux/downloads.h"

#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/error.h"

namespace qs::platform::linux_impl {

Result<void> XattrDownloadMarker::mark_downloaded(int fd, std::string_view value) {
  // Flags of 0 create the attribute or replace it, so a second mark overwrites the first.
  if (::fsetxattr(fd, kDownloadMarkAttribute, value.data(), value.size(), 0) == 0) return {};
  return fail(Error("could not set the download mark", Error(errno_text(errno))));
}

std::shared_ptr<DownloadMarker> download_marker() { return std::make_shared<XattrDownloadMarker>(); }

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, so 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace qs::platform::linux_impl
