// Big-endian reading and writing for the RTP and RTCP codecs: a bounds-checked
// reader over received bytes and appenders for the growable write buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qs::rtp::wire {

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

inline void put8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put24(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}
inline void put64(std::vector<uint8_t>& b, uint64_t v) {
  put32(b, uint32_t(v >> 32));
  put32(b, uint32_t(v));
}
inline void put_bytes(std::vector<uint8_t>& b, std::span<const uint8_t> s) {
  b.insert(b.end(), s.begin(), s.end());
}
inline void set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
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
  uint16_t u16() { pos_ += 2; return be16(&bytes_[pos_ - 2]); }
  uint32_t u24() { pos_ += 3; return be24(&bytes_[pos_ - 3]); }
  uint32_t u32() { pos_ += 4; return be32(&bytes_[pos_ - 4]); }
  uint64_t u64() { pos_ += 8; return be64(&bytes_[pos_ - 8]); }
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
