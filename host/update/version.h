// Version texts of updates: a release number of dot-separated decimal pieces,
// optionally followed by "-" and a suffix that never takes part in
// comparisons ("0.1.90-macos"). Pieces compare as numbers of any length.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs::host::update {

// The pieces of the release number with their leading zeros dropped ("007"
// -> "7", "000" -> "0"); nullopt when a piece is empty or holds anything but
// ASCII digits.
std::optional<std::vector<std::string>> parse_version(std::string_view version);

enum class Newer { Yes, No, Unreadable };
// Whether `a` is newer than `b`; missing pieces count as "0".
Newer is_newer(std::string_view a, std::string_view b);

// The text before the first "-" (the whole text without one): "0.1.87".
std::string_view display_version(std::string_view version);

}  // namespace qs::host::update
