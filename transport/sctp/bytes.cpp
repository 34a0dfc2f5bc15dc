/*
 * Builds the immutable byte strings and cuts slices from them. Each non-empty string points into
 * one shared allocation and keeps it alive through `owner_`, which slices copy instead of the
 * bytes. Empty results hold no storage at all.
 */
#include "transport/sctp/bytes.h"

#include <fmt/format.h>

namespace qs::sctp {

Bytes Bytes::copy_from(const uint8_t* data, size_t size) {
  Bytes b;
  if (size == 0) return b;
  auto storage = std::make_shared_for_overwrite<uint8_t[]>(size);
  std::memcpy(storage.get(), data, size);
  b.ptr_ = storage.get();
  b.len_ = size;
  b.owner_ = std::move(storage);
  return b;
}

Bytes Bytes::from_vector(std::vector<uint8_t>&& buffer) {
  Bytes b;
  if (buffer.empty()) return b;
  auto storage = std::make_shared<const std::vector<uint8_t>>(std::move(buffer));
  // Pointer and size are taken first because the move below leaves `storage` null.
  b.ptr_ = storage->data();
  b.len_ = storage->size();
  b.owner_ = std::move(storage);
  return b;
}

Bytes Bytes::zeros(size_t size) {
  Bytes b;
  if (size == 0) return b;
  auto storage = std::make_shared<uint8_t[]>(size);
  b.ptr_ = storage.get();
  b.len_ = size;
  b.owner_ = std::move(storage);
  return b;
}

Bytes Bytes::slice(size_t offset, size_t length) const {
  Bytes b;
  if (offset >= len_) return b;
  // Comparing with the remaining length avoids the overflow that `offset + length` could have. In
  // a 10-byte string, offset 8 and length 5 give 2 bytes.
  if (length > len_ - offset) length = len_ - offset;
  if (length == 0) return b;
  b.owner_ = owner_;
  b.ptr_ = ptr_ + offset;
  b.len_ = length;
  return b;
}

std::string escaped(const Bytes& bytes) {
  std::string out = "b\"";
  for (uint8_t c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += char(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qs::sctp
