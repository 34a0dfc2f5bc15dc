#include "transport/sctp/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qs::sctp::crc32c {
namespace {

// Reflected Castagnoli polynomial.
constexpr uint32_t kPoly = 0x82F63B78u;

// Eight tables for the slicing-by-8 routine: tables[0] is the classic
// byte-at-a-time table, tables[k][b] is the state contribution of byte b
// followed by k zero bytes.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
  }
};
constexpr Tables kTables;

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

}  // namespace

uint32_t extend_table(uint32_t state, const uint8_t* data, size_t size) {
  const auto& t = kTables.t;
  while (size >= 8) {
    uint64_t v = load_le64(data) ^ state;
    state = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
            t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    data += 8;
    size -= 8;
  }
  while (size-- > 0) state = (state >> 8) ^ t[0][(state ^ *data++) & 0xFF];
  return state;
}

#if defined(__x86_64__)
namespace {

// One chain of the CRC instruction: 8 bytes per step, then single bytes.
__attribute__((target("sse4.2"))) inline uint32_t crc_chain(uint32_t state, const uint8_t* data, size_t size) {
  uint64_t s = state;
  while (size >= 8) {
    uint64_t v;
    std::memcpy(&v, data, 8);
    s = _mm_crc32_u64(s, v);
    data += 8;
    size -= 8;
  }
  uint32_t s32 = uint32_t(s);
  while (size-- > 0) s32 = _mm_crc32_u8(s32, *data++);
  return s32;
}

// x^n mod P in the reflected 32-bit form (bit 31 is x^0).
constexpr uint32_t x_pow_mod(unsigned n) {
  uint32_t v = 0x80000000u;
  for (unsigned i = 0; i < n; ++i) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
  return v;
}

// Folding a 16-byte block forward by `distance` bytes. A block's first eight
// bytes (low quadword) L and last eight H stand for L*x^64 + H; carry-less
// multiplying a 32-bit reflected constant K by a reflected quadword Q gives
// Q*K*x^33, so moving the block on by d bits takes K_L = x^(64+d-33) for L and
// K_H = x^(d-33) for H. The result is congruent to block*x^d and fits in 128
// bits, so it is simply XORed into the block found `distance` bytes later.
struct FoldConstants {
  uint64_t low, high;
};
constexpr FoldConstants fold_constants(unsigned distance) {
  return {x_pow_mod(8 * distance + 31), x_pow_mod(8 * distance - 33)};
}

constexpr FoldConstants kFold16 = fold_constants(16);
constexpr FoldConstants kFold64 = fold_constants(64);
constexpr FoldConstants kFold256 = fold_constants(256);

// Four 64-byte accumulators walk the input 256 bytes at a time.
constexpr size_t kFoldStride = 256;
constexpr size_t kFoldMinimum = 2 * kFoldStride;

__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.2"))) inline __m512i fold512(__m512i acc, __m512i k,
                                                                                    __m512i next) {
  __m512i a = _mm512_clmulepi64_epi128(acc, k, 0x00);
  __m512i b = _mm512_clmulepi64_epi128(acc, k, 0x11);
  return _mm512_ternarylogic_epi64(a, b, next, 0x96);
}

__attribute__((target("pclmul,sse4.2"))) inline __m128i fold128(__m128i acc, FoldConstants c, __m128i next) {
  __m128i k = _mm_set_epi64x(int64_t(c.high), int64_t(c.low));
  __m128i a = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i b = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(a, b), next);
}

__attribute__((target("avx512f"))) inline __m512i broadcast_constants(FoldConstants c) {
  return _mm512_set_epi64(int64_t(c.high), int64_t(c.low), int64_t(c.high), int64_t(c.low), int64_t(c.high),
                          int64_t(c.low), int64_t(c.high), int64_t(c.low));
}

// The 128-bit lane `I` of a 512-bit register. Zero-masked with every
// element kept: the plain extract starts from an undefined register, which
// GCC 12 reports as uninitialised in optimised builds.
template <int I>
__attribute__((target("avx512f"))) inline __m128i lane(__m512i v) {
  return _mm512_maskz_extracti32x4_epi32(__mmask8(0xF), v, I);
}

bool cpu_has_vector_fold() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse42 = c & bit_SSE4_2, pclmul = c & bit_PCLMUL, osxsave = c & bit_OSXSAVE;
  if (!sse42 || !pclmul || !osxsave) return false;
  // The system must save the vector registers: SSE, AVX, opmask and the
  // upper halves of the 512-bit registers.
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0xE6) != 0xE6) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_AVX512F) && (c & bit_VPCLMULQDQ);
}

}  // namespace

uint32_t extend_hardware(uint32_t state, const uint8_t* data, size_t size) { return crc_chain(state, data, size); }

__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.2"))) uint32_t extend_vector(uint32_t state,
                                                                                   const uint8_t* data,
                                                                                   size_t size) {
  if (size < kFoldMinimum) return crc_chain(state, data, size);
  // The running state enters as if XORed into the first four bytes.
  __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(data), _mm512_castsi128_si512(_mm_cvtsi32_si128(int(state))));
  __m512i x1 = _mm512_loadu_si512(data + 64);
  __m512i x2 = _mm512_loadu_si512(data + 128);
  __m512i x3 = _mm512_loadu_si512(data + 192);
  data += kFoldStride;
  size -= kFoldStride;
  const __m512i k256 = broadcast_constants(kFold256);
  while (size >= kFoldStride) {
    x0 = fold512(x0, k256, _mm512_loadu_si512(data));
    x1 = fold512(x1, k256, _mm512_loadu_si512(data + 64));
    x2 = fold512(x2, k256, _mm512_loadu_si512(data + 128));
    x3 = fold512(x3, k256, _mm512_loadu_si512(data + 192));
    data += kFoldStride;
    size -= kFoldStride;
  }
  // Four accumulators into one, then its four lanes into one block.
  const __m512i k64 = broadcast_constants(kFold64);
  x1 = fold512(x0, k64, x1);
  x2 = fold512(x1, k64, x2);
  x3 = fold512(x2, k64, x3);
  __m128i acc = lane<0>(x3);
  acc = fold128(acc, kFold16, lane<1>(x3));
  acc = fold128(acc, kFold16, lane<2>(x3));
  acc = fold128(acc, kFold16, lane<3>(x3));
  // Whole 16-byte blocks of the remainder, then the CRC instruction over
  // the block (from a zero state: that is exactly block*x^32 mod P) and the
  // last bytes.
  while (size >= 16) {
    acc = fold128(acc, kFold16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));
    data += 16;
    size -= 16;
  }
  uint64_t s = _mm_crc32_u64(0, uint64_t(_mm_cvtsi128_si64(acc)));
  s = _mm_crc32_u64(s, uint64_t(_mm_extract_epi64(acc, 1)));
  return crc_chain(uint32_t(s), data, size);
}

bool hardware_available() {
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
}

bool vector_available() {
  static const bool available = cpu_has_vector_fold();
  return available;
}
#else
uint32_t extend_hardware(uint32_t state, const uint8_t* data, size_t size) { return extend_table(state, data, size); }
uint32_t extend_vector(uint32_t state, const uint8_t* data, size_t size) { return extend_table(state, data, size); }
bool hardware_available() { return false; }
bool vector_available() { return false; }
#endif

uint32_t extend(uint32_t state, const uint8_t* data, size_t size) {
  if (vector_available()) return extend_vector(state, data, size);
  return hardware_available() ? extend_hardware(state, data, size) : extend_table(state, data, size);
}

}  // namespace qs::sctp::crc32c
