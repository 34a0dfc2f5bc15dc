// PNG writing (libpng) of RGBA pictures, 8 bits a channel, not interlaced,
// into memory.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace qs::platform {

// `rgba` holds width × height × 4 bytes.
Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba);

}  // namespace qs::platform
