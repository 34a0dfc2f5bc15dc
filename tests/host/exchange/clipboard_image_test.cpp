/*
 * Checks the conversion between clipboard pixels and image files, and the buffer that collects an
 * uploaded image piece by piece. Helpers build PNG and TIFF bytes in memory, partly with libpng
 * and libtiff themselves, so the decoder is not judged only by what the project's own encoder
 * writes. The tests pass those bytes to one decode function that takes both formats, then compare
 * pixels or the text of the error. Size limits are tried on both sides of the boundary. The tests
 * share no state; only the upload depends on the order of calls.
 */
#include "host/exchange/clipboard_image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <zlib.h>

#include "base/byte_order.h"
#include "tests/support/case_name.h"

namespace qs::host::exchange {
namespace {

// The value depends on the byte's position and wraps at 256 (byte 40 gives 280 + 3 = 283, stored
// as 27), so swapped channels or rows would show up in a comparison. Alpha varies too.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
  return img;
}

// A PNG written by libpng itself (an independent encoder) of any colour type.
std::vector<std::uint8_t> libpng_encode(std::uint32_t w, std::uint32_t h, int color, int depth,
                                        const std::vector<std::uint8_t>& rows_bytes) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over its output in pieces; the callback finds the vector through the io pointer
  // and appends each piece, so nothing touches the disk.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The row length comes from the buffer, not from colour type and depth, so `h` must not be zero
  // and `rows_bytes` must hold exactly `h` full rows.
  const std::size_t row = rows_bytes.size() / h;
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(rows_bytes.data() + y * row));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Only the header of a PNG of the given size, with a valid CRC: enough for
// the size check, which must refuse before any pixel data is needed.
std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h) {
  RgbaImage one = gradient(1, 1);
  auto png = *encode_clipboard_png(one);
  // Width sits at byte 16, after the 8-byte signature and the chunk's 4-byte length and 4-byte
  // type; height follows at 20.
  big_endian::set32(png, 16, w);
  big_endian::set32(png, 20, h);
  // A PNG chunk's CRC covers type and data but not the length: 4 + 13 = 17 bytes from offset 12,
  // which puts the CRC itself at 29. Without the update the file would fail as corrupt, whatever
  // its size.
  const uLong crc = crc32(0, png.data() + 12, 17);
  big_endian::set32(png, 29, static_cast<std::uint32_t>(crc));
  return png;
}

TEST(ClipboardImage, EncodedPngCarriesTheIhdrAndRoundTrips) {
  RgbaImage img = gradient(2, 2);
  auto png = encode_clipboard_png(img);
  ASSERT_TRUE(png) << png.error().to_string();
  // signature, then IHDR: length 13, "IHDR", 2, 2, 8, 6, 0, 0, 0.
  const std::vector<std::uint8_t> head(png->begin() + 8, png->begin() + 8 + 21);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 2, 0, 0, 0, 2, 8, 6, 0, 0, 0}));
  auto back = decode_clipboard_png(*png);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, img);
}

TEST(ClipboardImage, LargerPictureRoundTripsThroughSeveralIdatChunks) {
  RgbaImage img = gradient(640, 480);
  auto png = encode_clipboard_png(img);
  ASSERT_TRUE(png);
  auto back = decode_clipboard_png(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, img);
}

TEST(ClipboardImage, EncoderRefusesABufferOfTheWrongLength) {
  // A 2 × 2 picture needs 16 bytes, so this buffer is one short.
  RgbaImage img{2, 2, std::vector<std::uint8_t>(15)};
  EXPECT_EQ(encode_clipboard_png(img).error().text(), "Invalid clipboard image");
  // The buffer still has the wrong length, yet the error is about the size of the picture: the
  // dimensions are checked before the length.
  img.width = 8193;
  img.height = 1;
  EXPECT_EQ(encode_clipboard_png(img).error().text(), kImageTooManyPixelsText);
}

TEST(ClipboardImage, SixteenBitGreyBecomesOpaqueRgba) {
  std::vector<std::uint8_t> rows{0x12, 0x34, 0xAB, 0xCD};  // 2×1, 16-bit grey
  auto png = libpng_encode(2, 1, PNG_COLOR_TYPE_GRAY, 16, rows);
  auto img = decode_clipboard_png(png);
  ASSERT_TRUE(img) << img.error().to_string();
  // Each 16-bit sample comes out as its high byte, repeated for red, green and blue, with alpha
  // filled in as 255.
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255}));
}

TEST(ClipboardImage, GreyWithAlphaKeepsItsAlpha) {
  auto png = libpng_encode(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0x80, 0x40});
  auto img = decode_clipboard_png(png);
  ASSERT_TRUE(img);
  // The grey value is not multiplied by the alpha.
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0x40}));
}

// `accepted` means that the size check lets the picture through, not that it decodes.
struct SizeCase {
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  bool accepted;
};

class PngSides : public testing::TestWithParam<SizeCase> {};

TEST_P(PngSides, AreCheckedFromTheHeader) {
  const auto& c = GetParam();
  // The pixel data still belongs to a 1 × 1 picture, so every case fails. What differs is the
  // reason: a permitted size must fail with some other text.
  auto r = decode_clipboard_png(png_header_only(c.width, c.height));
  ASSERT_FALSE(r);  // the header alone never decodes
  if (c.accepted)
    EXPECT_NE(r.error().text(), kImageTooManyPixelsText);
  else
    EXPECT_EQ(r.error().text(), kImageTooManyPixelsText);
}

// Two limits are at work. 8193 × 1 has few pixels but too long a side, while 4097 × 4096 has
// permitted sides but 16781312 pixels, above the 16777216 that 8192 × 2048 and 4096 × 4096 both
// reach exactly.
INSTANTIATE_TEST_SUITE_P(Limits, PngSides,
                         testing::Values(SizeCase{"w8192_h2048", 8192, 2048, true},
                                         SizeCase{"w8193_h1", 8193, 1, false},
                                         SizeCase{"w4097_h4096", 4097, 4096, false},
                                         SizeCase{"w4096_h4096", 4096, 4096, true},
                                         SizeCase{"w1_h8193", 1, 8193, false}),
                         [](const auto& i) { return test::case_name(i.index, i.param.name); });

TEST(ClipboardImage, LargestAllowedPictureDecodes) {
  // One repeated value keeps the encoded file small although the pixels take 64 MiB.
  RgbaImage img{8192, 2048, std::vector<std::uint8_t>(std::size_t{8192} * 2048 * 4, 0x5A)};
  auto png = encode_clipboard_png(img);
  ASSERT_TRUE(png);
  auto back = decode_clipboard_png(*png);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->width, 8192u);
  EXPECT_EQ(back->height, 2048u);
}

TEST(ClipboardImage, InputSizeAndFormatAreChecked) {
  // Empty input gets the same text as input that is too large.
  EXPECT_EQ(decode_clipboard_png({}).error().text(), kImageTooLargeText);
  const std::vector<std::uint8_t> junk{'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_FALSE(decode_clipboard_png(junk));
  auto png = *encode_clipboard_png(gradient(3, 3));
  // Cuts off the 12-byte IEND chunk and 8 bytes of what stands before it.
  png.resize(png.size() - 20);
  EXPECT_FALSE(decode_clipboard_png(png));
}

TEST(ClipboardImage, ChunkWriterStopsAtSixtyFourMegabytes) {
  // A chunk adds 12 bytes of length, type and CRC to its data, here 15 in total. With 10 bytes
  // left it is refused; with 15 left, below, it fills the limit exactly.
  std::vector<std::uint8_t> out(kMaxEncodedImage - 10);
  const std::vector<std::uint8_t> data(3);
  EXPECT_EQ(write_png_chunk_capped(out, "tEXt", data).error().text(), kImageTooLargeText);
  std::vector<std::uint8_t> fits(kMaxEncodedImage - 15);
  EXPECT_TRUE(write_png_chunk_capped(fits, "tEXt", data));
  EXPECT_EQ(fits.size(), kMaxEncodedImage);
}

// TIFF files written by libtiff into a temporary file, read back as bytes.
std::vector<std::uint8_t> libtiff_encode(std::uint32_t w, std::uint32_t h, std::uint16_t samples, std::uint16_t extra,
                                         const std::vector<std::uint8_t>& pixels) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/qs-tiff-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  TIFF* t = TIFFOpen(path, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Puts all rows into a single strip.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  // `extra` says what the fourth sample means and is ignored for plain RGB.
  if (samples == 4) {
    std::uint16_t e = extra;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &e);
  }
  const std::size_t row = std::size_t{w} * samples;
  for (std::uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, const_cast<std::uint8_t*>(pixels.data() + y * row), y, 0);
  // Closing writes out the TIFF directory, so the file can be read back only after this.
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  return bytes;
}

TEST(ClipboardImage, TiffWithUnassociatedAlphaKeepsItsColours) {
  // The second pixel is fully transparent but keeps 10, 20, 30. Multiplying by alpha would have
  // turned it black and halved the first.
  const std::vector<std::uint8_t> px{200, 100, 50, 128, 10, 20, 30, 0};
  auto tiff = libtiff_encode(2, 1, 4, EXTRASAMPLE_UNASSALPHA, px);
  auto img = decode_clipboard_png(tiff);
  ASSERT_TRUE(img) << img.error().to_string();
  EXPECT_EQ(img->pixels, px);
}

TEST(ClipboardImage, TiffRgbBecomesOpaqueRgba) {
  const std::vector<std::uint8_t> px{1, 2, 3, 4, 5, 6};
  auto tiff = libtiff_encode(1, 2, 3, 0, px);
  auto img = decode_clipboard_png(tiff);
  ASSERT_TRUE(img) << img.error().to_string();
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(ClipboardImage, OversizedTiffIsRefusedFromItsHeader) {
  auto tiff = libtiff_encode(1, 1, 3, 0, {1, 2, 3});
  // 9000 pixels are far below the total limit, so it is the side above 8192 that is refused. The
  // small file from the same helper decodes, which rules out a fault in how the files are written.
  std::vector<std::uint8_t> big = libtiff_encode(9000, 1, 3, 0, std::vector<std::uint8_t>(27000, 7));
  EXPECT_EQ(decode_clipboard_png(big).error().text(), kImageTooManyPixelsText);
  EXPECT_TRUE(decode_clipboard_png(tiff));
}

TEST(ImageUpload, DeclaredSizeIsBounded) {
  // Zero is refused with the same text as one byte more than 8388608.
  EXPECT_EQ(ImageUpload::create(0).error().text(), "Clipboard image exceeds 8 MB");
  EXPECT_EQ(ImageUpload::create(8388609).error().text(), "Clipboard image exceeds 8 MB");
  EXPECT_TRUE(ImageUpload::create(8388608));
}

TEST(ImageUpload, ChunksMustFollowEachOther) {
  auto u = *ImageUpload::create(10);
  const std::vector<std::uint8_t> four(4, 1), six(6, 2), big(12289, 3);
  // Nothing has been received yet, so the only valid offset is 0.
  EXPECT_EQ(u.append(3, four).error().text(), "Invalid image chunk");
  ASSERT_TRUE(u.append(0, four));
  // 4 + 7 would pass the declared 10 bytes. A refused chunk leaves the position at 4, as the later
  // append of six shows.
  EXPECT_EQ(u.append(4, std::vector<std::uint8_t>(7)).error().text(), "Invalid image chunk");
  EXPECT_EQ(u.append(4, big).error().text(), "Invalid image chunk");
  // An empty chunk at the right offset is accepted and moves nothing.
  EXPECT_TRUE(u.append(4, {}));
  ASSERT_TRUE(u.append(4, six));
  EXPECT_EQ(u.received().size(), 10u);
}

}  // namespace
}  // namespace qs::host::exchange
