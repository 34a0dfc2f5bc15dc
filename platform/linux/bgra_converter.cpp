#include "platform/linux/bgra_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <climits>

namespace qs::platform::linux_impl {

struct BgraConverter::Context {
  SwsContext* sws = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ~Context() { sws_freeContext(sws); }
};

namespace {

// NV12 of one size to BGRA of the same size; the chroma of each 2 x 2 block
// is taken as it is (no scaling happens, so no filter is wanted). The
// conversion runs at full chroma resolution: libswscale's shortcut for
// this pair converts the last two rows of a picture without the video
// range's expansion.
SwsContext* nv12_to_bgra_context(int width, int height) {
  SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_BGRA,
                                   SWS_POINT | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (!sws) return nullptr;
  // BT.709 from video range (16 to 235) into full-range RGB.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  if (sws_setColorspaceDetails(sws, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16) < 0) {
    sws_freeContext(sws);
    return nullptr;
  }
  return sws;
}

bool fits_int(std::size_t v) { return v <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

BgraConverter::BgraConverter() = default;
BgraConverter::~BgraConverter() = default;

std::uint64_t BgraConverter::contexts_made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

std::shared_ptr<PixelBuffer> BgraConverter::convert(const std::shared_ptr<PixelBuffer>& picture) {
  if (!picture) return nullptr;
  if (picture->format() == PixelFormat::bgra) return picture;
  if (picture->format() != PixelFormat::nv12_video) return nullptr;
  const std::uint32_t width = picture->width(), height = picture->height();
  auto out = PixelBuffer::create(width, height, PixelFormat::bgra);
  if (!out || !fits_int(width) || !fits_int(height) || !fits_int(picture->bytes_per_row(0)) ||
      !fits_int(picture->bytes_per_row(1)) || !fits_int(out->bytes_per_row(0))) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  if (!context_ || context_->width != width || context_->height != height) {
    context_.reset();
    SwsContext* sws = nv12_to_bgra_context(static_cast<int>(width), static_cast<int>(height));
    if (!sws) return nullptr;
    context_ = std::make_unique<Context>();
    context_->sws = sws;
    context_->width = width;
    context_->height = height;
    ++made_;
  }
  if (!picture->lock(true)) return nullptr;
  if (!out->lock(false)) {
    picture->unlock();
    return nullptr;
  }
  const std::uint8_t* const src[4] = {picture->base_address(0), picture->base_address(1), nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(picture->bytes_per_row(0)), static_cast<int>(picture->bytes_per_row(1)),
                             0, 0};
  std::uint8_t* const dst[4] = {out->mutable_base_address(0), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(out->bytes_per_row(0)), 0, 0, 0};
  const int rows = sws_scale(context_->sws, src, src_stride, 0, static_cast<int>(height), dst, dst_stride);
  out->unlock();
  picture->unlock();
  return rows == static_cast<int>(height) ? out : nullptr;
}

}  // namespace qs::platform::linux_impl
