// Unicode White_Space: the code points that count as white space when text
// from outside is trimmed or cut into words.
#pragma once

#include <string_view>

#include "base/utf8.h"

namespace qs {

// The 25 code points with the Unicode White_Space property.
constexpr bool is_unicode_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The length of the white-space character at `i` of `text`, or 0 when the
// character there is not white space (ill-formed bytes never are).
inline std::size_t white_space_length_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return is_unicode_white_space(b) ? 1 : 0;
  const Utf8Sequence s = utf8_decode(text, i);
  return s.length > 0 && is_unicode_white_space(s.code_point) ? s.length : 0;
}

// `text` without Unicode white space at either end.
inline std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = white_space_length_at(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    const std::size_t n = white_space_length_at(text, k);
    if (n == 0 || k + n != end) break;
    end = k;
  }
  return text.substr(start, end - start);
}

}  // namespace qs
