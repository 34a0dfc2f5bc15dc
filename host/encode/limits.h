// The encoder limits that sessions share, as encoder-limits.json holds them
// (host/local reads and writes the file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/local/encoder_limits.h"

namespace qs::host::encode {

// The list behind its lock; every session holds a handle to the same one.
struct SharedLimits {
  std::mutex lock;
  local::Limits value;
};

struct LoadedLimits {
  // Where changed limits are saved; none in the synthetic test mode or
  // without a configuration folder.
  std::optional<std::string> path;
  std::shared_ptr<SharedLimits> limits;
};

// Writes the file privately and atomically (the program passes its private
// file write).
using LimitsWriter = std::function<Result<void>(const std::string& path, std::string_view bytes)>;

// Reads the file (never fails: every problem gives an empty list).
LoadedLimits load_limits();

// The process's value, loaded on first use; each call gives the stored path
// and a new handle to the shared limits.
LoadedLimits shared_limits();

}  // namespace qs::host::encode
