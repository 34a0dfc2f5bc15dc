/*
 * Reads whole files under a size limit, opens files for writing in place, and replaces private
 * files by way of a temporary one. Both private writers create the temporary file exclusively and
 * leave the rest to finish_private_write, which writes, flushes and renames it, so a reader of the
 * target finds the old contents or the new, not a mixture. Files opened by path for reading or
 * in-place writing are checked through their descriptor, so the checks hold for the very file that
 * is used.
 */
#include "base/files.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>

#include "base/encoding.h"
#include "base/random.h"

namespace qs {

Result<std::string, ReadFailure> read_whole_file(const std::string& path, std::uint64_t max_bytes,
                                                 struct stat* info) {
  // A missing file is flagged apart from other failures, so a caller can treat absence
  // differently.
  const auto failure = [](int err) { return unexpected(ReadFailure{err == ENOENT, Error(errno_text(err))}); };
  // The file's type is known only after fstat. Until then O_NONBLOCK keeps the open from waiting
  // on a FIFO without a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return unexpected(ReadFailure{false, Error("not a regular file")});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return unexpected(ReadFailure{false, Error(fmt::format("the file is larger than {} bytes", max_bytes))});
  }
  // Filled before the reading starts, so it may be set although the call then fails, and st_size
  // may differ from the length returned.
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
  // O_TRUNC is left out because the contents must survive until the checks below have passed;
  // empty_file cuts them afterwards. O_NOFOLLOW refuses a symbolic link only as the last part of
  // the path, not among its folders.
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
  // With a second name, writing here would also change the file seen under that other name. A
  // count of 0, for a file removed since the open, is refused too.
  if (st.st_nlink != 1) return fail("the file has other names (hard links)");
  if (st.st_uid != ::geteuid()) return fail("the file belongs to another user");
  // open applies its mode only to a new file, and less the umask: with mode 0640 and umask 077 the
  // file starts as 0600. This sets the exact bits.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return fail(errno_text(errno));
  if (how == InPlace::replace_contents) QS_TRY(empty_file(fd.get()));
  // Back to blocking writes: the descriptor is known to be a regular file.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<void> empty_file(int fd) {
  // ftruncate does not move the file offset. A descriptor already written through without O_APPEND
  // would go on at its old place and leave a gap of zeros before it.
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered; the loop then offers the rest. After a failure the
    // part already taken stays in the file.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Works on the text alone and resolves neither ".." nor links: "/a/b/" gives "/a", "a//b" gives
// "a", "a" gives an empty string and "/" gives "/".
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
  // Parents are made first, from the outermost inwards. The root is its own parent, and the
  // comparison ends the recursion there.
  if (!parent.empty() && parent != folder) QS_TRY(create_folders(parent, mode));
  // Another process may have made the folder since the first stat, so EEXIST is let through; the
  // stat below then tells a folder from some other file of that name.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(errno_text(ENOTDIR));
  }
  return {};
}

// ---- private writes --------------------------------------------------------
namespace {

constexpr int kNameAttempts = 65536;

std::string temporary_name() { return ".quillstone-" + random_text(6, kLettersAndDigits); }

// Must agree with temporary_name on prefix, length and characters, or leftovers are no longer
// recognised.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".quillstone-";
  if (name.size() != kPrefix.size() + 6 || name.substr(0, kPrefix.size()) != kPrefix) return false;
  return name.substr(kPrefix.size()).find_first_not_of(kLettersAndDigits) == std::string_view::npos;
}

// Makes the fresh temporary file `fd` (named `temp`) private, writes it
// whole, flushes it and renames it over `target`; on failure the temporary
// file is removed. Closes `fd` in every case.
Result<void> finish_private_write(int fd, const std::string& temp, const std::string& target,
                                  std::string_view bytes) {
  auto discard = [&] {
    ::close(fd);
    ::unlink(temp.c_str());
  };
  // The umask also cuts the mode given to open and could even take the owner's bits; this sets
  // exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    // The close and unlink in discard may overwrite errno, so it is saved first.
    const int e = errno;
    discard();
    return fail(Error(errno_text(e)).context("could not make the file private"));
  }
  auto written = write_all(fd, bytes);
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents. An error other than EINTR makes `written` a failure, which also ends the
  // loop.
  while (written && ::fsync(fd) != 0) {
    if (errno != EINTR) written = fail(errno_text(errno));
  }
  if (auto& r = written; !r) {
    discard();
    return fail(fmt::format("{} at path \"{}\"", r.error().to_string(), temp));
  }
  // rename works only within one file system, so the temporary file must be on the target's. If
  // the target is a symbolic link, the link itself is replaced.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    discard();
    return fail(Error(errno_text(e)).context(fmt::format("could not write {}", target)));
  }
  ::close(fd);
  return {};
}

}  // namespace

// Works as far as it can: it returns no error and passes over entries it cannot examine.
void remove_stale_temporaries(const std::string& folder, std::chrono::seconds older_than) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  // On success the DIR owns dir_fd and closedir closes it; only when this fails must dir_fd be
  // closed by hand.
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat st {};
    // A symbolic link is judged as itself, not by what it points to, so the test for a plain file
    // below rules it out.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only our own plain files, left by a writer that stopped long ago.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A recent file may belong to a writer still at work, so it stays.
    if (now - modified < older_than) continue;
    (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

Result<void> write_private_file(const std::string& target, std::string_view bytes) {
  // rename refuses to put a plain file at a name that ends in '/', so "a/b/" is written as "a/b".
  std::string stripped = target;
  while (stripped.size() > 1 && stripped.back() == '/') stripped.pop_back();
  if (stripped.empty() || stripped == "/") return fail("the file has no folder");
  std::string folder = parent_folder(stripped);

  if (!folder.empty()) {
    if (auto r = create_folders(folder, 0700); !r) {
      return fail(std::move(r).error().context(fmt::format("could not create {}", folder)));
    }
  }
  // Only the temporary file's folder is made absolute. The target stays as given, so both name the
  // same folder only while the working directory does not change.
  if (folder.empty() || folder.front() != '/') {
    std::string cwd(4096, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) {
      return fail(Error(errno_text(errno)).context(fmt::format("could not write in {}", folder)));
    }
    // getcwd ends the path with a null somewhere in the buffer; without this cut, join_path would
    // append after the leftover nulls.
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
    // O_EXCL makes testing for a free name and creating the file one step, so an existing file or
    // link is never opened.
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    // A taken name or an interrupted open uses up one attempt and draws a new name; other errors
    // end the loop at once.
    if (errno == EEXIST || errno == EADDRINUSE || errno == EINTR) continue;
    return fail(Error(errno_text(errno)).context(fmt::format("could not write in {}", folder)));
  }

  return finish_private_write(fd, temp, stripped, bytes);
}

Result<void> write_private_file_through(const std::string& target, const std::string& temp,
                                         std::string_view bytes) {
  // Whatever stands at the temporary name is replaced, never written through.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return fail(Error(errno_text(errno)).context(fmt::format("could not replace {}", temp)));
  }
  // If something appears at this name after the unlink, O_EXCL makes the open fail. The caller
  // fixed the name, so there is no second try with another.
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error(errno_text(errno)).context(fmt::format("could not create {}", temp)));
  return finish_private_write(fd, temp, target, bytes);
}

}  // namespace qs
