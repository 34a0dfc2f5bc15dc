/*
 * Replaces a file as a whole: the bytes go to a randomly named file in the target's folder, are
 * flushed, and a rename puts them in place. Each write first sweeps the folder of old files with
 * such names, left by writers that died. The sweep finds them by name alone, so temporary_name and
 * is_temporary_name must change together.
 */
#include "host/cli/files.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/random.h"

namespace qs::config {
namespace {

constexpr int kNameAttempts = 65536;

std::string temporary_name() { return ".quillstone-" + random_text(6, kLettersAndDigits); }

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".quillstone-";
  // The prefix has 12 characters, so a match is exactly 18 long; a longer or shorter name belongs
  // to someone else and is kept.
  if (name.size() != kPrefix.size() + 6 || name.substr(0, kPrefix.size()) != kPrefix) return false;
  return name.substr(kPrefix.size()).find_first_not_of(kLettersAndDigits) == std::string_view::npos;
}

}  // namespace

void remove_stale_temporaries(const std::string& folder, std::chrono::seconds older_than) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  // On success the stream owns dir_fd and closedir closes it, so it is closed by hand just on
  // failure.
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat st {};
    // Links are not followed: a symbolic link is judged as itself and fails the plain-file test
    // below.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only our own plain files, left by a writer that stopped long ago.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With the default of 60 seconds, a file changed 59 seconds ago stays, since its writer may
    // still be busy. A time in the future gives a negative age and stays too.
    if (now - modified < older_than) continue;
    (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

Result<void> write_private_file(const std::string& target, std::string_view bytes) {
  std::string stripped = target;
  while (stripped.size() > 1 && stripped.back() == '/') stripped.pop_back();
  // Trailing slashes are gone by now: "a/b//" has become "a/b", while "/" keeps its one character
  // and is refused here.
  if (stripped.empty() || stripped == "/") return fail("the file has no folder");
  std::string folder = parent_folder(stripped);

  if (!folder.empty()) {
    if (auto r = create_folders(folder, 0700); !r) {
      return fail(std::move(r).error().context(fmt::format("could not create {}", folder)));
    }
  }
  if (folder.empty() || folder.front() != '/') {
    std::string cwd(4096, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) {
      return fail(Error(errno_text(errno)).context(fmt::format("could not write in {}", folder)));
    }
    cwd.resize(std::strlen(cwd.c_str()));
    folder = folder.empty() ? cwd : join_path(cwd, folder);
  }

  // A writer killed between creating and renaming its temporary file left
  // it behind: clear such leftovers now.
  remove_stale_temporaries(folder);

  int fd = -1;
  std::string temp;
  for (int attempt = 1;; ++attempt) {
    if (attempt > kNameAttempts) {
      return fail(Error("too many temporary files exist").context(fmt::format("could not write in {}", folder)));
    }
    temp = join_path(folder, temporary_name());
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    // A taken name or an interrupted call leads to another try with a new name; each counts
    // towards kNameAttempts.
    if (errno == EEXIST || errno == EADDRINUSE || errno == EINTR) continue;
    return fail(Error(errno_text(errno)).context(fmt::format("could not write in {}", folder)));
  }

  auto discard = [&] {
    ::close(fd);
    ::unlink(temp.c_str());
  };
  // The umask can take bits away from the mode given to open, so the mode is set again to be
  // exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close and unlink in discard can overwrite errno.
    const int e = errno;
    discard();
    return fail(Error(errno_text(e)).context("could not make the file private"));
  }
  auto written = write_all(fd, bytes);
  // The flush comes before the rename, so that the target's name does not come to point at bytes
  // that may still be lost in a crash.
  while (written && ::fsync(fd) != 0) {
    if (errno != EINTR) written = fail(errno_text(errno));
  }
  if (auto& r = written; !r) {
    discard();
    return fail(fmt::format("{} at path \"{}\"", r.error().to_string(), temp));
  }
  if (::rename(temp.c_str(), stripped.c_str()) != 0) {
    const int e = errno;
    discard();
    return fail(Error(errno_text(e)).context(fmt::format("could not write {}", stripped)));
  }
  ::close(fd);
  return {};
}

}  // namespace qs::config
