/*
 * Turns captured pictures into H.264 on the CPU: each one is converted from BGRA to I420 in a
 * reused buffer, handed to OpenH264, and the layers that come back are joined into one byte
 * string. Opening checks the size and creates a library encoder, but the parameters are first
 * applied by the encode call that follows. A new bitrate or picture size swaps in a fresh library
 * encoder, which goes through the same late setup. The size, the plane buffer and the initialized
 * flag therefore have to change together.
 */
#include "host/encode/openh264_encoder.h"

#include <unistd.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "host/capture/screen_capture.h"

namespace qs::host::encode {
namespace {

constexpr std::string_view kTarget = "quillstone_host::encode::openh264";

// Keeps the low eight bits and does not clamp. The formulas below stay in range for byte input:
// white luma is (220 * 255 >> 8) + 16 = 235 and black is 16.
std::uint8_t wrap(int v) { return static_cast<std::uint8_t>(v & 0xFF); }

// The product is formed in 64 bits and held at the 32-bit maximum: 5,000,000 kbps gives
// 4,294,967,295 instead of wrapping round to 705,032,704.
std::uint32_t bits_per_second(std::uint32_t kbps) {
  const std::uint64_t v = static_cast<std::uint64_t>(kbps) * 1000;
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

void fill_params(SEncParamExt& p, std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps,
                 int threads) {
  const std::uint32_t bps = bits_per_second(kbps);
  // Above the signed 32-bit range the library refuses the parameters.
  const int rate = bps > 0x7FFFFFFFu ? -1 : static_cast<int>(bps);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  p.iRCMode = RC_BITRATE_MODE;
  // The largest rate that still fits is 2,147,483 kbps. Anything above arrives here as -1, which
  // encode tests before it calls the library.
  p.iTargetBitrate = rate;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = static_cast<int>(w);
  l.iVideoHeight = static_cast<int>(h);
  l.fFrameRate = static_cast<float>(fps);
  l.iSpatialBitrate = rate;
  l.iMaxSpatialBitrate = rate;
  l.uiProfileIdc = PRO_BASELINE;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = 1;
  p.iComplexityMode = LOW_COMPLEXITY;
  // Counted in pictures, so 30 fps gives 120, about four seconds. The lower bound of 1 keeps the
  // period from becoming 0 when fps is 0.
  p.uiIntraPeriod = 4 * std::max<std::uint32_t>(fps, 1);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // Lets rate control leave out a picture to hold the bitrate; encode reports that as an empty
  // result.
  p.bEnableFrameSkip = true;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;
}

// The fit check of the software box: only even sizes that fit stay unchanged.
bool fits_software_box(std::uint32_t w, std::uint32_t h) {
  return capture::fit_software_box({w, h}) == capture::PixelSize{w, h};
}

}  // namespace

// The three planes are packed without padding: a 4 × 2 picture has Y in bytes 0 to 7, U in 8 and
// 9, V in 10 and 11. encode computes its plane pointers from the same layout, so the two must
// change together.
void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t w, std::uint32_t h,
                  std::uint8_t* yuv) {
  std::uint8_t* y_plane = yuv;
  std::uint8_t* u_plane = yuv + static_cast<std::size_t>(w) * h;
  std::uint8_t* v_plane = u_plane + static_cast<std::size_t>(w / 2) * (h / 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* p = bgra + y * stride;
    std::uint8_t* out = y_plane + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      const int b = p[4 * x], g = p[4 * x + 1], r = p[4 * x + 2];
      out[x] = wrap(((66 * r + 129 * g + 25 * b) >> 8) + 16);
    }
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    const std::uint8_t* p0 = bgra + (2 * y) * stride;
    const std::uint8_t* p1 = p0 + stride;
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      int s[3];
      // Sums one colour over a 2 × 2 block. Adding 2 before the shift rounds to nearest: 5 + 6 + 6
      // + 6 = 23 becomes 25 >> 2 = 6.
      for (int k = 0; k < 3; ++k) s[k] = p0[8 * x + k] + p0[8 * x + 4 + k] + p1[8 * x + k] + p1[8 * x + 4 + k];
      const int b = (s[0] + 2) >> 2, g = (s[1] + 2) >> 2, r = (s[2] + 2) >> 2;
      const std::size_t i = static_cast<std::size_t>(y) * (w / 2) + x;
      u_plane[i] = wrap(((112 * b - 74 * g - 38 * r) >> 8) + 128);
      v_plane[i] = wrap(((112 * r - 94 * g - 18 * b) >> 8) + 128);
    }
  }
}

int software_encoder_threads(long online) {
  if (online <= 0) return 4;
  return static_cast<int>(std::min<long>(online, 8));
}

OpenH264Params openh264_params(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps,
                               int threads) {
  // Starts from zeroes and not from the library's defaults, so only fields that fill_params sets
  // may be copied out below.
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  fill_params(p, w, h, fps, kbps, threads);
  return OpenH264Params{p.iUsageType,   p.iPicWidth,      p.iPicHeight,          p.iRCMode,
                        p.iTargetBitrate, p.fMaxFrameRate, p.uiIntraPeriod,       p.iMultipleThreadIdc,
                        p.sSpatialLayers[0].uiProfileIdc};
}

OpenH264Encoder::~OpenH264Encoder() {
  if (encoder_) {
    if (initialized_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
}

// The new encoder is created before the old one is released, so a failed creation leaves the old
// one in place. Clearing the flag makes the next encode call apply the parameters.
Result<void> OpenH264Encoder::recreate() {
  ISVCEncoder* fresh = nullptr;
  if (WelsCreateSVCEncoder(&fresh) != 0 || !fresh) return fail("openh264: the encoder could not be created");
  if (encoder_) {
    if (initialized_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  encoder_ = fresh;
  initialized_ = false;
  return {};
}

Result<std::unique_ptr<OpenH264Encoder>> open_software_encoder(const EncoderSettings& s) {
  if (!fits_software_box(s.width, s.height)) return fail(software_capture_required());
  std::unique_ptr<OpenH264Encoder> e(new OpenH264Encoder());
  // sysconf returns -1 when it fails, which becomes 4 threads.
  e->threads_ = software_encoder_threads(::sysconf(_SC_NPROCESSORS_ONLN));
  e->width_ = s.width;
  e->height_ = s.height;
  e->fps_ = s.fps;
  e->bitrate_kbps_ = s.bitrate_kbps;
  QS_TRY(e->recreate());
  // Full-size luma plus two quarter-size chroma planes: 1920 × 1080 needs 3,110,400 bytes.
  e->yuv_.assign(static_cast<std::size_t>(s.width) * s.height * 3 / 2, 0);
  e->opened_at_ = std::chrono::steady_clock::now();
  QS_INFO(kTarget, "using {}", e->name());
  return e;
}

Result<void> OpenH264Encoder::set_bitrate(std::uint32_t kbps) {
  // A fresh encoder has no reference pictures and must begin with a keyframe, so an unchanged rate
  // is worth an early return.
  if (kbps == bitrate_kbps_) return {};
  bitrate_kbps_ = kbps;
  return recreate();
}

Output OpenH264Encoder::encode(const capture::CapturedFrame& frame, bool force_keyframe) {
  if (frame.width != width_ || frame.height != height_) {
    // Sizes are even (the capture rounds them down); an odd one is refused.
    if (frame.width % 2 || frame.height % 2) return fail(Error("odd picture size").context("openh264 encode"));
    width_ = frame.width;
    height_ = frame.height;
    QS_TRY(recreate());
    yuv_.assign(static_cast<std::size_t>(width_) * height_ * 3 / 2, 0);
  }
  {
    // Read in place: only a picture in another format is converted (once).
    auto rows = capture::BgraRows::of(frame, bgra_scratch_);
    // Pixels that cannot be read give an empty result, not an error.
    if (!rows) return std::optional<EncodedFrame>();
    bgra_to_i420(rows->view().base, rows->view().bytes_per_row, width_, height_, yuv_.data());
  }

  // The flag is set only after InitializeExt succeeds, so a failed setup is tried again with the
  // next picture.
  if (!initialized_) {
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    encoder_->GetDefaultParams(&p);
    fill_params(p, width_, height_, fps_, bitrate_kbps_, threads_);
    const int rc = p.iTargetBitrate < 0 ? -1 : encoder_->InitializeExt(&p);
    if (rc != 0) return fail(Error(fmt::format("InitializeExt failed ({})", rc)).context("openh264 encode"));
    int trace = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    initialized_ = true;
  }
  if (force_keyframe) encoder_->ForceIntraFrame(true);

  const auto since = std::chrono::steady_clock::now() - opened_at_;
  // Milliseconds since opening, not the capture time. recreate leaves opened_at_ alone, so the
  // times do not restart when the library encoder is swapped.
  const long long ts = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = static_cast<int>(width_);
  pic.iPicHeight = static_cast<int>(height_);
  pic.iStride[0] = static_cast<int>(width_);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(width_ / 2);
  pic.pData[0] = yuv_.data();
  pic.pData[1] = yuv_.data() + static_cast<std::size_t>(width_) * height_;
  pic.pData[2] = pic.pData[1] + static_cast<std::size_t>(width_ / 2) * (height_ / 2);
  pic.uiTimeStamp = ts;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  const int rc = encoder_->EncodeFrame(&pic, &info);
  if (rc != 0) return fail(Error(fmt::format("EncodeFrame failed ({})", rc)).context("openh264 encode"));
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
    return std::optional<EncodedFrame>();
  }
  EncodedFrame out;
  out.data.reserve(65536);
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    // The NAL units of a layer lie one after another in its buffer, so the sum of their lengths is
    // the number of bytes to copy: lengths 20 and 8 copy 28.
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  if (out.data.empty()) return std::optional<EncodedFrame>();
  out.captured_at = frame.captured_at;
  out.keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  return std::optional<EncodedFrame>(std::move(out));
}

}  // namespace qs::host::encode
