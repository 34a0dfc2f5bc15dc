// encoder-limits.json: per codec and frame rate, the largest picture (in
// pixels) at which the encoder was seen keeping up. The file is one compact
// JSON object:
//   {"version":2,"limits":[{"hevc":false,"fps":60,"pixels":6471936,"recorded":1765000000}]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::host::local {

// One measured encoder load limit (an element of `limits` in
// encoder-limits.json).
struct Limit {
  bool hevc = false;           // measured with the H.265 encoder
  std::uint32_t fps = 0;
  std::uint64_t pixels = 0;    // pixels per frame
  std::uint64_t recorded = 0;  // seconds since the Unix epoch, 0 when unknown

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Limit", required("hevc", &Limit::hevc), required("fps", &Limit::fps),
                  required("pixels", &Limit::pixels), defaulted("recorded", &Limit::recorded));
  }
  friend bool operator==(const Limit&, const Limit&) = default;
};

// Reads the array of limits where the reader stands, in file order; the
// first bad element fails the whole list.
Result<std::vector<Limit>> read_limits(protocol::JsonReader& reader);

}  // namespace qs::host::local

namespace qs::host::local {

inline constexpr std::uint32_t kLimitsVersion = 2;

// The record the file holds.
struct Limits {
  std::uint32_t version = kLimitsVersion;  // always 2 in memory
  std::vector<Limit> limits;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Limits", required("version", &Limits::version), required("limits", &Limits::limits));
  }
};

// The file's text for a store (compact, keys in the file's order).
std::string limits_text(const Limits& limits);

// The list of a file's text: its `limits` when the file is valid and its
// `version` is 2; empty otherwise.
std::vector<Limit> limits_from_text(std::string_view text);

// The file as the sessions start from it: where changed limits are saved
// (none in the synthetic test mode or without a configuration folder) and
// the limits read (never fails: every problem gives an empty list).
struct StoredLimits {
  std::optional<std::string> path;
  std::vector<Limit> limits;
};
StoredLimits read_stored_limits();

}  // namespace qs::host::local
