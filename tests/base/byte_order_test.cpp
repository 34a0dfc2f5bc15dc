/*
 * Checks the fixed-width integer helpers against byte sequences written out by hand. The put calls
 * append to a vector, the set calls overwrite at an offset, and the get calls read at an offset,
 * so the round trip has to track where each value landed.
 */
#include "base/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qs {
namespace {

using Buffer = std::vector<std::uint8_t>;

TEST(BigEndian, AppendsMostSignificantByteFirst) {
  Buffer out;
  big_endian::put8(out, 0x01);
  big_endian::put16(out, 0x0203);
  big_endian::put24(out, 0x040506);
  big_endian::put32(out, 0x0708090A);
  big_endian::put64(out, 0x0B0C0D0E0F101112);
  Buffer want;
  // The widths add up to 1+2+3+4+8 = 18 = 0x12 bytes, so a swapped, missing or extra byte breaks
  // the count.
  for (std::uint8_t i = 1; i <= 0x12; ++i) want.push_back(i);
  EXPECT_EQ(out, want);
}

TEST(BigEndian, ReadsEachWidthAtAnOffset) {
  const std::array<std::uint8_t, 10> b{0xFF, 0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(big_endian::get16(b, 1), 0x8102);
  EXPECT_EQ(big_endian::get24(b, 1), 0x810203u);
  EXPECT_EQ(big_endian::get32(b, 1), 0x81020304u);
  EXPECT_EQ(big_endian::get48(b, 1), 0x810203040506u);
  EXPECT_EQ(big_endian::get64(b, 1), 0x8102030405060708u);
  // Offset 8 plus two bytes ends exactly at the array's end.
  EXPECT_EQ(big_endian::get16(b, 8), 0x0809);
}

// Every bit pattern that matters for sign and carry: the top bit of each byte
// set, all ones, and a value with only the lowest byte set.
TEST(BigEndian, RoundTripsAllWidths) {
  for (std::uint64_t v : {0x0ull, 0x1ull, 0x80ull, 0x8080808080808080ull, 0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull}) {
    // The leading byte makes every offset uneven to the widths: values start at 1, 1+2=3, 3+3=6
    // and 6+4=10.
    Buffer out{0xAA};
    big_endian::put16(out, static_cast<std::uint16_t>(v));
    big_endian::put24(out, static_cast<std::uint32_t>(v) & 0xFFFFFF);
    big_endian::put32(out, static_cast<std::uint32_t>(v));
    big_endian::put64(out, v);
    EXPECT_EQ(big_endian::get16(out, 1), static_cast<std::uint16_t>(v));
    EXPECT_EQ(big_endian::get24(out, 3), static_cast<std::uint32_t>(v) & 0xFFFFFF);
    EXPECT_EQ(big_endian::get32(out, 6), static_cast<std::uint32_t>(v));
    EXPECT_EQ(big_endian::get64(out, 10), v);
  }
}

TEST(BigEndian, OverwritesInPlaceOnlyItsBytes) {
  // Bytes 1-2 and 3-6 are overwritten; 0 and 7 must keep the filler.
  Buffer b(8, 0xEE);
  big_endian::set16(b, 1, 0xA1B2);
  big_endian::set32(b, 3, 0xC1D2E3F4);
  EXPECT_EQ(b, (Buffer{0xEE, 0xA1, 0xB2, 0xC1, 0xD2, 0xE3, 0xF4, 0xEE}));
}

TEST(LittleEndian, LeastSignificantByteFirst) {
  std::array<std::uint8_t, 7> b{};
  little_endian::set16(b, 0, 0x0102);
  little_endian::set32(b, 2, 0x03040506);
  EXPECT_EQ(b, (std::array<std::uint8_t, 7>{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x00}));
  EXPECT_EQ(little_endian::get32(b, 2), 0x03040506u);
  // Starting one byte later reads 05 04 03 00, so the untouched zero becomes the top byte.
  EXPECT_EQ(little_endian::get32(b, 3), 0x00030405u);
}

}  // namespace
}  // namespace qs
