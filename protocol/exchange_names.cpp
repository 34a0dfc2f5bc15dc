/*
 * Decides whether a file name is acceptable and builds numbered variants of a taken one. The
 * checks go from cheap whole-name tests to a walk over code points and end with the reserved
 * device names. numbered_name does not run these checks itself.
 */
#include "protocol/exchange_names.h"

#include <fmt/format.h>

#include <array>

#include "base/utf8.h"

namespace qs::protocol::exchange {

namespace {

// Only a to z are raised, so the bytes of ¹ ² ³ stay as they are. "nul.tar.gz" gives the stem
// "NUL" and is reserved; "COM10" equals no entry and is not. Without a dot the whole name is the
// stem.
bool is_reserved_stem(std::string_view name) {
  const auto dot = name.find('.');
  std::string stem(name.substr(0, dot));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 30> kReserved{
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",       "COM5",       "COM6",
      "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",       "LPT6",       "LPT7",
      "LPT8", "LPT9", "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3",
      "CONIN$", "CONOUT$"};
  for (auto r : kReserved)
    if (stem == r) return true;
  return false;
}

}  // namespace

bool is_acceptable_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !is_valid_utf8(name)) return false;
  if (name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  // The UTF-8 check above must come first: this loop decodes without testing for errors and
  // advances by each sequence's length.
  for (std::size_t i = 0; i < name.size();) {
    const auto seq = utf8_decode(name, i);
    const char32_t c = seq.code_point;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    // The test for ASCII keeps the cast to char from folding a larger code point onto a forbidden
    // character.
    if (c < 0x80 && std::string_view("/\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
    i += seq.length;
  }
  return !is_reserved_stem(name);
}

std::string numbered_name(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  // The last dot splits the name: "a.b.txt" with n = 3 becomes "a.b (3).txt".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{} ({})", utf8_lossy(name), n);
  return fmt::format("{} ({}).{}", utf8_lossy(name.substr(0, dot)), n, utf8_lossy(name.substr(dot + 1)));
}

}  // namespace qs::protocol::exchange
