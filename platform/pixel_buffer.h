// Pixel buffers (CoreVideo as the capture and the hardware encoder use it):
// a picture in one pixel format, its rows padded to an aligned stride, with a
// base-address lock that readers take around access. Shared by reference
// counting, so that a captured picture travels without copying.
//
// Formats: 'BGRA' (one plane, 4 bytes a pixel) and '420v' (NV12, video range:
// a luma plane and a half-size interleaved CbCr plane).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qs::platform {

enum class PixelFormat : std::uint32_t {
  bgra = 0x42475241,        // 'BGRA'
  nv12_video = 0x34323076,  // '420v'
};

class PixelBuffer {
 public:
  // A new zero-filled buffer; null for a zero or odd (NV12) size, or one
  // whose byte count does not fit. Rows are padded to `row_alignment`.
  static std::shared_ptr<PixelBuffer> create(std::uint32_t width, std::uint32_t height, PixelFormat format,
                                             std::size_t row_alignment = 64);

  PixelFormat format() const { return format_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool planar() const { return format_ == PixelFormat::nv12_video; }
  std::size_t plane_count() const { return planar() ? 2 : 1; }
  std::size_t bytes_per_row(std::size_t plane = 0) const { return planes_[plane].stride; }
  std::size_t plane_height(std::size_t plane = 0) const { return planes_[plane].rows; }
  // Bytes of all planes together.
  std::size_t data_size() const { return data_.size(); }

  // Locks the base address for reading (or writing); false when refused.
  bool lock(bool read_only = true);
  void unlock();
  bool locked() const { return locks_.load() > 0; }
  // Valid while locked.
  const std::uint8_t* base_address(std::size_t plane = 0) const;
  std::uint8_t* mutable_base_address(std::size_t plane = 0);

  // Test knob: every later lock is refused.
  void refuse_locks(bool refuse) { refuse_locks_ = refuse; }

 private:
  struct Plane {
    std::size_t offset = 0;
    std::size_t stride = 0;
    std::size_t rows = 0;
  };
  PixelBuffer() = default;

  PixelFormat format_ = PixelFormat::bgra;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  Plane planes_[2];
  std::vector<std::uint8_t> data_;
  std::atomic<int> locks_{0};
  std::atomic<bool> refuse_locks_{false};
};

// The pixel-transfer session: converts `src` into `dst` of the same size
// (any format into 'BGRA'; 'BGRA' into '420v'), BT.709 video range for YCbCr.
// 0 on success, otherwise a negative status (kTransferUnsupported,
// kTransferSize, kTransferLock).
inline constexpr int kTransferUnsupported = -12902;
inline constexpr int kTransferSize = -12903;
inline constexpr int kTransferLock = -12904;
int transfer_pixels(PixelBuffer& src, PixelBuffer& dst);

}  // namespace qs::platform
