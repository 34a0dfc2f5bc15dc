// The encoder load limits that sessions share: loaded once per process from
// encoder-limits.json in the configuration folder.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/encode/limits.h"
#include "host/records/local_state.h"

namespace qs::encode {

// The list of a file's text: its `limits` when the file is valid and its
// `version` is 2; empty otherwise.
std::vector<encode::Limit> limits_from_text(std::string_view text);

// Reads the file (never fails: every problem gives an empty list).
LoadedLimits load_limits();

// The process's value, loaded on first use; each call gives the stored path
// and a new handle to the shared limits.
LoadedLimits shared_limits();

}  // namespace qs::encode
