/*
 * Collects a picture that arrives in chunks into one buffer reserved up front, accepting bytes
 * only in order and without gaps.
 */
#include "host/exchange/clipboard_image.h"

namespace qs::host::exchange {

Result<ImageUpload> ImageUpload::create(std::uint64_t declared_size) {
  if (declared_size < 1 || declared_size > kMaxImageUpload) return fail("Clipboard image exceeds 8 MB");
  ImageUpload u;
  u.declared_ = declared_size;
  u.bytes_.reserve(declared_size);
  return u;
}

Result<void> ImageUpload::append(std::uint64_t offset, std::span<const std::uint8_t> chunk) {
  // The offset is compared before the subtraction, so declared_ - offset cannot wrap: the received
  // count never exceeds the declared size.
  if (chunk.size() > kMaxImageUploadChunk || offset != bytes_.size() || chunk.size() > declared_ - offset)
    return fail("Invalid image chunk");
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
  return {};
}

}  // namespace qs::host::exchange
