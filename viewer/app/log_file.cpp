/*
 * Keeps one open log file and its byte count, and swaps the file for a fresh one at the limit.
 * Callers of rotate must hold the mutex, as open and write do. After a failed reopen the
 * descriptor stays empty and later writes return without effect.
 */
#include "viewer/app/log_file.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/files.h"

namespace qs::viewer::logging {
namespace {

// "client.log" -> "client.1.log"; a name without an extension gets ".1".
std::string older_generation(const std::string& path) {
  // Dots in folder names do not count: "/a.b/client" gives "/a.b/client.1". Without a slash, slash
  // + 1 wraps to 0, so ".log" gives ".log.1".
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) {
    return path + ".1";
  }
  return path.substr(0, dot) + ".1" + path.substr(dot);
}

}  // namespace

// older_path_ is computed from the member, as the parameter has been moved from; path_ must stay
// declared first.
LogFile::LogFile(std::string path, std::uint64_t limit)
    : path_(std::move(path)), older_path_(older_generation(path_)), limit_(limit) {}

Result<std::shared_ptr<LogFile>> LogFile::open(std::string path, std::uint64_t limit) {
  const std::string folder = parent_folder(path);
  if (!folder.empty()) QS_TRY(create_folders(folder, 0700));
  UniqueFd fd = QS_TRY(open_in_place(path, InPlace::append, 0600));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error(errno_text(errno)).context("reading the log file's size"));
  std::shared_ptr<LogFile> file(new LogFile(std::move(path), limit));
  std::lock_guard lock(file->mutex_);
  file->fd_ = std::move(fd);
  file->written_ = static_cast<std::uint64_t>(st.st_size);
  if (file->written_ >= file->limit_) file->rotate();
  return file;
}

void LogFile::write(std::string_view bytes) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(kLockWait)) return;
  // With a limit of 100 and 90 written, 10 bytes still fit and 11 rotate. A line larger than the
  // limit goes whole into an empty file.
  if (written_ > 0 && written_ + bytes.size() > limit_) rotate();
  if (!fd_) return;
  if (write_all(fd_.get(), bytes)) written_ += bytes.size();
}

void LogFile::rotate() {
  fd_.reset();
  (void)std::rename(path_.c_str(), older_path_.c_str());
  auto reopened = open_in_place(path_, InPlace::append, 0600);
  if (reopened) fd_ = std::move(*reopened);
  written_ = 0;
}

std::uint64_t LogFile::written() {
  std::lock_guard lock(mutex_);
  return written_;
}

bool LogFile::is_open() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(fd_);
}

}  // namespace qs::viewer::logging
