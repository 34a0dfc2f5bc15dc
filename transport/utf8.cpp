#include "transport/utf8.h"

namespace qs::transport::utf8 {

namespace {
bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }
}  // namespace

Step step_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {1, true, false};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (in(b0, 0xF1, 0xF3)) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= text.size()) return {text.size() - pos, false, true};
    const std::uint8_t b = byte(pos + k);
    const bool ok = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return {k, false, false};
  }
  return {need + 1, true, false};
}

std::optional<Invalid> first_invalid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Step s = step_at(text, pos);
    if (!s.valid) {
      Invalid inv{pos, std::nullopt};
      if (!s.truncated) inv.error_len = static_cast<std::uint8_t>(s.len);
      return inv;
    }
    pos += s.len;
  }
  return std::nullopt;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Step s = step_at(text, pos);
    if (s.valid) {
      out.append(text.substr(pos, s.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += s.len;
  }
  return out;
}

}  // namespace qs::transport::utf8
