// The viewer's log file, client.log, shared by every thread of the process:
// appends whole lines under a lock that a writer waits for at most 500 ms,
// and moves the file to client.1.log when it would pass 5 MiB.
//
// The file names hosts and accounts, so it is private: a 0700 folder, a 0600
// regular file opened without following a link.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace qs::viewer::logging {

class LogFile {
 public:
  static constexpr std::uint64_t kLimit = 5'242'880;
  static constexpr std::chrono::milliseconds kLockWait{500};

  // Creates the folder and every missing parent (0700), opens `path` for
  // appending (created 0600 when missing; a link or anything but a regular
  // file of ours is refused) and reads its size. A file of `limit` bytes or
  // more is rotated at once.
  static Result<std::shared_ptr<LogFile>> open(std::string path, std::uint64_t limit = kLimit);

  // Appends `bytes` (one whole line) under the lock, rotating first when
  // the file holds something and the bytes would take it past the limit. A
  // writer that cannot get the lock within 500 ms drops its bytes; write
  // errors are dropped too. Never fails.
  void write(std::string_view bytes);

  const std::string& path() const { return path_; }
  // The path of the older generation: "client.1.log" beside "client.log".
  const std::string& older_path() const { return older_path_; }
  // The size the file has by our count (takes the lock).
  std::uint64_t written();
  // False once a reopen after rotation failed: file logging has ended.
  bool is_open();

  // Holds the writers' lock until the returned value is released (tests).
  std::unique_lock<std::timed_mutex> hold() { return std::unique_lock(mutex_); }

 private:
  LogFile(std::string path, std::uint64_t limit);
  // Lock held: client.log becomes client.1.log and a new client.log starts.
  void rotate();

  std::string path_;
  std::string older_path_;
  std::uint64_t limit_;
  std::timed_mutex mutex_;
  UniqueFd fd_;
  std::uint64_t written_ = 0;
};

}  // namespace qs::viewer::logging
