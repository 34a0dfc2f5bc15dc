// UTF-8 checks and the lossy conversion used where bytes are shown as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qs {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What starts at `bytes[i]` (i < bytes.size()): the one UTF-8 decoder of
// the code base.
struct Utf8Sequence {
  // Length of the well-formed sequence (1 for ASCII), or 0 when the sequence
  // there is ill-formed (overlong forms, surrogates, values above U+10FFFF,
  // stray or missing continuation bytes).
  std::size_t length = 0;
  // Ill-formed: the length of its maximal subpart, at least 1: the bytes that
  // one U+FFFD stands for, so that the next sequence starts right after them.
  std::size_t subpart = 1;
  // Ill-formed only because the bytes end inside a sequence that began well.
  bool truncated = false;
  // Well-formed: the code point.
  char32_t code_point = 0;
};

inline Utf8Sequence utf8_decode(std::string_view bytes, std::size_t i) {
  Utf8Sequence out;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    out.length = 1;
    out.code_point = b0;
    return out;
  }
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return out;
  }
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= bytes.size()) {
      out.truncated = true;
      return out;
    }
    const std::uint8_t b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return out;
    out.subpart = k + 1;
    cp = (cp << 6) | (b & 0x3F);
  }
  out.length = n;
  out.code_point = cp;
  return out;
}

// The length part of `utf8_decode`: 0 when ill-formed, with `*subpart` (when
// given) set to the maximal subpart's length.
inline std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i, std::size_t* subpart = nullptr) {
  const Utf8Sequence s = utf8_decode(bytes, i);
  if (subpart) *subpart = s.subpart;
  return s.length;
}

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: the maximal subpart of every ill-formed sequence
// becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether `escape_controls` doubles a reverse solidus of the text.
enum class Backslash {
  doubled,  // log lines: every escape reads back unambiguously
  kept,     // console texts: only what the terminal would act on is escaped
};

// The text made safe to show on a terminal or in a log line: C0 controls and
// DEL as \n, \r, \t or \xNN, C1 controls (the terminal's escape and command
// introducers among them) and the Unicode line and paragraph separators as
// \u{NNNN}, and bytes that are not valid UTF-8 as \xNN. A reverse solidus is
// doubled or kept as `backslash` says. Everything else is kept as it stands.
std::string escape_controls(std::string_view text, Backslash backslash = Backslash::doubled);

}  // namespace qs
