// Serial-number comparisons (RFC 1982) for 32-bit TSNs and re-configuration
// sequence numbers and 16-bit stream sequence numbers. Two values exactly half
// the number space apart are neither before nor after each other.
#pragma once

#include <cstdint>

namespace qs::sctp {

constexpr bool sna32lt(uint32_t a, uint32_t b) {
  return (a < b && b - a < (1u << 31)) || (a > b && a - b > (1u << 31));
}
constexpr bool sna32lte(uint32_t a, uint32_t b) { return a == b || sna32lt(a, b); }
constexpr bool sna32gt(uint32_t a, uint32_t b) { return sna32lt(b, a); }
constexpr bool sna32gte(uint32_t a, uint32_t b) { return a == b || sna32gt(a, b); }

constexpr bool sna16lt(uint16_t a, uint16_t b) {
  return (a < b && uint16_t(b - a) < (1u << 15)) || (a > b && uint16_t(a - b) > (1u << 15));
}
constexpr bool sna16lte(uint16_t a, uint16_t b) { return a == b || sna16lt(a, b); }
constexpr bool sna16gt(uint16_t a, uint16_t b) { return sna16lt(b, a); }

}  // namespace qs::sctp
