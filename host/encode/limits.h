// The encoder limits that sessions share and `encoder-limits.json` holds: per
// codec and frame rate, the largest picture (in pixels) at which the encoder
// was seen keeping up. The file is one compact JSON object:
//   {"version":2,"limits":[{"hevc":false,"fps":60,"pixels":6471936,"recorded":1765000000}]}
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
#include "host/records/local_state.h"

namespace qs::encode {

inline constexpr std::uint32_t kLimitsVersion = 2;

struct Limits {
  std::uint32_t version = kLimitsVersion;  // always 2 in memory
  std::vector<Limit> limits;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Limits", required("version", &Limits::version), required("limits", &Limits::limits));
  }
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

// The file's text for a store (compact, keys in the file's order).
std::string limits_text(const Limits& limits);

// Writes the file privately and atomically (the program passes its private
// file write).
using LimitsWriter = std::function<Result<void>(const std::string& path, std::string_view bytes)>;

}  // namespace qs::encode
