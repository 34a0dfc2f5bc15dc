// GF(256) arithmetic of the Reed-Solomon code that protects the video shards,
// shared by the host's sender and the viewer's receiver. The tables are
// computed once per process, on first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qs::fec {
// GF(256) with x^8 + x^4 + x^3 + x^2 + 1: exp (512 bytes), then log (256 bytes).
using Tables = std::array<std::uint8_t, 768>;
const Tables& tables();
inline std::uint8_t exp(const Tables& t, std::size_t i) { return t[i]; }
inline std::uint8_t log(const Tables& t, std::uint8_t a) { return t[512 + a]; }
std::uint8_t multiply(std::uint8_t a, std::uint8_t b);
}  // namespace qs::fec
