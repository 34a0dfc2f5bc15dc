// The software H.264 encoder: OpenH264, Baseline, set up for real-time screen
// content in bitrate mode. Takes any captured picture (converted to packed
// BGRA, then to I420) and returns its Annex-B access unit synchronously. Its
// size limit (3840 × 2160 landscape, 2160 × 3840 portrait, even sides) is
// checked when it is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/encode/encoder.h"

class ISVCEncoder;
struct TagEncParamExt;

namespace qs::host::encode {

// BGRA (alpha ignored) to I420 with the BT.601 limited-range integer formulas.
// `bgra` rows are `bytes_per_row` apart (at least width × 4); `yuv` holds
// width × height × 3 / 2 bytes; width and height are even.
void bgra_to_i420(const std::uint8_t* bgra, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* yuv);

// The encoder's thread count for a number of online processors (≤ 0 when
// unknown): at most 8, 4 when unknown.
int software_encoder_threads(long online);

// The library parameters for a size and rate (for tests to look at).
struct OpenH264Params {
  int usage = 0;
  int width = 0, height = 0;
  int rc_mode = 0;
  int target_bitrate = 0;
  float max_frame_rate = 0;
  unsigned intra_period = 0;
  int threads = 0;
  int profile = 0;
};
OpenH264Params openh264_params(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                               std::uint32_t bitrate_kbps, int threads);

class OpenH264Encoder final : public VideoEncoder {
 public:
  ~OpenH264Encoder() override;

  std::string name() const override { return "OpenH264 (software)"; }
  bool is_hevc() const override { return false; }
  EncoderSettings settings() const override { return {width_, height_, fps_, bitrate_kbps_}; }
  Output encode(const capture::CapturedFrame& frame, bool force_keyframe) override;
  Output poll() override { return std::optional<EncodedFrame>(); }
  bool is_idle() const override { return true; }
  Result<void> set_bitrate(std::uint32_t kbps) override;
  bool is_software() const override { return true; }

  int threads() const { return threads_; }

 private:
  friend Result<std::unique_ptr<OpenH264Encoder>> open_software_encoder(const EncoderSettings& settings);
  OpenH264Encoder() = default;
  Result<void> recreate();

  ISVCEncoder* encoder_ = nullptr;
  bool initialized_ = false;
  std::vector<std::uint8_t> yuv_;
  std::shared_ptr<platform::PixelBuffer> bgra_scratch_;  // pictures in other formats, converted
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0, bitrate_kbps_ = 0;
  int threads_ = 4;
  Instant opened_at_{};
};

Result<std::unique_ptr<OpenH264Encoder>> open_software_encoder(const EncoderSettings& settings);

}  // namespace qs::host::encode
