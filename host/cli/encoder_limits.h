// The encoder load limits that sessions share: loaded once per process from
// encoder-limits.json in the configuration folder.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/local_state.h"

namespace qs::encoder_load {

inline constexpr std::uint32_t kLimitsVersion = 2;

struct Limits {
  std::uint32_t version = kLimitsVersion;  // always 2 in memory
  std::vector<encoder::Limit> limits;
};

// The list behind its lock; every session holds a handle to the same one.
struct SharedLimits {
  std::mutex lock;
  Limits value;
};

struct LoadedLimits {
  // Where changed limits are saved; none in the synthetic test mode or
  // without a configuration folder.
  std::optional<std::string> path;
  std::shared_ptr<SharedLimits> limits;
};

// The list of a file's text: its `limits` when the file is valid and its
// `version` is 2; empty otherwise.
std::vector<encoder::Limit> limits_from_text(std::string_view text);

// Reads the file (never fails: every problem gives an empty list).
LoadedLimits load_limits();

// The process's value, loaded on first use; each call gives the stored path
// and a new handle to the shared limits.
LoadedLimits shared_limits();

}  // namespace qs::encoder_load
