/*
 * Walks text one decoded character at a time and reports where, and over how many bytes, it first
 * stops being valid UTF-8.
 */
#include "transport/utf8.h"

#include "base/utf8.h"

namespace qs::transport::utf8 {

Step step_at(std::string_view text, std::size_t pos) {
  const Utf8Sequence s = utf8_decode(text, pos);
  if (s.length != 0) return {s.length, true, false};
  if (s.truncated) return {text.size() - pos, false, true};
  return {s.subpart, false, false};
}

std::optional<Invalid> first_invalid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Step s = step_at(text, pos);
    if (!s.valid) {
      Invalid inv{pos, std::nullopt};
      // A truncated tail leaves `error_len` empty, which lets a caller tell an unfinished
      // character from a wrong one.
      if (!s.truncated) inv.error_len = static_cast<std::uint8_t>(s.len);
      return inv;
    }
    pos += s.len;
  }
  return std::nullopt;
}

}  // namespace qs::transport::utf8
