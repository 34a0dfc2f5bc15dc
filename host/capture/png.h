// PNG writing (libpng) of RGBA pictures, 8 bits a channel, not interlaced:
// the bytes go to a sink in pieces, or into memory.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/result.h"

namespace qs::capture {

using PngSink = std::function<Result<void>(std::span<const std::uint8_t>)>;

// `rgba` holds width × height × 4 bytes.
Result<void> write_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba, const PngSink& sink);
Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba);

}  // namespace qs::capture
