// File helpers of the host agent: the
// private atomic write (temporary file beside the target, mode 0600, rename).
// Whole-file reads, in-place writes, folder creation and path joining are
// base/files.h's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/files.h"
#include "base/result.h"

namespace qs::config {

// Writes `bytes` to `target` privately and atomically: a fresh temporary
// file ".quillstone-XXXXXX" in the target's folder (created 0700 when
// missing), mode 0600, written whole, flushed, then renamed over the target.
// The target is unchanged by every failure and no temporary file is left.
Result<void> write_private_file(const std::string& target, std::string_view bytes);

// Removes the temporary files of `write_private_file` in `folder` (ours, plain
// files, last changed at least `older_than` ago): the leftovers of writers
// that died before their rename. Runs before every private write.
void remove_stale_temporaries(const std::string& folder,
                              std::chrono::seconds older_than = std::chrono::seconds(60));

}  // namespace qs::config
