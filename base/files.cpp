#include "base/files.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace qs {

Result<std::string, ReadFailure> read_whole_file(const std::string& path, std::uint64_t max_bytes,
                                                 struct stat* info) {
  const auto failure = [](int err) { return unexpected(ReadFailure{err == ENOENT, Error(errno_text(err))}); };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return unexpected(ReadFailure{false, Error("not a regular file")});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return unexpected(ReadFailure{false, Error(fmt::format("the file is larger than {} bytes", max_bytes))});
  }
  if (info) *info = st;
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) break;
    // The file may grow while it is read (or report no size, as /proc does).
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return unexpected(ReadFailure{false, Error(fmt::format("the file is larger than {} bytes", max_bytes))});
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<UniqueFd> open_in_place(const std::string& path, InPlace how, mode_t mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (how == InPlace::append) flags |= O_APPEND;
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP) return fail("it is a symbolic link");
    return fail(errno_text(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_nlink != 1) return fail("the file has other names (hard links)");
  if (st.st_uid != ::geteuid()) return fail("the file belongs to another user");
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return fail(errno_text(errno));
  if (how == InPlace::replace_contents) QS_TRY(empty_file(fd.get()));
  // Back to blocking writes: the descriptor is known to be a regular file.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<void> empty_file(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string parent_folder(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

std::string join_path(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

Result<void> create_folders(const std::string& folder, mode_t mode) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errno_text(EEXIST));
  }
  const std::string parent = parent_folder(folder);
  if (!parent.empty() && parent != folder) QS_TRY(create_folders(parent, mode));
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(errno_text(ENOTDIR));
  }
  return {};
}

}  // namespace qs
