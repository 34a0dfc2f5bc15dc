// Decoded pictures as the window draws them: '420v' pixel buffers become
// 'BGRA' (BT.709 video range to full-range RGB, alpha opaque) through
// libswscale. The conversion context is made for a picture size and kept
// while pictures keep it; a picture of another size makes a new one. Any
// thread; one conversion at a time. (FFmpeg's headers stay in the source.)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/pixel_buffer.h"

namespace qs::platform::linux_impl {

class BgraConverter {
 public:
  BgraConverter();
  ~BgraConverter();
  BgraConverter(const BgraConverter&) = delete;
  BgraConverter& operator=(const BgraConverter&) = delete;

  // `picture` itself when it is 'BGRA' already; else a new 'BGRA' buffer
  // of its size; null when it cannot be read or converted.
  std::shared_ptr<PixelBuffer> convert(const std::shared_ptr<PixelBuffer>& picture);

  // How many conversion contexts were made so far (for tests).
  std::uint64_t contexts_made() const;

 private:
  struct Context;
  mutable std::mutex mutex_;
  std::unique_ptr<Context> context_;
  std::uint64_t made_ = 0;
};

}  // namespace qs::platform::linux_impl
