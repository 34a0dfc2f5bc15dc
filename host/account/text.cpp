#include "host/account/text.h"

#include <cstdint>

#include "base/utf8.h"

namespace qs::host::account {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at the front; `len` 0 when the bytes are not UTF-8
// (overlong forms, surrogates and values above U+10FFFF included, so that no
// malformed bytes ever count as white space).
char32_t decode_front(std::string_view s, std::size_t& len) {
  len = 0;
  if (s.empty()) return 0;
  const Utf8Sequence seq = utf8_decode(s, 0);
  len = seq.length;
  return seq.code_point;
}

// The code point that ends the text; `len` 0 when the bytes are not UTF-8.
char32_t decode_back(std::string_view s, std::size_t& len) {
  len = 0;
  std::size_t start = s.size();
  for (std::size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t n = 0;
  char32_t cp = decode_front(s.substr(start), n);
  if (n != s.size() - start) return 0;
  len = n;
  return cp;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    std::size_t n = 0;
    char32_t c = decode_front(text, n);
    if (n == 0 || !is_white_space(c)) break;
    text.remove_prefix(n);
  }
  for (;;) {
    std::size_t n = 0;
    char32_t c = decode_back(text, n);
    if (n == 0 || !is_white_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace qs::host::account
