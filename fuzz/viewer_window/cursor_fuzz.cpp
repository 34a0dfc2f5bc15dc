// The host's cursor message as the window takes it: the text of its "png"
// field read as strict Base64, then the bytes as a cursor picture; and the
// same bytes straight as a picture, so that the picture reader meets damaged
// PNGs directly too. Text that is not canonical Base64 gives no bytes; a
// picture comes out only within a cursor's bounds (at most 1 MiB of PNG and
// 1024 pixels a side), with exactly width × height × 4 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "platform/png.h"

namespace {

void check_picture(std::span<const std::uint8_t> bytes) {
  auto image = qs::platform::decode_cursor_png(bytes);
  if (!image) return;
  if (bytes.size() > qs::platform::kMaxCursorPng) std::abort();
  if (image->width == 0 || image->height == 0 || image->width > qs::platform::kMaxCursorSide ||
      image->height > qs::platform::kMaxCursorSide)
    std::abort();
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_picture(std::span(data, size));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = qs::base64_decode(text);
  if (!bytes) return 0;
  // Strict: what decodes writes back as the very text it came from.
  if (qs::base64_encode(*bytes) != text) std::abort();
  check_picture(*bytes);
  return 0;
}
