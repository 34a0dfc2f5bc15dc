// The real encoders end to end: OpenH264 and the VideoToolbox stand-in
// (libx264, libx265) encode synthetic pictures that libavcodec decodes back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/capture/screen_capture.h"
#include "host/capture/synthetic.h"
#include "host/encode/openh264_encoder.h"
#include "host/encode/videotoolbox_encoder.h"
#include "tests/host/encode/decode.h"

namespace qs::host::encode {
namespace {

enum class Kind { openh264, vt_h264, vt_hevc };

struct Case {
  const char* name;
  Kind kind;
};

constexpr std::uint32_t kW = 640, kH = 360;

class RealEncoder : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const EncoderSettings s{kW, kH, 30, 6000};
    if (GetParam().kind == Kind::openh264) {
      auto e = open_software_encoder(s);
      ASSERT_TRUE(e) << e.error().to_string();
      encoder = std::move(*e);
    } else {
      auto e = VideoToolboxEncoder::create(s, GetParam().kind == Kind::vt_hevc);
      ASSERT_TRUE(e) << e.error().to_string();
      encoder = std::move(*e);
    }
  }
  bool hevc() const { return GetParam().kind == Kind::vt_hevc; }
  bool bt709() const { return GetParam().kind != Kind::openh264; }

  // `at`: the capture instant (now when not given).
  capture::CapturedFrame picture(float t, std::uint64_t ms, bool noise = false, std::optional<Instant> at = {}) {
    auto buf = platform::PixelBuffer::create(kW, kH, platform::PixelFormat::bgra);
    buf->lock(false);
    capture::render_synthetic({kW, kH, t, seq, noise, ms}, buf->mutable_base_address(), buf->bytes_per_row());
    buf->unlock();
    capture::CapturedFrame f;
    f.pixels = capture::NativePixels(buf);
    f.width = kW;
    f.height = kH;
    f.captured_at = at.value_or(std::chrono::steady_clock::now());
    f.seq = ++seq;
    return f;
  }

  static std::vector<std::uint8_t> packed(const capture::CapturedFrame& f) {
    return **capture::pixel_buffer_to_bgra(f);
  }

  // Encodes and waits (up to 20 s) for the output of this picture. A
  // stall report (no output within 1 s, which a busy test machine can cause)
  // does not end the wait: these tests are about what comes out.
  std::optional<EncodedFrame> encode(const capture::CapturedFrame& f, bool key) {
    auto out = encoder->encode(f, key);
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return std::nullopt;
    if (*out) return std::move(**out);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!encoder->is_idle() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto p = encoder->poll();
      if (!p && p.error().to_string() == "VideoToolbox output stalled") continue;
      EXPECT_TRUE(p) << p.error().to_string();
      if (p && *p) return std::move(**p);
    }
    return std::nullopt;
  }

  EncoderBox encoder;
  std::uint64_t seq = 0;
};

TEST_P(RealEncoder, DecodesToThePictureItWasGiven) {
  test::Decoder decoder(hevc(), bt709());
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t ms = 0x10000 * i + 0x1234;
    auto f = picture(0.1f * i, ms);
    auto out = encode(f, i == 0);
    ASSERT_TRUE(out) << "picture " << i;
    EXPECT_EQ(out->keyframe, i == 0) << "picture " << i;
    EXPECT_EQ(out->captured_at, f.captured_at);
    EXPECT_EQ(out->submitted_at.has_value(), GetParam().kind != Kind::openh264);
    ASSERT_GE(out->data.size(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(out->data.begin(), out->data.begin() + 4),
              (std::vector<std::uint8_t>{0, 0, 0, 1}));
    if (i == 0) {
      // A keyframe starts with its parameter sets: SPS (H.264) or VPS (H.265).
      if (hevc()) {
        EXPECT_EQ((out->data[4] >> 1) & 0x3F, 32);
      } else {
        EXPECT_EQ(out->data[4] & 0x1F, 7);
      }
    }
    auto decoded = decoder.decode(out->data);
    ASSERT_TRUE(decoded) << "picture " << i;
    ASSERT_EQ(decoded->width, static_cast<int>(kW));
    EXPECT_GT(test::psnr(decoded->bgra, packed(f)), 30.0) << "picture " << i;
    auto tc = capture::read_time_code(decoded->bgra.data(), kW * 4, kW, kH);
    ASSERT_TRUE(tc) << "picture " << i;
    EXPECT_EQ(*tc, ms & 0xFFFFFF);
  }
}

TEST_P(RealEncoder, ForcedKeyframeDecodesOnItsOwn) {
  test::Decoder first(hevc(), bt709());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(encode(picture(0.2f * i, 7), i == 0));
  auto f = picture(1.0f, 99);
  auto key = encode(f, true);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->keyframe);
  test::Decoder fresh(hevc(), bt709());
  auto decoded = fresh.decode(key->data);
  ASSERT_TRUE(decoded);
  EXPECT_GT(test::psnr(decoded->bgra, packed(f)), 30.0);
}

TEST_P(RealEncoder, FirstPictureIsAKeyframeUnasked) {
  test::Decoder decoder(hevc(), bt709());
  auto f = picture(0.5f, 3);
  auto out = encode(f, false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->keyframe);
  auto decoded = decoder.decode(out->data);
  ASSERT_TRUE(decoded);
  EXPECT_GT(test::psnr(decoded->bgra, packed(f)), 30.0);
}

TEST_P(RealEncoder, BitrateChange) {
  test::Decoder decoder(hevc(), bt709());
  ASSERT_TRUE(decoder.decode(encode(picture(0, 1), true)->data));
  ASSERT_TRUE(encoder->set_bitrate(1500));
  EXPECT_EQ(encoder->settings().bitrate_kbps, 1500u);
  for (int i = 1; i < 4; ++i) {
    auto f = picture(0.3f * i, 2);
    auto out = encode(f, false);
    ASSERT_TRUE(out);
    if (i == 1 && GetParam().kind == Kind::openh264) {
      EXPECT_TRUE(out->keyframe);  // a fresh instance
    }
    auto decoded = decoder.decode(out->data);
    ASSERT_TRUE(decoded);
    EXPECT_GT(test::psnr(decoded->bgra, packed(f)), 26.0);
  }
}

// When the rate falls (the path narrowed), the keyframes asked for after it
// hold no more than the data rate limits let through in four frame
// intervals: twice the new average, even for a picture full of noise.
TEST_P(RealEncoder, KeyframesAfterARateFallKeepToTheRateLimits) {
  if (GetParam().kind == Kind::openh264) GTEST_SKIP() << "the software encoder has no data rate limits";
  ASSERT_TRUE(encode(picture(0, 1, true), true));
  constexpr std::uint32_t kKbps = 400;
  ASSERT_TRUE(encoder->set_bitrate(kKbps));
  const auto bound = static_cast<std::size_t>(rate_limits(kKbps, 30).data_rate_limits.bytes2);
  int keyframes = 0;
  for (int i = 1; i <= 12; ++i) {
    auto out = encode(picture(0.1f * i, 2, true), i % 4 == 0);
    ASSERT_TRUE(out) << "picture " << i;
    if (!out->keyframe) continue;
    ++keyframes;
    EXPECT_LE(out->data.size(), bound) << "picture " << i;
  }
  EXPECT_GE(keyframes, 3);  // H.265 starts again after a new rate, with a keyframe
}

// After the rate falls (the path narrowed), the stream keeps to the new
// average, not to the one the encoder was opened with: seconds of moving
// pictures at 30 fps on capture instants a frame interval apart.
TEST_P(RealEncoder, AfterARateFallTheStreamKeepsToTheNewAverage) {
  constexpr std::uint32_t kKbps = 500;
  constexpr int kFps = 30, kSeconds = 6;
  const Instant start = std::chrono::steady_clock::now();
  const auto at = [&](int i) { return start + std::chrono::microseconds(i * 1'000'000 / kFps); };
  int i = 0;
  for (; i < kFps; ++i) ASSERT_TRUE(encode(picture(0.05f * float(i), std::uint64_t(i), false, at(i)), i == 0));
  ASSERT_TRUE(encoder->set_bitrate(kKbps));
  std::size_t bytes = 0;
  for (; i < kFps * (1 + kSeconds); ++i) {
    auto out = encode(picture(0.05f * float(i), std::uint64_t(i), false, at(i)), false);
    ASSERT_TRUE(out) << "picture " << i;
    // The first second after the fall is the rate control's to settle.
    if (i >= 2 * kFps) bytes += out->data.size();
  }
  const double kbps = double(bytes) * 8 / 1000 / (kSeconds - 1);
  EXPECT_LE(kbps, kKbps * 1.15);
}

// A fall takes effect at once: the eight pictures after it (a quarter of a
// second) carry no more than one and a half times the new average over
// that time, the headroom the data rate limits give over a second. (The
// rate control's buffer had filled while the pictures took less than the
// old average: spent at the new rate it kept them at the old size for a
// third of a second, into a path that had just narrowed.)
TEST_P(RealEncoder, AfterARateFallThePicturesKeepToTheNewRateAtOnce) {
  if (GetParam().kind == Kind::openh264) GTEST_SKIP() << "the software encoder has no data rate limits";
  constexpr std::uint32_t kKbps = 300;
  constexpr int kFps = 30, kAfter = 8;
  const Instant start = std::chrono::steady_clock::now();
  const auto at = [&](int i) { return start + std::chrono::microseconds(i * 1'000'000 / kFps); };
  int i = 0;
  std::size_t before = 0;
  for (; i < kFps; ++i) {
    auto out = encode(picture(0.05f * float(i), std::uint64_t(i), false, at(i)), i == 0);
    ASSERT_TRUE(out) << "picture " << i;
    if (i >= kFps - kAfter) before += out->data.size();
  }
  ASSERT_TRUE(encoder->set_bitrate(kKbps));
  std::size_t after = 0;
  for (int k = 0; k < kAfter; ++k, ++i) {
    auto out = encode(picture(0.05f * float(i), std::uint64_t(i), false, at(i)), false);
    ASSERT_TRUE(out) << "picture " << i;
    after += out->data.size();
  }
  const double share = double(kKbps) * 1000 / 8 * kAfter / kFps;
  EXPECT_GT(double(before), 2 * share) << "the pictures before the fall must take more than the new rate";
  EXPECT_LE(double(after), 1.5 * share) << "before the fall: " << before << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Encoders, RealEncoder,
                         ::testing::Values(Case{"OpenH264", Kind::openh264}, Case{"VideoToolboxH264", Kind::vt_h264},
                                           Case{"VideoToolboxH265", Kind::vt_hevc}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenH264, NewPictureSizeGetsAFreshInstance) {
  auto e = open_software_encoder({640, 360, 30, 4000});
  ASSERT_TRUE(e);
  for (auto [w, h] : {std::pair{640u, 360u}, {320u, 180u}}) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
    capture::render_synthetic({w, h, 0.5f, 0, false, 5}, bytes->data(), w * 4);
    capture::CapturedFrame f{capture::PackedPixels(bytes), {}, 1, w, h};
    auto out = (*e)->encode(f, false);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_TRUE(*out);
    EXPECT_TRUE((*out)->keyframe);
    EXPECT_EQ((*e)->settings().width, w);
  }
  // A picture that cannot be read is skipped without an error.
  capture::CapturedFrame broken{capture::PackedPixels(), {}, 2, 320, 180};
  auto out = (*e)->encode(broken, false);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
}

// Native pictures are read in place: BGRA rows with padding after them (a
// width whose rows are not a multiple of the row alignment) and NV12,
// converted first.
TEST(OpenH264, ReadsNativePicturesInPlace) {
  constexpr std::uint32_t w = 360, h = 200;
  for (auto format : {platform::PixelFormat::bgra, platform::PixelFormat::nv12_video}) {
    SCOPED_TRACE(format == platform::PixelFormat::bgra ? "BGRA" : "NV12");
    auto e = open_software_encoder({w, h, 30, 6000});
    ASSERT_TRUE(e);
    auto drawn = platform::PixelBuffer::create(w, h, platform::PixelFormat::bgra);
    ASSERT_GT(drawn->bytes_per_row(), w * 4);
    drawn->lock(false);
    capture::render_synthetic({w, h, 0.5f, 0, false, 5}, drawn->mutable_base_address(), drawn->bytes_per_row());
    drawn->unlock();
    auto native = drawn;
    if (format != platform::PixelFormat::bgra) {
      native = platform::PixelBuffer::create(w, h, format);
      ASSERT_EQ(platform::transfer_pixels(*drawn, *native), 0);
    }
    capture::CapturedFrame f{capture::NativePixels(native), {}, 1, w, h};
    auto out = (*e)->encode(f, true);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_TRUE(*out);
    test::Decoder decoder(false, false);
    auto decoded = decoder.decode((*out)->data);
    ASSERT_TRUE(decoded);
    EXPECT_GT(test::psnr(decoded->bgra, **capture::pixel_buffer_to_bgra(f)), 30.0);
    EXPECT_FALSE(native->locked());
  }
}

}  // namespace
}  // namespace qs::host::encode

