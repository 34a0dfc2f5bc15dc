// The host's cursor pictures: PNGs within a cursor's bounds decode to RGBA;
// pictures whose header names more than 1024 pixels a side, files over
// 1 MiB, other formats and damaged bytes decode to nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/png.h"

namespace qs::platform {
namespace {

// The flat fill compresses to very few bytes, while noise hardly compresses at all, so a caller
// can pick a small or a large file for a given size. The fixed seed gives the same noise on every
// run.
std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, bool noise = false) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 0x80);
  if (noise) {
    std::mt19937 random(7);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(random());
  }
  // Runs after the noise, which would otherwise overwrite the opaque alpha bytes.
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 3] = 0xff;
  auto png = encode_png(width, height, rgba.data());
  return png ? *png : std::vector<std::uint8_t>();
}

TEST(CursorPng, APngWithinTheBoundsDecodesToItsPixels) {
  std::vector<std::uint8_t> rgba(3 * 2 * 4);
  // The 24 bytes run from 0 to 23 * 9 = 207 without wrapping, so all differ and a swapped channel
  // or pixel would show.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 9);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 0xff;
  auto png = encode_png(3, 2, rgba.data());
  ASSERT_TRUE(png);
  auto image = decode_cursor_png(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, (RgbaImage{3, 2, rgba}));
  // The bound itself is allowed: a side of exactly kMaxCursorSide decodes, and one pixel more is
  // refused in the next test.
  auto largest = decode_cursor_png(png_of(kMaxCursorSide, kMaxCursorSide));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->pixels.size(), std::size_t{kMaxCursorSide} * kMaxCursorSide * 4);
}

TEST(CursorPng, WhatIsNoCursorPictureDecodesToNothing) {
  const auto whole = png_of(16, 16);
  // Both sides are within the bound, so only the length can refuse this one. Its 600 * 600 * 3 =
  // 1,080,000 random colour bytes cannot shrink below 1 MiB, which is 1,048,576.
  const auto noisy = png_of(600, 600, true);
  ASSERT_GT(noisy.size(), kMaxCursorPng);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"wider than a cursor", png_of(kMaxCursorSide + 1, 1)},
      {"taller than a cursor", png_of(1, kMaxCursorSide + 1)},
      {"a large picture in few bytes", png_of(4000, 4000)},
      {"over 1 MiB", noisy},
      {"cut short", std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2))},
      {"the signature alone", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 8)},
      {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
      {"text", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_cursor_png(c.bytes)) << c.what;
  ASSERT_LT(png_of(4000, 4000).size(), kMaxCursorPng);  // refused by its header, not its length
}

}  // namespace
}  // namespace qs::platform
