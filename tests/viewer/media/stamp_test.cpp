// The time-stamp reader on drawn pictures: its cells, thresholds, layouts
// and the pictures that carry no stamp.
#include <gtest/gtest.h>

#include <algorithm>

#include "viewer/media/stamp.h"

namespace qs::viewer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A luma picture (or packed, 4 bytes a pixel with the value in byte 1) with
// a stamp of `value` drawn as 26 cells of the reader's side.
struct Drawn {
  Bytes bytes;
  // Bytes from one row to the next, padding included.
  std::size_t stride = 0;
};
Drawn draw(std::uint32_t w, std::uint32_t h, std::uint32_t value, StampLayout layout, std::uint8_t on = 235,
           std::uint8_t off = 16, std::uint8_t start_on = 235, std::uint8_t start_off = 16) {
  const std::size_t step = layout == StampLayout::packed ? 4 : 1;
  Drawn d;
  // The 12 spare bytes per row make a reader that takes the width for the stride land on the wrong
  // pixels.
  d.stride = w * step + 12;
  d.bytes.assign(d.stride * h, 90);
  // The side is 24 pixels at width 1920, 16 at 1280 and 8 at 640; at 104 the division gives 1 and
  // the minimum of 4 applies.
  const std::uint32_t side = std::max<std::uint32_t>(4, w * 24 / 1920);
  // Only whole cells are drawn: 26 cells of 4 pixels need 104, so a width of 103 gets 25.
  for (std::uint32_t i = 0; i < 26 && (i + 1) * side <= w; ++i) {
    // Cells 0 and 1 are the bright and dark start marks; cells 2 to 25 carry bits 23 to 0, highest
    // first. A value of 1 lights cell 25 alone.
    std::uint8_t v = i == 0 ? start_on : i == 1 ? start_off : ((value >> (25 - i)) & 1) ? on : off;
    for (std::uint32_t y = 0; y < std::min(side, h); ++y) {
      for (std::uint32_t x = i * side; x < (i + 1) * side; ++x) {
        // In the packed layout the other three bytes of the pixel stay at 90, so reading the wrong
        // byte gives no stamp.
        d.bytes[y * d.stride + x * step + (step == 4 ? 1 : 0)] = v;
      }
    }
  }
  return d;
}

struct Case {
  const char* name;
  std::uint32_t width, height;
  StampLayout layout;
  std::uint32_t value;
  std::uint8_t on, off, start_on, start_off;
  std::int64_t want;
};

class StampReader : public ::testing::TestWithParam<Case> {};

TEST_P(StampReader, Reads) {
  const Case& c = GetParam();
  const Drawn d = draw(c.width, c.height, c.value, c.layout, c.on, c.off, c.start_on, c.start_off);
  EXPECT_EQ(read_stamp(d.bytes, d.stride, c.width, c.height, c.layout), c.want);
}

constexpr auto L = StampLayout::luma;
constexpr auto P = StampLayout::packed;

// The threshold cases come in pairs, one on each side of a limit: the start cell needs at least
// 160, the second at most 96, and a bit is 1 only above 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, StampReader,
    ::testing::Values(
        Case{"luma_1080p", 1920, 1080, L, 0xA5C3E1, 235, 16, 235, 16, 0xA5C3E1},
        Case{"luma_640", 640, 360, L, 0x123456, 235, 16, 235, 16, 0x123456},
        Case{"packed_1280", 1280, 720, P, 0xFFFFFF, 255, 0, 255, 0, 0xFFFFFF},
        Case{"smallest_with_26_cells", 104, 8, L, 0x800001, 235, 16, 235, 16, 0x800001},
        Case{"narrower_than_26_cells", 103, 8, L, 0x800001, 235, 16, 235, 16, kNoStamp},
        Case{"start_cell_at_159_is_dark", 640, 360, L, 1, 235, 16, 159, 16, kNoStamp},
        Case{"start_cell_at_160_is_bright", 640, 360, L, 1, 235, 16, 160, 16, 1},
        Case{"second_cell_at_96_is_dark", 640, 360, L, 1, 235, 16, 235, 96, 1},
        Case{"second_cell_at_97_is_not", 640, 360, L, 1, 235, 16, 235, 97, kNoStamp},
        Case{"bit_at_128_is_0", 640, 360, L, 0xFFFFFF, 128, 16, 235, 16, 0},
        Case{"bit_at_129_is_1", 640, 360, L, 0xFFFFFF, 129, 16, 235, 16, 0xFFFFFF},
        Case{"shorter_than_half_a_cell", 640, 4, L, 1, 235, 16, 235, 16, kNoStamp}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StampReaderBounds, ABufferThatEndsBeforeTheCellsHasNoStamp) {
  Drawn d = draw(640, 360, 5, L);
  // Cells are 8 pixels high at this width, so four rows end halfway down them.
  EXPECT_EQ(read_stamp(std::span(d.bytes).first(d.stride * 4), d.stride, 640, 360, L), kNoStamp);
  EXPECT_EQ(read_stamp(d.bytes, 100, 640, 360, L), kNoStamp);  // stride shorter than a row
  EXPECT_EQ(read_stamp({}, d.stride, 640, 360, L), kNoStamp);
}

TEST(StampReaderBuffers, ReadsTheLumaPlaneOf420v) {
  auto buf = platform::PixelBuffer::create(640, 360, platform::PixelFormat::nv12_video);
  ASSERT_TRUE(buf && buf->lock(false));
  const Drawn d = draw(640, 360, 0x0F0F0F, L);
  for (std::uint32_t y = 0; y < 360; ++y) {
    // Copied row by row without the padding, since the two strides may differ. Only plane 0 is
    // written, so the stamp must come from luma alone.
    std::copy_n(d.bytes.begin() + y * d.stride, 640, buf->mutable_base_address(0) + y * buf->bytes_per_row(0));
  }
  buf->unlock();
  EXPECT_EQ(read_stamp(*buf), 0x0F0F0F);
}

}  // namespace
}  // namespace qs::viewer
