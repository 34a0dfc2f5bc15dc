// A program's configuration folder and the files in it that steer the
// program: the user's home folder, the ownership checks that refuse a folder
// or file another user could have changed, and the exclusive lock under
// which a configuration file is read, changed and stored again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/process.h"
#include "base/result.h"

namespace qs::program {

// The user's home folder: $HOME when set and not empty, else the user database.
std::optional<std::string> home_folder();

// Refuses a configuration folder that someone else could have changed (as
// OpenSSH does for its keys): one that belongs to another user, or one that
// other users may write and that we cannot make private. A folder of ours
// that group or others may write is made private (0700), unless it is a
// shared folder with the sticky bit such as /tmp. A missing folder passes.
Result<void> check_folder(const std::string& folder);

// Refuses a configuration file (with the facts `st` of the file read) that
// someone else wrote or could write.
Result<void> check_file(const std::string& path, const struct stat& st);

// The whole text of the configuration file `path` after both checks; nothing
// when it does not exist.
Result<std::optional<std::string>> read_checked_file(const std::string& path);

// The exclusive lock of a configuration file's read-modify-write updates: a
// lock file beside it, held until the value is destroyed. Concurrent updates
// under it are never lost.
class UpdateLock {
 public:
  // Waits for the lock `lock_name` in `folder`; creates the folder (0700) and
  // the lock file (0600).
  static Result<UpdateLock> take(const std::string& folder, std::string_view lock_name);

 private:
  UniqueFd fd_;
};

}  // namespace qs::program
