#include "transport/sctp/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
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
__attribute__((target("sse4.2"))) uint32_t extend_hardware(uint32_t state, const uint8_t* data, size_t size) {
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

bool hardware_available() {
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
}
#else
uint32_t extend_hardware(uint32_t state, const uint8_t* data, size_t size) { return extend_table(state, data, size); }
bool hardware_available() { return false; }
#endif

uint32_t extend(uint32_t state, const uint8_t* data, size_t size) {
  return hardware_available() ? extend_hardware(state, data, size) : extend_table(state, data, size);
}

}  // namespace qs::sctp::crc32c
