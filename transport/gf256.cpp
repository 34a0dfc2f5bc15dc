/*
 * Builds the exp and log tables of GF(256) by repeated doubling, then multiplies by adding
 * logarithms.
 */
#include "transport/gf256.h"

namespace qs::fec {

const Tables& tables() {
  static const Tables t = [] {
    Tables out{};
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      out[i] = static_cast<std::uint8_t>(x);
      out[512 + x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x >= 256) x ^= 0x11D;
    }
    // The powers repeat after 255, so multiply() needs no modulo: its largest index is 254 + 254 =
    // 508.
    for (int i = 255; i < 510; ++i) out[i] = out[i - 255];
    out[510] = 1;
    out[511] = 2;
    out[512] = 0;  // zero has no logarithm
    return out;
  }();
  return t;
}

std::uint8_t multiply(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const Tables& t = tables();
  return exp(t, static_cast<std::size_t>(log(t, a)) + log(t, b));
}

}  // namespace qs::fec
