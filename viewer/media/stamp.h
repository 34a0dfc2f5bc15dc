// The time stamp the host draws into the top-left corner of its pictures,
// read back from a decoded picture: 26 square cells along the top edge, of
// side max(4, width x 24 / 1920) pixels, sampled at their centres. Cell 0 is
// bright (above 159), cell 1 dark (at most 96), cells 2 to 25 are the 24
// bits of the host's wall-clock milliseconds, most significant first, a cell
// above 128 being a 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/pixel_buffer.h"

namespace qs::viewer {

inline constexpr std::int64_t kNoStamp = -1;      // the picture carries no readable stamp
inline constexpr std::int64_t kDecodeFailed = -2;  // no decoder, no sample, or the frame failed

enum class StampLayout {
  luma,    // one byte a pixel: a luma plane
  packed,  // four bytes a pixel: the second byte of each is read (the luma of '2vuy')
};

// The stamp (0 to 16,777,215) or kNoStamp, also for a picture narrower than
// 26 cells, one whose first row of cell centres lies outside `bytes`, or a
// stride shorter than a row.
std::int64_t read_stamp(std::span<const std::uint8_t> bytes, std::size_t stride, std::uint32_t width,
                        std::uint32_t height, StampLayout layout);
// From a pixel buffer: the luma plane of '420v', packed for 'BGRA'.
std::int64_t read_stamp(platform::PixelBuffer& picture);

}  // namespace qs::viewer
