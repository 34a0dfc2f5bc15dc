// The process environment, read the ways the programs decide on a variable:
// a switch that counts when set at all, a switch that counts only when "1",
// or the value itself.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

// The value of the variable, or none when it is not set.
inline std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// True when the variable is set, to any value, the empty one included.
inline bool env_present(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

// True when the variable is set to exactly "1".
inline bool env_is_one(std::string_view name) { return env_value(name) == "1"; }

}  // namespace qs
