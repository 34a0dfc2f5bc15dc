// Small readers of the viewer settings and of numbers the shell rounds,
// shared by the shell's source files.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "viewer/app/viewer_settings.h"

namespace qs::viewer::shell::detail {

inline constexpr std::string_view kTarget = "quillstone_client::shell";
// How long a stall of H.265 decoding keeps the automatic choice on H.264.
inline constexpr std::uint64_t kStallMemoryMs = 2592000000;  // 30 days

// A JSON boolean under `key`, or `fallback` for anything else.
inline bool flag(const Viewer& v, std::string_view key, bool fallback) {
  const auto* j = v.find(key);
  return j && j->is_boolean() ? j->get<bool>() : fallback;
}

inline bool text_is(const Viewer& v, std::string_view key, std::string_view text) {
  const auto* j = v.find(key);
  return j && j->is_string() && j->get_ref<const std::string&>() == text;
}

// Rounded to the nearest whole number (halves away from zero) and held to
// 0 … 4,294,967,295; not a number gives 0.
inline std::uint32_t to_u32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0));
}

inline bool positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace qs::viewer::shell::detail
