// Image files converted for the clipboard: every format read back as the
// same picture, the size limits answered from the header before decoding,
// an oversized PNG refused, and files that are not images (or not regular
// files) refused without blocking. The images are made here.
#include "protocol/image_file.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "base/byte_order.h"
#include "tests/support/temp_folder.h"

namespace qs::protocol::exchange {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes run R, G, B, A with alpha fixed at 0xFF, so the picture is opaque. The size is computed in
// std::size_t: 8192 x 2048 needs 67,108,864 bytes.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage image{w, h, Bytes(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = 0xFF;
  }
  return image;
}

// Four opaque colours in a 2 x 2 picture.
RgbaImage quad() {
  // Rows run top to bottom: red and green, then blue and white. The tests below rely on the order:
  // white is pixel 3, so its alpha is byte 15, and it becomes palette index 3 in gif_of.
  return {2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}};
}

Bytes png_of(const RgbaImage& image) { return *encode_clipboard_png(image); }

// Only a PNG's signature and header: the size, no pixels.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::uint8_t ihdr[13] = {};
  big_endian::set32(ihdr, 0, w);
  big_endian::set32(ihdr, 4, h);
  ihdr[8] = 8;
  ihdr[9] = 6;
  EXPECT_TRUE(write_png_chunk_capped(out, "IHDR", ihdr));
  return out;
}

// An uncompressed little-endian TIFF of 8-bit RGBA (unassociated alpha)
// in one strip: header, one directory, the four bits-per-sample values,
// then the pixels. Without pixels the strip points past the file's end:
// only the directory is there to read.
Bytes tiff_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>* pixels) {
  struct Entry {
    std::uint16_t tag, type;  // type 3 SHORT, 4 LONG
    std::uint32_t value;
  };
  constexpr std::uint32_t kDirectory = 8, kEntries = 11;
  // The directory is a 2-byte count, eleven 12-byte entries and a 4-byte link, so kBits is 8 + 2 +
  // 132 + 4 = 146 and the strip starts 8 bytes later at 154. kEntries must match the list below or
  // these offsets go wrong.
  constexpr std::uint32_t kBits = kDirectory + 2 + kEntries * 12 + 4, kStrip = kBits + 8;
  const std::vector<Entry> entries{
      {256, 4, w},     {257, 4, h},      {258, 3, kBits}, {259, 3, 1}, {262, 3, 2},
      {273, 4, kStrip}, {277, 3, 4},     {278, 4, h},     {279, 4, w * h * 4}, {284, 3, 1},
      {338, 3, 2},
  };
  // Starts zero-filled, so the link to a next directory, at bytes 142 to 145, stays 0 and ends the
  // chain.
  Bytes out(kStrip);
  out[0] = out[1] = 'I';
  little_endian::set16(out, 2, 42);
  little_endian::set32(out, 4, kDirectory);
  little_endian::set16(out, kDirectory, static_cast<std::uint16_t>(entries.size()));
  std::size_t at = kDirectory + 2;
  for (const Entry& e : entries) {
    little_endian::set16(out, at, e.tag);
    little_endian::set16(out, at + 2, e.type);
    // Four bits-per-sample values stand apart; every other entry holds one.
    little_endian::set32(out, at + 4, e.tag == 258 ? 4 : 1);
    // A single SHORT sits in the first two bytes of the 4-byte value field. Tag 258 is also a
    // SHORT, but its four values need 8 bytes, so the field carries a 32-bit offset instead.
    if (e.type == 3 && e.tag != 258) {
      little_endian::set16(out, at + 8, static_cast<std::uint16_t>(e.value));
    } else {
      little_endian::set32(out, at + 8, e.value);
    }
    at += 12;
  }
  for (std::uint32_t i = 0; i < 4; ++i) little_endian::set16(out, kBits + 2 * i, 8);
  if (pixels) out.insert(out.end(), pixels->begin(), pixels->end());
  return out;
}

Bytes jpeg_of(const RgbaImage& image, int quality = 100) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  // One-to-one sampling keeps the colour channels at full resolution. It has to come after
  // jpeg_set_defaults, which sets these factors itself, and before compression starts.
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(image.pixels.data()) + std::size_t{c.next_scanline} * image.width * 4;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Copied after jpeg_finish_compress, which flushes the last data and settles out and size. The
  // library allocated the buffer with malloc, hence the plain free.
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

// Output callback for giflib: UserData is the Bytes passed to EGifOpen. It must return n, since
// giflib takes a smaller count as a failed write.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// A GIF of the picture's distinct colours (at most 256), optionally
// interlaced, with palette index `transparent` see-through.
Bytes gif_of(const RgbaImage& image, bool interlaced = false, int transparent = -1) {
  std::vector<GifColorType> colours;
  std::vector<GifPixelType> indices;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const GifColorType c{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
    auto it = std::find_if(colours.begin(), colours.end(),
                           [&](const GifColorType& o) { return o.Red == c.Red && o.Green == c.Green && o.Blue == c.Blue; });
    // A new colour goes at the end, so indices follow first appearance: quad gives red 0, green 1,
    // blue 2, white 3.
    if (it == colours.end()) it = colours.insert(colours.end(), c);
    indices.push_back(static_cast<GifPixelType>(it - colours.begin()));
  }
  while (colours.size() < 4) colours.push_back({0, 0, 0});
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  // giflib takes colour maps of a power-of-two size. Up to four colours use 4 entries; more use
  // 256, with the unused ones left zero.
  ColorMapObject* map = GifMakeMapObject(colours.size() <= 4 ? 4 : 256, nullptr);
  std::copy(colours.begin(), colours.end(), map->Colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, image.width, image.height, 8, 0, map);
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    // The control block applies to the image that follows it, so it must be written before the
    // image descriptor.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  }
  EGifPutImageDesc(gif, 0, 0, image.width, image.height, interlaced, nullptr);
  // Interlaced rows are stored in four passes. For 11 rows: 0 and 8; 4; 2, 6 and 10; then 1, 3, 5,
  // 7 and 9. The encoder takes lines in file order and does not reorder them.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int p = 0; p < (interlaced ? 4 : 1); ++p)
    for (std::uint32_t y = interlaced ? kStart[p] : 0; y < image.height; y += interlaced ? kStep[p] : 1)
      EGifPutLine(gif, indices.data() + std::size_t{y} * image.width, image.width);
  // Closing writes the trailer, so out is complete from here on. The map is freed separately
  // because giflib made its own copy.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// Lossless at the quickest setting: for large noise.
Bytes webp_quick_of(const RgbaImage& image) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.method = 0;
  config.quality = 0;
  WebPPicture picture;
  WebPPictureInit(&picture);
  // Set before the import, so that the pixels are kept as ARGB, which lossless encoding works on,
  // and not converted to YUV.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(image.width * 4));
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  EXPECT_TRUE(WebPEncode(&config, &picture));
  Bytes bytes(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&picture);
  return bytes;
}

Bytes webp_of(const RgbaImage& image) {
  std::uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(image.pixels.data(), image.width, image.height, image.width * 4, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Writes bytes to a file, runs the converter on its path and decodes the PNG it returns, so the
// tests compare pictures rather than PNG bytes.
class ImageFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_.path(name);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  struct Answer {
    std::optional<RgbaImage> png;  // read back
    // The PNG's length on success; with no PNG, the reason for the refusal, where 0 means none was
    // given.
    std::size_t out_len = 0;
  };
  static Answer convert(const std::string& path) {
    Answer a;
    std::uint8_t* bytes = image_file_png(path.c_str(), &a.out_len);
    if (!bytes) return a;
    // The caller owns the returned buffer and releases it with std::free.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(bytes, &std::free);
    auto image = decode_clipboard_png(std::span(bytes, a.out_len));
    EXPECT_TRUE(image) << path;
    if (image) a.png = std::move(*image);
    return a;
  }
  TempFolder dir_;
};

TEST_F(ImageFile, EveryFormatComesBackAsTheSamePicture) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const RgbaImage picture = quad();
  RgbaImage holed = picture;
  holed.pixels[3 * 4 + 3] = 0;  // white is see-through in the GIF below
  for (auto& [c, expected] : std::vector<std::pair<Case, RgbaImage>>{
           {{"png", png_of(picture)}, picture},
           {{"gif", gif_of(picture)}, picture},
           {{"gif-interlaced", gif_of(solid(3, 11, 1, 2, 3), true)}, solid(3, 11, 1, 2, 3)},
           {{"webp", webp_of(picture)}, picture},
           {{"tiff", tiff_of(picture.width, picture.height, &picture.pixels)}, picture},
       }) {
    // These file names carry no extension, so the format has to be found from the contents.
    const Answer a = convert(write(c.name, c.bytes));
    ASSERT_TRUE(a.png) << c.name;
    EXPECT_EQ(*a.png, expected) << c.name;
  }
  // The GIF's transparent index leaves its pixels clear.
  const Answer clear = convert(write("gif-clear", gif_of(picture, false, 3)));
  ASSERT_TRUE(clear.png);
  EXPECT_EQ(clear.png->pixels[3 * 4 + 3], 0);
  EXPECT_EQ(clear.png->pixels[3], 0xFF);
  // JPEG is lossy: the size and the colours near enough.
  const Answer jpeg = convert(write("jpeg", jpeg_of(solid(16, 8, 200, 40, 90))));
  ASSERT_TRUE(jpeg.png);
  EXPECT_EQ(jpeg.png->width, 16u);
  EXPECT_EQ(jpeg.png->height, 8u);
  EXPECT_NEAR(jpeg.png->pixels[0], 200, 3);
  EXPECT_NEAR(jpeg.png->pixels[1], 40, 3);
  EXPECT_EQ(jpeg.png->pixels[3], 0xFF);
}

// Pins the accepted edge: 8192 x 2048 is 16,777,216 pixels. The next test refuses one more column
// (8193 x 1) and one more row (8192 x 2049).
TEST_F(ImageFile, TheLargestPictureIsConverted) {
  const Answer a = convert(write("largest.png", png_of(solid(8192, 2048, 10, 20, 30))));
  ASSERT_TRUE(a.png);
  EXPECT_EQ(a.png->width, 8192u);
  EXPECT_EQ(a.png->height, 2048u);
}

TEST_F(ImageFile, TooManyPixelsIsAnsweredFromTheHeader) {
  // The PNGs and TIFFs hold no pixels at all: the answer comes from the
  // header alone.
  struct Case {
    std::string name;
    Bytes bytes;
  };
  Bytes gif_screen = gif_of(quad());
  // Bytes 6 to 9 hold the screen size, little-endian: 0x01, 0x20 is 0x2001 = 8193. The image
  // inside stays 2 x 2, so the refusal has to come from the screen size.
  gif_screen[6] = 0x01;  // logical screen 8193 x 1
  gif_screen[7] = 0x20;
  gif_screen[8] = 1;
  gif_screen[9] = 0;
  // 8193 x 1 is few pixels but too wide; 8192 x 2049 has an accepted width but 16,785,408 pixels.
  // A zero side gets the same answer.
  for (const Case& c : std::vector<Case>{
           {"8193x1.png", png_header_only(8193, 1)},
           {"8192x2049.png", png_header_only(8192, 2049)},
           {"0x5.png", png_header_only(0, 5)},
           {"8193x1.tiff", tiff_of(8193, 1, nullptr)},
           {"8192x2049.tiff", tiff_of(8192, 2049, nullptr)},
           {"8193x1.gif", gif_screen},
           {"8193x1.jpg", jpeg_of(solid(8193, 1, 0, 0, 0), 50)},
           {"8193x1.webp", webp_of(solid(8193, 1, 0, 0, 0))},
       }) {
    const Answer a = convert(write(c.name, c.bytes));
    EXPECT_FALSE(a.png) << c.name;
    EXPECT_EQ(a.out_len, kImageFileTooManyPixels) << c.name;
  }
}

TEST_F(ImageFile, APngOverSixtyFourMebibytesIsRefused) {
  // Noise does not compress: 8192 x 2048 of it makes a PNG past the limit.
  RgbaImage noise{8192, 2048, Bytes(std::size_t{8192} * 2048 * 4)};
  // A fixed seed gives the same noise in each run. The size is the largest accepted one, so the
  // refusal comes from the encoded length: the raw pixels alone are 64 MiB.
  std::mt19937 random(7);
  for (auto& byte : noise.pixels) byte = static_cast<std::uint8_t>(random());
  const Answer a = convert(write("noise.webp", webp_quick_of(noise)));
  EXPECT_FALSE(a.png);
  EXPECT_EQ(a.out_len, kImageFileTooLarge);
}

TEST_F(ImageFile, WhatIsNotARegularImageFileIsRefusedWithoutAReason) {
  const std::string fifo = dir_.path("fifo.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it must not wait for a writer
  Bytes truncated = png_of(quad());
  // Removes the 12-byte IEND chunk and the last 8 bytes of the chunk before it.
  truncated.resize(truncated.size() - 20);
  for (const std::string& path : {write("text.png", Bytes{'h', 'e', 'l', 'l', 'o'}), write("empty.gif", {}),
                                  write("cut.png", truncated), write("cut.gif", Bytes{'G', 'I', 'F', '8', '9', 'a'}),
                                  write("no-pixels.tiff", tiff_of(2, 2, nullptr)),
                                  fifo, dir_.root(), dir_.path("missing.png")}) {
    const Answer a = convert(path);
    EXPECT_FALSE(a.png) << path;
    EXPECT_EQ(a.out_len, 0u) << path;
  }
  // A null path gives null, and a null length pointer is tolerated with it.
  EXPECT_EQ(image_file_png(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace qs::protocol::exchange
