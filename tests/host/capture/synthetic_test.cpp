/*
 * Checks the synthetic screen source, from its arithmetic up to the frames it publishes. The first
 * tests pin how a height limit, a frame rate and a picture size become dimensions, a clamped rate
 * and time code bars. The next ones render into memory through picture() and compare bytes;
 * instant, time code, noise and picture number are all passed in, so the results repeat. The last
 * ones go through start_screen_capture() with ctx.synthetic set, where frames arrive in real time.
 */
#include "host/capture/synthetic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "host/capture/screen_capture.h"
#include "protocol/monitor.h"

namespace qs::host::capture {
namespace {

struct SizeCase {
  std::uint32_t max_height;
  std::uint32_t width, height;
};

class SyntheticSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SyntheticSize, FromHeightLimit) {
  const auto& c = GetParam();
  EXPECT_EQ(synthetic_size(c.max_height), (PixelSize{c.width, c.height}));
  // The software box leaves these sizes as they are.
  EXPECT_EQ(fit_software_box(synthetic_size(c.max_height)), (PixelSize{c.width, c.height}));
}

// A limit of 0, or one above 1080, gives the full 1920x1080. Odd limits come out even, as 481 does
// with 854x480, and a limit of 1 gives a height of 0.
INSTANTIATE_TEST_SUITE_P(Table, SyntheticSize,
                         ::testing::Values(SizeCase{720, 1280, 720}, SizeCase{0, 1920, 1080},
                                           SizeCase{2160, 1920, 1080}, SizeCase{481, 854, 480},
                                           SizeCase{1079, 1918, 1078}, SizeCase{1080, 1920, 1080},
                                           SizeCase{1, 2, 0}),
                         [](const auto& info) { return "MaxHeight" + std::to_string(info.param.max_height); });

TEST(Synthetic, FrameRate) {
  // The rate is clamped to 1 to 240, so 0 becomes 1 and 500 becomes 240.
  EXPECT_EQ(synthetic_fps(0), 1u);
  EXPECT_EQ(synthetic_fps(500), 240u);
  EXPECT_EQ(synthetic_fps(240), 240u);
  EXPECT_EQ(synthetic_fps(60), 60u);
}

TEST(Synthetic, TimeCodeBars) {
  auto b = time_code_bars(1920, 1080);
  // A bar is an eightieth of the width here, 1920 / 80 = 24. At width 64 it is held at 4 pixels,
  // so 64 / 4 = 16 bars fit instead of 26.
  EXPECT_EQ(b.bar_width, 24u);
  EXPECT_EQ(b.count, 26u);
  b = time_code_bars(64, 64);
  EXPECT_EQ(b.bar_width, 4u);
  EXPECT_EQ(b.count, 16u);
  b = time_code_bars(1280, 2);
  EXPECT_EQ(b.bar_width, 16u);
  EXPECT_EQ(b.bar_height, 2u);
}

// Renders one picture into a buffer without row padding, 4 bytes a pixel. The argument order
// differs from SyntheticPicture, where number and noise stand before ms.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, float t, std::uint64_t ms, bool noise = false,
                                  std::uint64_t number = 0) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  render_synthetic(SyntheticPicture{w, h, t, number, noise, ms}, out.data(), w * 4);
  return out;
}

TEST(Synthetic, TimeCodeReadsBack) {
  for (std::uint64_t ms : {0ull, 1ull, 0xABCDEFull, 0xFFFFFFull, 1'765'000'123'456ull}) {
    auto p = picture(1920, 1080, 1.5f, ms);
    auto read = read_time_code(p.data(), 1920 * 4, 1920, 1080);
    ASSERT_TRUE(read);
    // The code carries the low 24 bits, so it wraps every 16,777,216 ms, about 4.7 hours:
    // 1765000123456 reads back as 3445824.
    EXPECT_EQ(*read, ms & 0xFFFFFF);
  }
  // At width 64 only bits 23…10 have bars.
  auto p = picture(64, 64, 0.0f, 0xFFFFFF);
  EXPECT_EQ(read_time_code(p.data(), 64 * 4, 64, 64), 0xFFFC00u);
}

TEST(Synthetic, SameInstantSamePictureButTheTimeCode) {
  const float t = 3.25f;
  auto a = picture(1280, 720, t, 0x123456);
  auto b = picture(1280, 720, t, 0x654321);
  const auto bars = time_code_bars(1280, 720);
  std::size_t differing = 0;
  for (std::uint32_t y = 0; y < 720; ++y) {
    for (std::uint32_t x = 0; x < 1280; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 1280 + x) * 4;
      // The end is written &a[i] + 4 because a[i + 4] would index past the vector at the last
      // pixel.
      if (std::equal(&a[i], &a[i] + 4, &b[i])) continue;
      ++differing;
      EXPECT_LT(y, bars.bar_height);
      EXPECT_LT(x, bars.bar_width * bars.count);
    }
  }
  // Without this the test would also pass if no time code were drawn.
  EXPECT_GT(differing, 0u);
}

// The per-pixel formula, as a reference for the row and column shortcut.
TEST(Synthetic, BackgroundMatchesThePerPixelFormula) {
  const std::uint32_t w = 333, h = 211;
  const float t = 7.77f;
  auto p = picture(w, h, t, 0);
  auto ch = [](float v) -> std::uint8_t { return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<std::uint8_t>(v); };
  const auto bars = time_code_bars(w, h);
  // Here s is 211 / 6 = 35 and the square's corner falls at about (65, 148), so the whole square
  // lies inside the picture.
  std::uint32_t s = h / 6;
  if (s < 9) s = 8;
  const int x0 = static_cast<int>((std::sin(1.3f * t) * 0.45f + 0.5f) * static_cast<float>(w - s));
  const int y0 = static_cast<int>((std::cos(0.9f * t) * 0.45f + 0.5f) * static_cast<float>(h - s));
  for (std::uint32_t y = bars.bar_height; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (static_cast<int>(x) >= x0 && static_cast<int>(x) < x0 + static_cast<int>(s) && static_cast<int>(y) >= y0 &&
          static_cast<int>(y) < y0 + static_cast<int>(s)) {
        continue;
      }
      const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
      const std::uint8_t* px = &p[(static_cast<std::size_t>(y) * w + x) * 4];
      // Blue and green depend on y alone and red on x alone, which is what makes a row and column
      // shortcut possible. The match is exact, so the float steps and the truncation in ch() must
      // agree with the renderer.
      ASSERT_EQ(px[0], ch(std::fabs(std::cos(2.0f * fy - 0.5f * t)) * 90.0f + 80.0f));
      ASSERT_EQ(px[1], ch(fy * 40.0f + 30.0f));
      ASSERT_EQ(px[2], ch(std::fabs(std::sin(3.0f * fx + 0.7f * t)) * 60.0f + 40.0f));
      ASSERT_EQ(px[3], 255);
    }
  }
  // The square is there.
  const std::uint8_t* sq = &p[(static_cast<std::size_t>(y0 + 1) * w + x0 + 1) * 4];
  // Background blue peaks at 90 + 80 = 170, so 250 cannot come from the background.
  EXPECT_EQ(sq[0], 250);
  EXPECT_EQ(sq[1], 245);
  EXPECT_EQ(sq[2], 240);
}

TEST(Synthetic, NoiseOnlyInTheBottomSixthAndPerPicture) {
  const std::uint32_t w = 96, h = 60;
  auto plain = picture(w, h, 1.0f, 0);
  auto noisy0 = picture(w, h, 1.0f, 0, true, 0);
  auto noisy1 = picture(w, h, 1.0f, 0, true, 1);
  // Byte offset of row 5 * 60 / 6 = 50: rows 0 to 49 must equal the plain picture, while rows 50
  // to 59 carry the noise.
  const std::size_t split = static_cast<std::size_t>(5 * h / 6) * w * 4;
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + split, noisy0.begin()));
  EXPECT_FALSE(std::equal(plain.begin() + split, plain.end(), noisy0.begin() + split));
  EXPECT_FALSE(std::equal(noisy0.begin() + split, noisy0.end(), noisy1.begin() + split));
}

TEST(Synthetic, TinyPicturesDoNotOverrun) {
  // Each of these has a side shorter than the 8 pixel minimum of the square, where an unsigned w -
  // s or h - s would wrap.
  for (auto [w, h] : {std::pair{2u, 2u}, {4u, 2u}, {6u, 1080u}, {1920u, 2u}}) {
    auto p = picture(w, h, 9.0f, 0xFFFFFF);
    EXPECT_EQ(p.size(), static_cast<std::size_t>(w) * h * 4);
  }
}

TEST(SyntheticSource, PublishesNativeOrPackedPictures) {
  CaptureContext ctx;
  ctx.synthetic = true;
  for (bool hardware : {true, false}) {
    CaptureRequest r;
    r.fps = 240;
    r.max_height = 720;
    r.hardware = hardware;
    auto source = start_screen_capture(ctx, r);
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ((*source)->size(), (PixelSize{1280, 720}));
    EXPECT_EQ((*source)->source_size(), (PixelSize{1280, 720}));
    EXPECT_FALSE((*source)->is_stalled());
    EXPECT_FALSE((*source)->ended_at_sign_in());
    FrameReader reader = (*source)->subscribe();
    std::uint64_t last_seq = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), FrameReader::Wait::changed);
      auto f = reader.borrow_and_update();
      ASSERT_TRUE(f);
      // Greater, not last_seq + 1: a slow reader may miss pictures at 240 fps.
      EXPECT_GT(f->seq, last_seq);
      last_seq = f->seq;
      EXPECT_EQ(f->is_native(), hardware);
      EXPECT_EQ(f->width, 1280u);
      auto bgra = pixel_buffer_to_bgra(*f);
      ASSERT_TRUE(bgra);
      ASSERT_EQ((*bgra)->size(), 1280u * 720 * 4);
      EXPECT_TRUE(read_time_code((*bgra)->data(), 1280 * 4, 1280, 720));
    }
  }
}

TEST(SyntheticSource, AllDisplaysIsRefused) {
  CaptureContext ctx;
  ctx.synthetic = true;
  CaptureRequest r;
  r.target = CaptureTarget::by_index(protocol::kAllDisplays);
  auto s = start_screen_capture(ctx, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "This host cannot stream all displays as one picture");
}

}  // namespace
}  // namespace qs::host::capture
