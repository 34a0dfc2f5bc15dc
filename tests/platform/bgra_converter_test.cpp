// The window's picture conversion through libswscale: '420v' colours come
// out as BT.709 video range says (and as the pixel-transfer session makes
// them), chroma detail stays where it was, one conversion context serves
// every picture of a size, 'BGRA' passes as it is, and a picture that
// cannot be read gives none.
#include "platform/linux/bgra_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace qs::platform::linux_impl {
namespace {

struct Ycc {
  std::uint8_t y, cb, cr;
};

// A '420v' picture whose pixel (x, y) has the colour `at(x, y)` (the chroma
// of each 2 x 2 block from its top-left pixel).
template <class At>
std::shared_ptr<PixelBuffer> nv12(std::uint32_t width, std::uint32_t height, At at) {
  auto p = PixelBuffer::create(width, height, PixelFormat::nv12_video);
  if (!p || !p->lock(false)) return nullptr;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Ycc c = at(x, y);
      p->mutable_base_address(0)[y * p->bytes_per_row(0) + x] = c.y;
      if (x % 2 == 0 && y % 2 == 0) {
        std::uint8_t* uv = p->mutable_base_address(1) + (y / 2) * p->bytes_per_row(1) + x;
        uv[0] = c.cb;
        uv[1] = c.cr;
      }
    }
  }
  p->unlock();
  return p;
}

// The B, G, R, A bytes of a 'BGRA' pixel as "b g r a".
std::string bgra_at(PixelBuffer& p, std::uint32_t x, std::uint32_t y) {
  if (!p.lock(true)) return "unreadable";
  const std::uint8_t* px = p.base_address(0) + y * p.bytes_per_row(0) + 4 * x;
  std::string out = std::to_string(px[0]) + " " + std::to_string(px[1]) + " " + std::to_string(px[2]) + " " +
                    std::to_string(px[3]);
  p.unlock();
  return out;
}

// The largest difference of a colour channel between two 'BGRA' pictures
// of the same size; alpha must be opaque in both.
int largest_difference(PixelBuffer& a, PixelBuffer& b) {
  int worst = 0;
  if (!a.lock(true)) return 256;
  if (!b.lock(true)) {
    a.unlock();
    return 256;
  }
  for (std::uint32_t y = 0; y < a.height(); ++y) {
    const std::uint8_t* ra = a.base_address(0) + y * a.bytes_per_row(0);
    const std::uint8_t* rb = b.base_address(0) + y * b.bytes_per_row(0);
    for (std::uint32_t x = 0; x < a.width(); ++x) {
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(ra[4 * x + k] - rb[4 * x + k]));
      if (ra[4 * x + 3] != 255 || rb[4 * x + 3] != 255) worst = 256;
    }
  }
  b.unlock();
  a.unlock();
  return worst;
}

// The pixel-transfer session's conversion of the same picture.
std::shared_ptr<PixelBuffer> transferred(PixelBuffer& picture) {
  auto out = PixelBuffer::create(picture.width(), picture.height(), PixelFormat::bgra);
  if (!out || transfer_pixels(picture, *out) != 0) return nullptr;
  return out;
}

TEST(BgraConverter, ColoursAreBt709VideoRange) {
  struct Case {
    const char* name;
    Ycc ycc;
    int b, g, r;
  };
  // BT.709 video-range codes of the full-range primaries, black and white.
  const Case cases[] = {
      {"black", {16, 128, 128}, 0, 0, 0},      {"white", {235, 128, 128}, 255, 255, 255},
      {"grey", {126, 128, 128}, 128, 128, 128}, {"red", {63, 102, 240}, 0, 0, 255},
      {"green", {173, 42, 26}, 0, 255, 0},     {"blue", {32, 240, 118}, 255, 0, 0},
      {"below black", {0, 128, 128}, 0, 0, 0}, {"above white", {255, 128, 128}, 255, 255, 255},
  };
  BgraConverter converter;
  for (const Case& c : cases) {
    auto picture = nv12(64, 36, [&](std::uint32_t, std::uint32_t) { return c.ycc; });
    ASSERT_TRUE(picture);
    auto out = converter.convert(picture);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->format(), PixelFormat::bgra);
    EXPECT_EQ(out->width(), 64u);
    EXPECT_EQ(out->height(), 36u);
    ASSERT_TRUE(out->lock(true));
    const std::uint8_t* px = out->base_address(0) + 17 * out->bytes_per_row(0) + 4 * 33;
    EXPECT_NEAR(px[0], c.b, 2) << c.name;
    EXPECT_NEAR(px[1], c.g, 2) << c.name;
    EXPECT_NEAR(px[2], c.r, 2) << c.name;
    EXPECT_EQ(px[3], 255) << c.name;
    out->unlock();
    auto reference = transferred(*picture);
    ASSERT_TRUE(reference);
    EXPECT_LE(largest_difference(*out, *reference), 2) << c.name;
  }
  EXPECT_EQ(converter.contexts_made(), 1u);
}

// Every pixel of a picture with detail in luma and chroma (a stripe of each
// colour per 2 x 2 block, a luma ramp across) matches the pixel-transfer
// session's conversion; the chroma of a block does not bleed into the next.
TEST(BgraConverter, DetailStaysInPlace) {
  const Ycc colours[] = {{63, 102, 240}, {173, 42, 26}, {32, 240, 118}, {180, 128, 128}};
  auto picture = nv12(128, 72, [&](std::uint32_t x, std::uint32_t y) {
    Ycc c = colours[(x / 2 + y / 2) % 4];
    if (c.cb == 128) c.y = static_cast<std::uint8_t>(16 + x * 219 / 127);
    return c;
  });
  ASSERT_TRUE(picture);
  BgraConverter converter;
  auto out = converter.convert(picture);
  ASSERT_TRUE(out);
  auto reference = transferred(*picture);
  ASSERT_TRUE(reference);
  EXPECT_LE(largest_difference(*out, *reference), 2);
  // The red block at (0, 0) and the green one at (2, 0).
  EXPECT_EQ(bgra_at(*out, 1, 1), bgra_at(*reference, 1, 1));
  EXPECT_EQ(bgra_at(*out, 2, 0), bgra_at(*reference, 2, 0));
}

TEST(BgraConverter, OneContextPerPictureSize) {
  BgraConverter converter;
  const auto grey = [](std::uint32_t, std::uint32_t) { return Ycc{126, 128, 128}; };
  struct Step {
    std::uint32_t width, height;
    std::uint64_t made;  // contexts made after it
  };
  const Step steps[] = {{64, 36, 1}, {64, 36, 1}, {64, 36, 1}, {32, 18, 2}, {32, 36, 3}, {64, 36, 4}, {64, 36, 4}};
  for (const Step& s : steps) {
    auto out = converter.convert(nv12(s.width, s.height, grey));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), s.width);
    EXPECT_EQ(out->height(), s.height);
    EXPECT_EQ(bgra_at(*out, s.width - 1, s.height - 1), "128 128 128 255");
    EXPECT_EQ(converter.contexts_made(), s.made) << s.width << " x " << s.height;
  }
}

TEST(BgraConverter, BgraPassesAndWhatCannotBeReadGivesNone) {
  BgraConverter converter;
  auto bgra = PixelBuffer::create(8, 8, PixelFormat::bgra);
  EXPECT_EQ(converter.convert(bgra), bgra);
  EXPECT_EQ(converter.convert(nullptr), nullptr);
  auto locked = nv12(8, 8, [](std::uint32_t, std::uint32_t) { return Ycc{16, 128, 128}; });
  ASSERT_TRUE(locked);
  locked->refuse_locks(true);
  EXPECT_EQ(converter.convert(locked), nullptr);
  locked->refuse_locks(false);
  EXPECT_NE(converter.convert(locked), nullptr);
  EXPECT_EQ(converter.contexts_made(), 1u);
}

}  // namespace
}  // namespace qs::platform::linux_impl
