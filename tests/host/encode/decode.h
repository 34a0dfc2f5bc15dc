// A libavcodec decoder for tests: Annex-B access units in, BGRA pictures out
// (converted with the colour matrix the encoder used).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace qs::test {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
};

class Decoder {
 public:
  // bt709: the YCbCr matrix of the stream (BT.601 otherwise).
  Decoder(bool hevc, bool bt709) : bt709_(bt709) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    avcodec_open2(ctx_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    sws_freeContext(sws_);
  }
  Decoder(const Decoder&) = delete;

  // Decodes one access unit and drops the picture, unconverted (the bare
  // codec cost): true when a picture came out.
  bool decode_only(const std::vector<std::uint8_t>& au) {
    if (!decode_frame(au)) return false;
    av_frame_unref(frame_);
    return true;
  }

  // The picture of one access unit, or none.
  std::optional<Picture> decode(const std::vector<std::uint8_t>& au) {
    if (!decode_frame(au)) return std::nullopt;
    Picture p;
    p.width = frame_->width;
    p.height = frame_->height;
    // libswscale may write a little past the last row when the width is not
    // a multiple of 16: room for that, cut off after the conversion.
    const std::size_t size = static_cast<std::size_t>(p.width) * p.height * 4;
    p.bgra.resize(size + 256);
    // A full-range stream (Chromium's, say) comes as the old "J" formats,
    // which libswscale takes as the plain ones with the full range set.
    auto format = static_cast<AVPixelFormat>(frame_->format);
    const bool full_range = format == AV_PIX_FMT_YUVJ420P || frame_->color_range == AVCOL_RANGE_JPEG;
    if (format == AV_PIX_FMT_YUVJ420P) format = AV_PIX_FMT_YUV420P;
    sws_ = sws_getCachedContext(sws_, p.width, p.height, format, p.width, p.height, AV_PIX_FMT_BGRA, SWS_POINT,
                                nullptr, nullptr, nullptr);
    const int* coeffs = sws_getCoefficients(bt709_ ? SWS_CS_ITU709 : SWS_CS_ITU601);
    sws_setColorspaceDetails(sws_, coeffs, full_range ? 1 : 0, coeffs, 1, 0, 1 << 16, 1 << 16);
    std::uint8_t* dst[1] = {p.bgra.data()};
    const int stride[1] = {p.width * 4};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, p.height, dst, stride);
    p.bgra.resize(size);
    av_frame_unref(frame_);
    return p;
  }

 private:
  // Sends `au` to the codec and receives its picture into `frame_`.
  bool decode_frame(const std::vector<std::uint8_t>& au) {
    av_new_packet(packet_, static_cast<int>(au.size()));
    std::copy(au.begin(), au.end(), packet_->data);
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    return avcodec_receive_frame(ctx_, frame_) >= 0;
  }

  bool bt709_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
};

// PSNR over B, G and R of two BGRA pictures of the same size.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    for (int k = 0; k < 3; ++k) {
      const double d = static_cast<double>(a[i + k]) - b[i + k];
      se += d * d;
      ++n;
    }
  }
  if (n == 0) return 0;
  const double mse = se / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace qs::test
