// Fixed-width integers in a byte buffer: the one home of big-endian (network
// order) reading and writing for every codec, plus the little-endian forms a
// few fields use (the SCTP checksum, routing-socket messages).
//
//   get16(b, at)    the integer stored at b[at..at+2); callers check the
//                   length first, as each codec reports its own error
//   put16(out, v)   appends v to a growable write buffer
//   set16(b, at, v) overwrites b[at..at+2) in place (a length field filled
//                   in once the body is written, a fixed-size message)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qs::big_endian {

constexpr std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
constexpr std::uint32_t get24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}
constexpr std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}
// A 48-bit field (the DTLS record sequence number).
constexpr std::uint64_t get48(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{get16(b, at)} << 32 | get32(b, at + 2);
}
constexpr std::uint64_t get64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{get32(b, at)} << 32 | get32(b, at + 4);
}

inline void put8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put24(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
inline void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

constexpr void set16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
constexpr void set32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  set16(b, at, static_cast<std::uint16_t>(v >> 16));
  set16(b, at + 2, static_cast<std::uint16_t>(v));
}

}  // namespace qs::big_endian

namespace qs::little_endian {

constexpr std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
constexpr std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

constexpr void set16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void set32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  set16(b, at, static_cast<std::uint16_t>(v));
  set16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace qs::little_endian
