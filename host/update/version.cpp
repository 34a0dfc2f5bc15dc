/*
 * Splits version texts into decimal pieces and compares them piece by piece as strings, so no
 * number can overflow.
 */
#include "host/update/version.h"

#include <algorithm>

namespace qs::host::update {

std::string_view display_version(std::string_view version) { return version.substr(0, version.find('-')); }

std::optional<std::vector<std::string>> parse_version(std::string_view version) {
  std::string_view number = display_version(version);
  std::vector<std::string> pieces;
  while (true) {
    std::size_t dot = number.find('.');
    std::string_view piece = number.substr(0, dot);
    // The empty check is needed because all_of holds for an empty range; it refuses "", "1..2" and
    // "1.", whose last dot leaves nothing behind it.
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::size_t first = piece.find_first_not_of('0');
    pieces.emplace_back(first == std::string_view::npos ? std::string_view("0") : piece.substr(first));
    if (dot == std::string_view::npos) break;
    number.remove_prefix(dot + 1);
  }
  return pieces;
}

Newer is_newer(std::string_view a, std::string_view b) {
  auto left = parse_version(a);
  auto right = parse_version(b);
  if (!left || !right) return Newer::Unreadable;
  // Outlives the loop, so x and y can refer to it when one version is shorter: "1.0" against "1"
  // compares "0" with "0" and ends as No.
  static const std::string zero = "0";
  for (std::size_t i = 0; i < std::max(left->size(), right->size()); ++i) {
    const std::string& x = i < left->size() ? (*left)[i] : zero;
    const std::string& y = i < right->size() ? (*right)[i] : zero;
    if (x == y) continue;
    // Without leading zeros, the piece with more digits is the larger number.
    if (x.size() != y.size()) return x.size() > y.size() ? Newer::Yes : Newer::No;
    // Digit texts of equal length sort as their numbers do, so a plain string comparison is enough
    // here.
    return x > y ? Newer::Yes : Newer::No;
  }
  return Newer::No;
}

}  // namespace qs::host::update
