// Clipboard pictures as both ends of the exchange handle them: the bounded
// decoder of PNG and TIFF data (the format told from the content) and the
// capped PNG encoder. Every limit is checked before memory is taken for it:
// the decoder reads the header first and refuses an oversized picture before
// any pixel is decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/pasteboard.h"

namespace qs::protocol::exchange {

using platform::RgbaImage;

inline constexpr std::uint64_t kMaxEncodedImage = 64ull << 20;   // decoder input, encoder output
inline constexpr std::uint64_t kMaxDecodeAllocation = 64ull << 20;
inline constexpr std::uint64_t kMaxImagePixels = 16ull << 20;
inline constexpr std::uint32_t kMaxImageSide = 8192;

inline constexpr std::string_view kImageTooLargeText = "Clipboard image exceeds 64 MB";
inline constexpr std::string_view kImageTooManyPixelsText =
    "Clipboard image exceeds 16 megapixels or 8192 pixels per side";

// PNG or TIFF data to 8-bit RGBA, within the limits above.
Result<RgbaImage> decode_clipboard_png(std::span<const std::uint8_t> encoded);
// RGBA to a PNG of signature, IHDR (8-bit RGBA), IDAT chunks and IEND.
Result<std::vector<std::uint8_t>> encode_clipboard_png(const RgbaImage& image);
// Appends one PNG chunk (length, type, data, CRC), refusing to let `out`
// grow past 64 MiB.
Result<void> write_png_chunk_capped(std::vector<std::uint8_t>& out, std::string_view type,
                                    std::span<const std::uint8_t> data);

}  // namespace qs::protocol::exchange
