// An image file as PNG bytes for the clipboard: PNG, TIFF, JPEG, GIF (its
// first frame) and WebP files are read, any other file is refused. The
// picture's size comes from the file's header and is checked against the
// clipboard's limits before a pixel is decoded.
//
//   std::size_t reason = 0;
//   std::uint8_t* png = image_file_png(path, &reason);   // free() it
//   if (!png && reason == kImageFileTooManyPixels) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "protocol/clipboard_image.h"

namespace qs::protocol::exchange {

// What `image_file_png` leaves in `out_len` when it gives no bytes; 0 (left
// as the caller set it) means the file could not be read or converted.
inline constexpr std::size_t kImageFileTooManyPixels = 1;  // 0 or above 8192 a side, or above 16 megapixels
inline constexpr std::size_t kImageFileTooLarge = 2;       // the PNG would exceed 64 MiB

// The largest image file read at all.
inline constexpr std::uint64_t kMaxImageFile = 256ull << 20;

// Why a picture could not be had from encoded bytes.
enum class ImageFault { unreadable, too_many_pixels };

// Encoded bytes of one of the formats above to RGBA, refusing a picture
// whose header names a size outside the limits before decoding it.
Result<RgbaImage, ImageFault> decode_image_file(std::span<const std::uint8_t> bytes);

// The file at `path` (a regular file, opened without waiting) as a PNG in a
// buffer from malloc, its length in `out_len`; none with `out_len` set to a
// reason above, or untouched.
std::uint8_t* image_file_png(const char* path, std::size_t* out_len);

}  // namespace qs::protocol::exchange
