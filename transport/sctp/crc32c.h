// CRC-32C (Castagnoli polynomial, reflected, initial value all ones, final
// inversion): the SCTP packet checksum. On x86-64 processors with 512-bit
// carry-less multiplication (VPCLMULQDQ), long inputs are folded 256 bytes
// at a time and short ones run the CRC-32C instruction; with SSE 4.2 alone,
// the CRC-32C instruction; a table-driven routine otherwise. All give
// identical results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qs::sctp::crc32c {

// Running state: start with kInit, feed pieces with `extend`, finish with
// `finish`. `value` does all three for one contiguous piece.
inline constexpr uint32_t kInit = 0xFFFFFFFFu;
inline constexpr uint32_t finish(uint32_t state) { return ~state; }

// Best available routine.
uint32_t extend(uint32_t state, const uint8_t* data, size_t size);
inline uint32_t value(const uint8_t* data, size_t size) { return finish(extend(kInit, data, size)); }

// The routines, for tests and benchmarks.
uint32_t extend_table(uint32_t state, const uint8_t* data, size_t size);
// Only valid when `hardware_available()`.
uint32_t extend_hardware(uint32_t state, const uint8_t* data, size_t size);
bool hardware_available();
// Only valid when `vector_available()`.
uint32_t extend_vector(uint32_t state, const uint8_t* data, size_t size);
bool vector_available();

}  // namespace qs::sctp::crc32c
