/*
 * Checks the GF(2^8) exp and log tables and the product built on them, first against known values
 * and then against bitwise multiplication for each nonzero pair.
 */
#include <gtest/gtest.h>

#include "transport/gf256.h"

namespace qs {
namespace {

TEST(Gf256, TablesAndProduct) {
  const auto& t = fec::tables();
  const std::uint8_t first[] = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58, 116, 232};
  for (std::size_t i = 0; i < sizeof first; ++i) EXPECT_EQ(fec::exp(t, i), first[i]) << i;
  EXPECT_EQ(fec::exp(t, 254), 142);
  EXPECT_EQ(fec::exp(t, 255), 1);
  EXPECT_EQ(fec::exp(t, 256), 2);
  // The table runs on past 255, so the sum of two logs, at most 508, can index it without a
  // reduction.
  EXPECT_EQ(fec::exp(t, 510), 1);
  EXPECT_EQ(fec::exp(t, 511), 2);
  // Zero has no logarithm; its entry is 0, the same as for 1.
  EXPECT_EQ(fec::log(t, 0), 0);
  EXPECT_EQ(fec::log(t, 2), 1);
  EXPECT_EQ(fec::log(t, 3), 25);
  EXPECT_EQ(fec::log(t, 29), 8);
  EXPECT_EQ(fec::log(t, 255), 175);
  // 2 * 128 is 0x100, reduced by 0x11D to 0x1D, which is 29.
  EXPECT_EQ(fec::multiply(2, 128), 29);
  // The table product equals carry-less multiplication reduced by 0x11D.
  for (unsigned a = 1; a < 256; ++a) {
    for (unsigned b = 1; b < 256; ++b) {
      unsigned p = 0, x = a, y = b;
      while (y) {
        if (y & 1) p ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
        y >>= 1;
      }
      ASSERT_EQ(fec::multiply(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)), p) << a << "*" << b;
    }
  }
  EXPECT_EQ(&fec::tables(), &t);
}

}  // namespace
}  // namespace qs
