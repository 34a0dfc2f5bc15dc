/*
 * Checks the shared byte string with its slicing, big-endian reads and escaped form, and the
 * rounding of lengths to multiples of four.
 */
#include "transport/sctp/bytes.h"

#include <gtest/gtest.h>

namespace qs::sctp {
namespace {

TEST(Bytes, SlicesShareStorageAndOutliveTheOriginal) {
  Bytes slice;
  {
    Bytes whole = Bytes::copy_from(std::string_view("hello world"));
    slice = whole.slice(6, 5);
    // Equal addresses prove that the slice is a view, not a copy; it must then keep the storage
    // alive once whole is gone.
    EXPECT_EQ(slice.data(), whole.data() + 6);
  }
  EXPECT_EQ(slice, Bytes::copy_from(std::string_view("world")));
}

TEST(Bytes, SlicesAreClampedToTheString) {
  Bytes b = Bytes::copy_from(std::string_view("abc"));
  EXPECT_EQ(b.slice(1, 100).size(), 2u);
  // A start at or past the end gives an empty slice, not an error.
  EXPECT_TRUE(b.slice(3, 1).empty());
  EXPECT_TRUE(b.slice(50, 1).empty());
  EXPECT_TRUE(b.slice_from(7).empty());
}

TEST(Bytes, FrozenBufferKeepsItsBytesWithoutCopy) {
  std::vector<uint8_t> buf;
  put16(buf, 0x0102);
  put32(buf, 0x03040506);
  const uint8_t* before = buf.data();
  Bytes b = Bytes::from_vector(std::move(buf));
  // Moving the vector in keeps its allocation, so the address is unchanged.
  EXPECT_EQ(b.data(), before);
  EXPECT_EQ(b.be16(0), 0x0102);
  EXPECT_EQ(b.be32(2), 0x03040506u);
}

TEST(Bytes, EscapedForm) {
  const uint8_t raw[] = {'a', '\n', 0, 0x7f, '"', 0xAB};
  EXPECT_EQ(escaped(Bytes::copy_from(raw, sizeof raw)), "b\"a\\n\\0\\x7f\\\"\\xab\"");
}

TEST(Bytes, Padding) {
  EXPECT_EQ(padding_of(0), 0u);
  EXPECT_EQ(padding_of(5), 3u);
  EXPECT_EQ(padded(6), 8u);
  EXPECT_EQ(padded(8), 8u);
}

}  // namespace
}  // namespace qs::sctp
