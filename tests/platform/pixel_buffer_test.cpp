/*
 * Checks how pixel buffers are laid out and which sizes are refused, then sends one flat colour
 * from BGRA to NV12 and back and provokes two error codes of the transfer.
 */
#include "platform/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qs::platform {
namespace {

TEST(PixelBuffer, Layout) {
  auto b = PixelBuffer::create(3, 2, PixelFormat::bgra);
  ASSERT_TRUE(b);
  // Three pixels need 12 bytes but the row takes 64, so code must step by bytes_per_row() and not
  // by 4 * width.
  EXPECT_EQ(b->bytes_per_row(), 64u);
  EXPECT_EQ(b->data_size(), 128u);
  auto nv = PixelBuffer::create(4, 2, PixelFormat::nv12_video);
  ASSERT_TRUE(nv);
  EXPECT_TRUE(nv->planar());
  EXPECT_EQ(nv->plane_height(1), 1u);
  // NV12 shares one chroma sample between two columns, so an odd width is refused.
  EXPECT_FALSE(PixelBuffer::create(3, 2, PixelFormat::nv12_video));
  EXPECT_FALSE(PixelBuffer::create(0, 2, PixelFormat::bgra));
  EXPECT_FALSE(PixelBuffer::create(0xFFFFFFFF, 0xFFFFFFFF, PixelFormat::bgra));
}

TEST(PixelBuffer, TransferRoundTrip) {
  auto src = PixelBuffer::create(4, 2, PixelFormat::bgra);
  src->lock(false);
  for (std::uint32_t y = 0; y < 2; ++y) {
    std::uint8_t* row = src->mutable_base_address() + y * src->bytes_per_row();
    for (std::uint32_t x = 0; x < 4; ++x) {
      row[4 * x] = 40;
      row[4 * x + 1] = 120;
      row[4 * x + 2] = 200;
      row[4 * x + 3] = 255;
    }
  }
  src->unlock();
  auto nv = PixelBuffer::create(4, 2, PixelFormat::nv12_video);
  ASSERT_EQ(transfer_pixels(*src, *nv), 0);
  auto back = PixelBuffer::create(4, 2, PixelFormat::bgra);
  ASSERT_EQ(transfer_pixels(*nv, *back), 0);
  back->lock();
  const std::uint8_t* p = back->base_address();
  // Both conversions round, hence the tolerance of 3.
  EXPECT_NEAR(p[0], 40, 3);
  EXPECT_NEAR(p[1], 120, 3);
  EXPECT_NEAR(p[2], 200, 3);
  back->unlock();
  auto small = PixelBuffer::create(2, 2, PixelFormat::bgra);
  EXPECT_EQ(transfer_pixels(*src, *small), kTransferSize);
  // Comes last because src cannot be locked for other checks afterwards.
  src->refuse_locks(true);
  EXPECT_EQ(transfer_pixels(*src, *nv), kTransferLock);
}

}  // namespace
}  // namespace qs::platform
