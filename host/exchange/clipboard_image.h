// Clipboard pictures on the host: the buffer of a picture that arrives from
// the viewer in chunks (room for all of it taken once its size is checked),
// beside the shared bounded codec of protocol/clipboard_image.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/pasteboard.h"
#include "protocol/clipboard_image.h"

namespace qs::host::exchange {

using platform::RgbaImage;
using protocol::exchange::decode_clipboard_png;
using protocol::exchange::encode_clipboard_png;
using protocol::exchange::kImageTooLargeText;
using protocol::exchange::kImageTooManyPixelsText;
using protocol::exchange::kMaxDecodeAllocation;
using protocol::exchange::kMaxEncodedImage;
using protocol::exchange::kMaxImagePixels;
using protocol::exchange::kMaxImageSide;
using protocol::exchange::write_png_chunk_capped;

inline constexpr std::uint64_t kMaxImageUpload = 8ull << 20;
inline constexpr std::size_t kMaxImageUploadChunk = 12288;

// A clipboard picture being received in chunks, each at its offset.
class ImageUpload {
 public:
  // 1 to 8 MiB; room for all of it is taken at once.
  static Result<ImageUpload> create(std::uint64_t declared_size);
  // Accepts a chunk of at most 12,288 bytes at exactly the received count
  // that does not run past the declared size; unchanged on error.
  Result<void> append(std::uint64_t offset, std::span<const std::uint8_t> chunk);
  std::uint64_t declared_size() const { return declared_; }
  const std::vector<std::uint8_t>& received() const { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::uint64_t declared_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qs::host::exchange
