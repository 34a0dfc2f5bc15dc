// PNG writing (libpng) of RGBA pictures, 8 bits a channel, not interlaced,
// into memory; and the bounded reading of the host's cursor pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/pasteboard.h"

namespace qs::platform {

// `rgba` holds width × height × 4 bytes.
Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba);

// The host's cursor picture: PNG bytes of at most 1 MiB whose header names
// at most 1024 x 1024 pixels (known before a pixel is decoded), as 8-bit
// RGBA, not premultiplied. None for anything else: the old cursor stays.
inline constexpr std::size_t kMaxCursorPng = 1 << 20;
inline constexpr std::uint32_t kMaxCursorSide = 1024;
std::optional<RgbaImage> decode_cursor_png(std::span<const std::uint8_t> png);

}  // namespace qs::platform
