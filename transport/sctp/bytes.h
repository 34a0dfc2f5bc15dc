// Byte strings of the SCTP layer: an immutable, reference-counted byte string
// whose slices share storage (a received datagram is sliced into chunks, a
// written message into fragments, without copying), and the appenders of the
// growable write buffer (a std::vector<uint8_t>) that is frozen into such a
// string once a packet is complete; integers are written with base's
// big-endian helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"

namespace qs::sctp {

class Bytes {
 public:
  Bytes() = default;

  // A new string holding a copy of the given bytes.
  static Bytes copy_from(const uint8_t* data, size_t size);
  static Bytes copy_from(std::span<const uint8_t> data) { return copy_from(data.data(), data.size()); }
  static Bytes copy_from(std::string_view text) {
    return copy_from(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // Takes over a finished write buffer without copying it.
  static Bytes from_vector(std::vector<uint8_t>&& buffer);
  // `size` zero bytes.
  static Bytes zeros(size_t size);

  const uint8_t* data() const { return ptr_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return ptr_[i]; }
  const uint8_t* begin() const { return ptr_; }
  const uint8_t* end() const { return ptr_ + len_; }
  std::span<const uint8_t> span() const { return {ptr_, len_}; }

  // [offset, offset + length), clamped to the string; shares the storage.
  Bytes slice(size_t offset, size_t length) const;
  // [offset, end), clamped to the string; shares the storage.
  Bytes slice_from(size_t offset) const { return slice(offset, len_ > offset ? len_ - offset : 0); }

  // Drops the reference to the storage (the string becomes empty).
  void reset() { *this = Bytes(); }

  uint16_t be16(size_t offset) const { return big_endian::get16(span(), offset); }
  uint32_t be32(size_t offset) const { return big_endian::get32(span(), offset); }

  std::vector<uint8_t> to_vector() const { return {ptr_, ptr_ + len_}; }

  // Same length and same bytes.
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.ptr_, b.ptr_, a.len_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

// The escaped display form used in diagnostics: b"..." with printable ASCII as
// itself and other bytes as \n, \r, \t, \0, \" , \\ or \xNN.
std::string escaped(const Bytes& bytes);

// Appending to a write buffer.
using big_endian::put16;
using big_endian::put32;
using big_endian::put8;
inline void put_bytes(std::vector<uint8_t>& b, const Bytes& bytes) { b.insert(b.end(), bytes.begin(), bytes.end()); }
inline void put_zeros(std::vector<uint8_t>& b, size_t n) { b.insert(b.end(), n, uint8_t(0)); }

// Padding after a value of `length` bytes up to the next multiple of four.
constexpr size_t padding_of(size_t length) { return (4 - (length & 3)) & 3; }
constexpr size_t padded(size_t length) { return length + padding_of(length); }

}  // namespace qs::sctp
