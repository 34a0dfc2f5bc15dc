/*
 * Builds the pixel storage and converts pictures between BGRA and NV12. create lays the planes one
 * after another in a single byte vector and records each plane's offset, stride and row count; the
 * conversion code finds its rows through these. transfer_pixels is the entry to the converters: it
 * checks sizes, locks both buffers, picks a plain copy or one of two conversions, then unlocks
 * both. The converters check nothing themselves and rely on that order.
 */
#include "platform/pixel_buffer.h"

#include <algorithm>
#include <cstring>

#include "base/numbers.h"

namespace qs::platform {
namespace {

// Adds a - 1 and lets the division drop the remainder: 100 at alignment 64 gives 163 / 64 * 64 =
// 128. None when the addition would overflow; an alignment of 0 means no padding.
std::optional<std::size_t> aligned(std::size_t v, std::size_t a) {
  if (a == 0) return v;
  auto up = checked_add<std::size_t>(v, a - 1);
  if (!up) return std::nullopt;
  return *up / a * a;
}

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.709 video range, 8-bit fixed point (coefficients × 256).
void ycbcr_to_bgr(int y, int cb, int cr, std::uint8_t* out) {
  // 298 / 256 stretches luma 16..235 to 0..255: for 235, 219 * 298 + 128 = 65390, and >> 8 gives
  // 255. Adding 128 rounds before the shift, and clamp_byte catches values that chroma pushes out
  // of range.
  const int c = (y - 16) * 298;
  const int d = cb - 128;
  const int e = cr - 128;
  out[0] = clamp_byte((c + 541 * d + 128) >> 8);
  out[1] = clamp_byte((c - 55 * d - 136 * e + 128) >> 8);
  out[2] = clamp_byte((c + 459 * e + 128) >> 8);
  out[3] = 255;
}

int nv12_to_bgra(PixelBuffer& src, PixelBuffer& dst) {
  const std::uint32_t w = src.width();
  const std::uint32_t h = src.height();
  const std::uint8_t* y_plane = src.base_address(0);
  const std::uint8_t* c_plane = src.base_address(1);
  std::uint8_t* out = dst.mutable_base_address(0);
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* yr = y_plane + row * src.bytes_per_row(0);
    const std::uint8_t* cr = c_plane + (row / 2) * src.bytes_per_row(1);
    std::uint8_t* o = out + row * dst.bytes_per_row(0);
    for (std::uint32_t x = 0; x < w; ++x) {
      // One chroma pair serves a 2 x 2 block: columns 4 and 5 both read bytes 4 and 5, and rows 2
      // and 3 both read chroma row 1.
      ycbcr_to_bgr(yr[x], cr[(x / 2) * 2], cr[(x / 2) * 2 + 1], o + 4 * x);
    }
  }
  return 0;
}

int bgra_to_nv12(PixelBuffer& src, PixelBuffer& dst) {
  const std::uint32_t w = src.width();
  const std::uint32_t h = src.height();
  const std::uint8_t* in = src.base_address(0);
  std::uint8_t* y_plane = dst.mutable_base_address(0);
  std::uint8_t* c_plane = dst.mutable_base_address(1);
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* p = in + row * src.bytes_per_row(0);
    std::uint8_t* yr = y_plane + row * dst.bytes_per_row(0);
    for (std::uint32_t x = 0; x < w; ++x) {
      const int b = p[4 * x], g = p[4 * x + 1], r = p[4 * x + 2];
      // The weights sum to 220, so white gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235, the
      // top of video range; black gives 16.
      yr[x] = clamp_byte(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
    }
  }
  for (std::uint32_t row = 0; row < h / 2; ++row) {
    const std::uint8_t* p0 = in + (2 * row) * src.bytes_per_row(0);
    // The second row exists because dst has the same size, and create gives NV12 buffers even
    // sides only.
    const std::uint8_t* p1 = p0 + src.bytes_per_row(0);
    std::uint8_t* cr = c_plane + row * dst.bytes_per_row(1);
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      int s[3] = {0, 0, 0};
      for (int k = 0; k < 3; ++k) {
        // Sums one channel over two neighbouring pixels in two rows; the + 2 below rounds the
        // division by 4.
        s[k] = p0[8 * x + k] + p0[8 * x + 4 + k] + p1[8 * x + k] + p1[8 * x + 4 + k];
      }
      const int b = (s[0] + 2) >> 2, g = (s[1] + 2) >> 2, r = (s[2] + 2) >> 2;
      // Pure blue gives (112 * 255 + 128) >> 8 = 112, plus 128 = 240. Cb goes first in the pair,
      // as ycbcr_to_bgr's caller reads it.
      cr[2 * x] = clamp_byte(((-26 * r - 87 * g + 112 * b + 128) >> 8) + 128);
      cr[2 * x + 1] = clamp_byte(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
    }
  }
  return 0;
}

}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::create(std::uint32_t width, std::uint32_t height, PixelFormat format,
                                                 std::size_t row_alignment) {
  if (width == 0 || height == 0) return nullptr;
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<PixelBuffer> b(new PixelBuffer());
  b->format_ = format;
  b->width_ = width;
  b->height_ = height;
  std::size_t total = 0;
  auto add_plane = [&](int i, std::size_t row_bytes, std::size_t rows) -> bool {
    auto stride = aligned(row_bytes, row_alignment);
    if (!stride) return false;
    auto bytes = checked_mul<std::size_t>(*stride, rows);
    if (!bytes) return false;
    // The plane starts where the previous one ended, so this must come before total grows. NV12 of
    // 100 x 50 at alignment 64 has stride 128: luma takes 6400 bytes, chroma starts at 6400 with
    // 25 rows, and total is 9600.
    b->planes_[i] = Plane{total, *stride, rows};
    auto sum = checked_add<std::size_t>(total, *bytes);
    if (!sum) return false;
    total = *sum;
    return true;
  };
  if (format == PixelFormat::bgra) {
    auto row = checked_mul<std::size_t>(width, 4);
    if (!row || !add_plane(0, *row, height)) return nullptr;
  } else {
    if (width % 2 || height % 2) return nullptr;
    // A chroma row is as many bytes as a luma row: half the pairs, two bytes each.
    if (!add_plane(0, width, height) || !add_plane(1, width, height / 2)) return nullptr;
  }
  // Caps a buffer at 16 GiB before anything is allocated.
  if (total > (std::size_t{1} << 34)) return nullptr;
  b->data_.assign(total, 0);
  return b;
}

// A count, not a mutex: it neither waits for nor excludes other holders. A refused lock adds
// nothing, so it must not be paired with an unlock.
bool PixelBuffer::lock(bool) {
  if (refuse_locks_) return false;
  ++locks_;
  return true;
}

void PixelBuffer::unlock() {
  if (locks_.load() > 0) --locks_;
}

const std::uint8_t* PixelBuffer::base_address(std::size_t plane) const {
  return data_.data() + planes_[plane].offset;
}

std::uint8_t* PixelBuffer::mutable_base_address(std::size_t plane) { return data_.data() + planes_[plane].offset; }

int transfer_pixels(PixelBuffer& src, PixelBuffer& dst) {
  // Must come first: the converters take their loop bounds from src and index dst with them.
  if (src.width() != dst.width() || src.height() != dst.height()) return kTransferSize;
  if (!src.lock(true)) return kTransferLock;
  if (!dst.lock(false)) {
    src.unlock();
    return kTransferLock;
  }
  int status = kTransferUnsupported;
  if (src.format() == dst.format()) {
    for (std::size_t p = 0; p < src.plane_count(); ++p) {
      // Strides can differ when the buffers were created with different alignments. Both hold at
      // least the visible row, so the smaller one covers every pixel without running past either
      // row.
      const std::size_t row = std::min(src.bytes_per_row(p), dst.bytes_per_row(p));
      for (std::size_t y = 0; y < src.plane_height(p); ++y) {
        std::memcpy(dst.mutable_base_address(p) + y * dst.bytes_per_row(p),
                    src.base_address(p) + y * src.bytes_per_row(p), row);
      }
    }
    status = 0;
  } else if (src.format() == PixelFormat::nv12_video && dst.format() == PixelFormat::bgra) {
    status = nv12_to_bgra(src, dst);
  } else if (src.format() == PixelFormat::bgra && dst.format() == PixelFormat::nv12_video) {
    status = bgra_to_nv12(src, dst);
  }
  dst.unlock();
  src.unlock();
  return status;
}

}  // namespace qs::platform
