/*
 * Judges a configuration folder and file by owner and mode bits, and serialises updates through a
 * lock file. read_checked_file ties the checks together: the folder first, then the read, then the
 * file, judged by the facts the read itself filled in. UpdateLock::take stands apart, so a caller
 * that changes a file must hold the returned value from before its read until after its store.
 * Ownership is compared with the effective user id.
 */
#include "program/config_folder.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "program/process.h"

namespace qs::program {
namespace {

// A text field of this user's record in the user database, if present.
std::optional<std::string> user_record_text(char* passwd::*field) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without a record is not an error for getpwuid_r: it returns 0 and leaves `found` null,
  // so both are tested.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !(found->*field) ||
      !*(found->*field)) {
    return std::nullopt;
  }
  // The field points into `buf`, which dies on return, hence the copy.
  return std::string(found->*field);
}

// This user's name for the texts that say how to fix ownership (the number
// when the user database has no name).
std::string user_name() { return user_record_text(&passwd::pw_name).value_or(std::to_string(::geteuid())); }

}  // namespace

std::optional<std::string> home_folder() {
  if (auto h = env_value("HOME"); h && !h->empty()) return h;
  return user_record_text(&passwd::pw_dir);
}

Result<void> check_folder(const std::string& folder) {
  struct stat st {};
  // stat follows links, so a linked folder is judged by its target. An empty name means the
  // current folder.
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // created private on the first save
    return fail(Error(errno_text(errno)).context(fmt::format("could not check {}", folder)));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format(
        "the configuration folder {} belongs to another user, who could change it; remove it, or make it "
        "yours with: chown {} '{}'",
        folder, user_name(), folder));
  }
  // Mode 0755 has neither bit of 022 and passes; 0775 leaves 020 and goes on to the repair.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  // The sticky test comes first so that a shared folder is refused before chmod could close it to
  // its other users.
  if ((st.st_mode & S_ISVTX) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    return fail(fmt::format(
        "the configuration folder {} may be changed by other users; use a private folder (chmod 700 '{}')",
        folder, folder));
  }
  return {};
}

Result<void> check_file(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} belongs to another user, who could change it; remove it, or make it yours with: "
                            "chown {} '{}'",
                            path, user_name(), path));
  }
  // Unlike a folder, a file is not repaired here: narrowing its mode would not undo a change
  // already made to its text.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("{} may be changed by other users (mode {:04o}); make it private with: chmod 600 '{}'",
                            path, st.st_mode & 07777, path));
  }
  return {};
}

Result<std::optional<std::string>> read_checked_file(const std::string& path) {
  QS_TRY(check_folder(parent_folder(path)));
  struct stat st {};
  auto text = read_whole_file(path, kMaxReadBytes, &st);
  if (!text) {
    // A missing file is a success without a value, which callers can tell from an empty file's
    // empty text.
    if (text.error().missing) return std::optional<std::string>();
    return fail(std::move(text).error().error.context(fmt::format("could not read {}", path)));
  }
  QS_TRY(check_file(path, st));
  return std::optional<std::string>(std::move(*text));
}

Result<UpdateLock> UpdateLock::take(const std::string& folder, std::string_view lock_name) {
  if (auto r = create_folders(folder, 0700); !r) {
    return fail(std::move(r).error().context(fmt::format("could not create {}", folder)));
  }
  const std::string p = join_path(folder, lock_name);
  // Opened as every file changed in place is: no planted link is followed.
  auto fd = open_in_place(p, InPlace::append, 0600);
  if (!fd) return fail(std::move(fd).error().context(fmt::format("could not lock {}", p)));
  // flock blocks until the holder lets go; a signal can interrupt the wait with EINTR, which only
  // means waiting again.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error(errno_text(errno)).context(fmt::format("could not lock {}", p)));
  }
  UpdateLock lock;
  // The lock belongs to the open descriptor, so it lasts as long as `fd_` keeps that open.
  lock.fd_ = std::move(*fd);
  return lock;
}

}  // namespace qs::program
