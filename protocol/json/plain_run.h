// Eight bytes at a time through the plain runs of JSON strings, shared by the
// reader and the writer.
#pragma once

#include <cstdint>
#include <cstring>

namespace qs::protocol::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the eight bytes of `w` ends a plain run inside a string:
// a quotation mark, a reverse solidus, a control character (below 0x20) or a
// byte of 0x80 and above (part of a multi-byte sequence, which is checked).
inline bool word_ends_plain_run(std::uint64_t w) {
  std::uint64_t below = (w - kOnes * 0x20) & ~w;
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t quote = (q - kOnes) & ~q;
  std::uint64_t slash = (b - kOnes) & ~b;
  return ((below | quote | slash | w) & kHighs) != 0;
}

// Skips whole words of plain run from `p` eight bytes at a time: the first
// byte at or after `p` that may end the run is within the next eight, or
// fewer than eight bytes are left before `end`.
inline const char* skip_plain_words(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (word_ends_plain_run(w)) break;
    p += 8;
  }
  return p;
}

}  // namespace qs::protocol::detail
