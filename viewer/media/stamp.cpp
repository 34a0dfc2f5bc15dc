/*
 * Recovers a 24-bit number from the brightness of a row of cells in one picture plane. The
 * pixel-buffer overload locks the picture, wraps plane 0 in a span and hands it to the span
 * overload, which finishes its bounds checks before it samples anything.
 */
#include "viewer/media/stamp.h"

#include <algorithm>

namespace qs::viewer {

namespace {
constexpr std::uint32_t kCells = 26;
}

std::int64_t read_stamp(std::span<const std::uint8_t> bytes, std::size_t stride, std::uint32_t width,
                        std::uint32_t height, StampLayout layout) {
  // The product is taken in 64 bits so a large width cannot wrap. A width of 1280 gives 16; 320
  // gives 4, so a picture needs at least 104 pixels.
  const std::uint32_t side = std::max<std::uint32_t>(4, static_cast<std::uint32_t>(std::uint64_t{width} * 24 / 1920));
  if (std::uint64_t{width} < std::uint64_t{side} * kCells) return kNoStamp;
  const std::size_t step = layout == StampLayout::packed ? 4 : 1;
  const std::size_t offset = layout == StampLayout::packed ? 1 : 0;
  const std::uint32_t cy = side / 2;
  if (cy >= height || stride / step < width) return kNoStamp;
  // The last cell's centre lies furthest into the buffer.
  const std::size_t row = std::size_t{cy} * stride;
  // Dividing back detects a wrapped product; the width check above has already ruled out a zero
  // stride.
  if (row / stride != cy || row >= bytes.size()) return kNoStamp;
  const std::size_t last = row + std::size_t{(kCells - 1) * side + side / 2} * step + offset;
  if (last >= bytes.size()) return kNoStamp;
  const auto value = [&](std::uint32_t i) { return bytes[row + std::size_t{i * side + side / 2} * step + offset]; };
  if (value(0) <= 159 || value(1) > 96) return kNoStamp;
  std::int64_t stamp = 0;
  for (std::uint32_t i = 2; i < kCells; ++i) stamp = stamp << 1 | (value(i) > 128 ? 1 : 0);
  return stamp;
}

std::int64_t read_stamp(platform::PixelBuffer& picture) {
  if (!picture.lock(true)) return kNoStamp;
  const std::span<const std::uint8_t> plane(picture.base_address(0),
                                            picture.bytes_per_row(0) * picture.plane_height(0));
  const std::int64_t stamp =
      read_stamp(plane, picture.bytes_per_row(0), picture.width(), picture.height(),
                 picture.format() == platform::PixelFormat::bgra ? StampLayout::packed : StampLayout::luma);
  // Only now, because the span points into the locked memory.
  picture.unlock();
  return stamp;
}

}  // namespace qs::viewer
