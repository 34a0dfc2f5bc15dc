// Big-endian reading and writing for the RTP and RTCP codecs: a bounds-checked
// reader over received bytes, and base's appenders for the growable write
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_order.h"

namespace qs::rtp::wire {

using big_endian::get16;
using big_endian::get24;
using big_endian::get32;
using big_endian::get64;
using big_endian::put16;
using big_endian::put24;
using big_endian::put32;
using big_endian::put64;
using big_endian::put8;
using big_endian::set16;

inline void put_bytes(std::vector<uint8_t>& b, std::span<const uint8_t> s) {
  b.insert(b.end(), s.begin(), s.end());
}

// Reads forward through a byte span; every read checks the remaining length
// first (callers test `has(n)` and report their own error).
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool has(size_t n) const { return bytes_.size() - pos_ >= n; }
  size_t remaining() const { return bytes_.size() - pos_; }
  size_t pos() const { return pos_; }
  uint8_t u8() { return bytes_[pos_++]; }
  uint16_t u16() { pos_ += 2; return get16(bytes_, pos_ - 2); }
  uint32_t u24() { pos_ += 3; return get24(bytes_, pos_ - 3); }
  uint32_t u32() { pos_ += 4; return get32(bytes_, pos_ - 4); }
  uint64_t u64() { pos_ += 8; return get64(bytes_, pos_ - 8); }
  std::span<const uint8_t> take(size_t n) {
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const uint8_t> rest() { return take(remaining()); }
  uint8_t peek(size_t offset = 0) const { return bytes_[pos_ + offset]; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

inline bool all_zero(std::span<const uint8_t> s) {
  for (uint8_t b : s)
    if (b != 0) return false;
  return true;
}

}  // namespace qs::rtp::wire
