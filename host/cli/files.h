// File helpers of the host agent: folder creation, whole-file reads, the
// private atomic write (temporary file beside the target, mode 0600, rename).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace qs {

// The system's text for an errno value.
std::string system_error_text(int err);

// Creates `folder` and every missing parent; new folders get `mode` (less
// the creation mask). Existing folders are left as they are.
Result<void> create_folders(const std::string& folder, mode_t mode);

// The parent folder of `path` ("" when it has none).
std::string parent_folder(const std::string& path);
std::string join_path(const std::string& folder, std::string_view name);

// The whole file; the error carries errno in `missing` when it is ENOENT.
struct ReadFailure {
  bool missing = false;
  Error error;
};
Result<std::string, ReadFailure> read_whole_file(const std::string& path);

}  // namespace qs

namespace qs::config {

// Writes `bytes` to `target` privately and atomically: a fresh temporary
// file ".quillstone-XXXXXX" in the target's folder (created 0700 when
// missing), mode 0600, written whole, flushed, then renamed over the target.
// The target is unchanged by every failure and no temporary file is left.
Result<void> write_private_file(const std::string& target, std::string_view bytes);

}  // namespace qs::config
