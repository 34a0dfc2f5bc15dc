// `SharedBytes`: a read-only slice of a reference-counted byte buffer. Media
// passes through the receive chain by slicing, not copying: a NAL unit taken
// from an RTP payload keeps the payload alive and points into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qs::viewer {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the bytes over (no copy).
  explicit SharedBytes(std::vector<std::uint8_t> bytes);
  // A copy of `bytes` in a new buffer.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);

  // `size` bytes from `offset` of this slice, sharing the buffer; clamped to
  // the slice.
  SharedBytes slice(std::size_t offset, std::size_t size) const;

  const std::uint8_t* data() const { return owner_ ? owner_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  // True when both slices live in the same buffer.
  bool shares_buffer_with(const SharedBytes& other) const { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace qs::viewer
