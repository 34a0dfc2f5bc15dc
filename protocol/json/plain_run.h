// Sixteen (or eight) bytes at a time through the plain runs of JSON strings,
// shared by the reader and the writer; and past scalars to the next
// structural byte, for the reader's search of a tag.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Skips whole words of plain run from `p`: the first byte at or after `p`
// that may end the run is within the next eight, or fewer than eight bytes
// are left before `end`. With SSE2 (every x86-64), sixteen bytes at a time
// while that many are left, stopping at the very byte.
inline const char* skip_plain_words(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: bytes of 0x80 and above are below 0x20 too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
    if (const int m = _mm_movemask_epi8(stop); m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (word_ends_plain_run(w)) break;
    p += 8;
  }
  return p;
}

// The first byte at or after `p` that is a quotation mark, a bracket, a
// brace or a comma, or `end`: a quick way past the scalars between them.
inline const char* skip_to_structural(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i comma = _mm_set1_epi8(',');
  // Without bit 5, '{' is '[' and '}' is ']' (and no other byte is either).
  const __m128i fold = _mm_set1_epi8(static_cast<char>(~0x20));
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i f = _mm_and_si128(v, fold);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, comma)),
                                      _mm_or_si128(_mm_cmpeq_epi8(f, open), _mm_cmpeq_epi8(f, close)));
    if (const int m = _mm_movemask_epi8(stop); m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '"' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return p;
  }
  return end;
}

}  // namespace qs::protocol::detail
