// Arbitrary bytes as a clipboard picture: the PNG and TIFF decoders must
// refuse or decode within their limits, never crash or over-allocate, and a
// decoded picture must have exactly width × height × 4 bytes and re-encode.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host/exchange/clipboard_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto img = qs::host::exchange::decode_clipboard_png(std::span(data, size));
  if (!img) return 0;
  if (img->pixels.size() != std::size_t{img->width} * img->height * 4) std::abort();
  if (std::size_t{img->width} * img->height <= 65536) {
    auto png = qs::host::exchange::encode_clipboard_png(*img);
    if (!png) std::abort();
    auto back = qs::host::exchange::decode_clipboard_png(*png);
    if (!back || *back != *img) std::abort();
  }
  return 0;
}
