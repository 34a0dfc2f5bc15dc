// Arbitrary bytes as an image file (PNG, TIFF, JPEG, GIF, WebP): refused or
// decoded within the clipboard's limits, never a crash or an allocation
// past them; a decoded picture has exactly width × height × 4 bytes and a
// size the limits allow.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/image_file.h"

namespace exchange = qs::protocol::exchange;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = exchange::decode_image_file(std::span(data, size));
  if (!image) return 0;
  const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
  if (image->width == 0 || image->height == 0 || image->width > exchange::kMaxImageSide ||
      image->height > exchange::kMaxImageSide || pixels > exchange::kMaxImagePixels)
    std::abort();
  if (image->pixels.size() != pixels * 4) std::abort();
  return 0;
}
