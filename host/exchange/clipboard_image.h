// Clipboard pictures: the bounded decoder of PNG and TIFF data (the format
// told from the content), the capped PNG encoder, and the buffer of a
// picture that arrives from the viewer in chunks. Every limit is checked
// before memory is taken for it: the decoder reads the header first and
// refuses an oversized picture before any pixel is decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/pasteboard.h"

namespace qs::host::exchange {

using platform::RgbaImage;

inline constexpr std::uint64_t kMaxEncodedImage = 64ull << 20;   // decoder input, encoder output
inline constexpr std::uint64_t kMaxDecodeAllocation = 64ull << 20;
inline constexpr std::uint64_t kMaxImagePixels = 16ull << 20;
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImageUpload = 8ull << 20;
inline constexpr std::size_t kMaxImageUploadChunk = 12288;

inline constexpr std::string_view kImageTooLargeText = "Clipboard image exceeds 64 MB";
inline constexpr std::string_view kImageTooManyPixelsText =
    "Clipboard image exceeds 16 megapixels or 8192 pixels per side";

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

// PNG or TIFF data to 8-bit RGBA, within the limits above.
Result<RgbaImage> decode_clipboard_png(std::span<const std::uint8_t> encoded);
// RGBA to a PNG of signature, IHDR (8-bit RGBA), IDAT chunks and IEND.
Result<std::vector<std::uint8_t>> encode_clipboard_png(const RgbaImage& image);
// Appends one PNG chunk (length, type, data, CRC), refusing to let `out`
// grow past 64 MiB.
Result<void> write_png_chunk_capped(std::vector<std::uint8_t>& out, std::string_view type,
                                    std::span<const std::uint8_t> data);

}  // namespace qs::host::exchange
