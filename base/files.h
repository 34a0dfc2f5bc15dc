// Local files opened safely: whole-file reads that refuse anything but a
// regular file of sensible size, opening a file to change it in place
// without following a planted link, and the private atomic write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace qs {

// Files the programs read whole are small records; a file larger than this is
// refused rather than read into memory.
inline constexpr std::uint64_t kMaxReadBytes = 64u * 1024u * 1024u;

// A read that did not give the file; `missing` when it does not exist.
struct ReadFailure {
  bool missing = false;
  Error error;
};

// The whole file at `path` (a link to a regular file is followed). Opened
// without blocking, so a FIFO or a device never hangs the reader: anything but
// a regular file fails, as does one larger than `max_bytes`. `info`, when
// given, receives the facts of the file that was read (owner, mode).
Result<std::string, ReadFailure> read_whole_file(const std::string& path, std::uint64_t max_bytes = kMaxReadBytes,
                                                 struct stat* info = nullptr);

// How a file changed in place is opened.
enum class InPlace { append, replace_contents };

// Opens `path` for writing in place and only then changes it: the path must
// not be a link, must be a regular file with one name and must belong to
// this user. After those checks the file gets `mode` (a new one is created
// with it) and `replace_contents` empties it. The descriptor is close-on-exec.
Result<UniqueFd> open_in_place(const std::string& path, InPlace how, mode_t mode = 0600);

// Empties the open file `fd`, repeating an interrupted truncation.
Result<void> empty_file(int fd);

// Writes all of `bytes`, repeating short and interrupted writes.
Result<void> write_all(int fd, std::string_view bytes);

// Creates `folder` and every missing parent; new folders get `mode` (less
// the creation mask). Existing folders are left as they are.
Result<void> create_folders(const std::string& folder, mode_t mode);

// The parent folder of `path` ("" when it has none).
std::string parent_folder(const std::string& path);
std::string join_path(const std::string& folder, std::string_view name);

// Writes `bytes` to `target` privately and atomically: a fresh temporary
// file ".quillstone-XXXXXX" in the target's folder (created 0700 when
// missing), mode 0600, written whole, flushed, then renamed over the target.
// The target is unchanged by every failure and no temporary file is left.
Result<void> write_private_file(const std::string& target, std::string_view bytes);

// The same through the one temporary file `temp` in the target's folder, for
// a writer that holds a lock of its own over the target (so that no other
// writer uses that name): whatever stands at `temp`, a planted link
// included, is removed rather than followed, and a fresh 0600 file created
// in its place is written, flushed and renamed over the target. The target
// is unchanged by every failure; the folder must exist.
Result<void> write_private_file_through(const std::string& target, const std::string& temp,
                                        std::string_view bytes);

// Removes the temporary files of `write_private_file` in `folder` (ours, plain
// files, last changed at least `older_than` ago): the leftovers of writers
// that died before their rename. Runs before every private write.
void remove_stale_temporaries(const std::string& folder,
                              std::chrono::seconds older_than = std::chrono::seconds(60));

}  // namespace qs
