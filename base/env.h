// The process environment, read the ways the programs decide on a variable:
// a switch that counts when set at all, a switch that counts only when "1",
// or the value itself; and the items of a list-valued variable.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The items of a comma- or space-separated list, empty ones left out.
inline std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ',' || c == ' ') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace qs
