/*
 * Builds and narrows slices that share ownership of one immutable buffer, and compares them by
 * content.
 */
#include "viewer/media/shared_bytes.h"

#include <algorithm>

namespace qs::viewer {

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes)
    : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))), size_(owner_->size()) {}

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t size) const {
  SharedBytes s;
  s.owner_ = owner_;
  // Clamping both values keeps the slice inside: on 10 bytes, offset 8 and size 5 give 2 bytes,
  // offset 12 gives none.
  s.offset_ = offset_ + std::min(offset, size_);
  s.size_ = std::min(size, size_ - std::min(offset, size_));
  return s;
}

bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.span(), b.span()); }

}  // namespace qs::viewer
