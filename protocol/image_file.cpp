/*
 * Turns a picture file into PNG bytes for the caller. The path is read into memory, the leading
 * bytes choose a decoder, the decoder yields RGBA rows of four bytes per pixel without padding,
 * and the result is encoded as PNG. The JPEG, GIF and WebP decoders check the sides from the
 * header before they allocate pixels. Decoders report one of two faults, unreadable or too many
 * pixels, and image_file_png passes the second on through its length argument.
 */
#include "protocol/image_file.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// libjpeg's header needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "base/byte_order.h"

namespace qs::protocol::exchange {
namespace {

using Image = Result<RgbaImage, ImageFault>;

Unexpected<ImageFault> unreadable() { return Unexpected(ImageFault::unreadable); }
Unexpected<ImageFault> too_many_pixels() { return Unexpected(ImageFault::too_many_pixels); }

// Callers pass 32-bit sides, so the product fits in 64 bits. A zero side is refused too, and
// callers report it as too many pixels.
bool image_sides_allowed(std::uint64_t width, std::uint64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

// The length is tested first, so short input is simply no match.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// ---- PNG and TIFF: the clipboard's own bounded decoder ----

Image decode_png_or_tiff(std::span<const std::uint8_t> bytes) {
  // A PNG's size stands in its first chunk: a picture too large is known
  // from there, whatever follows.
  if (starts_with(bytes, "IHDR", 12) && bytes.size() >= 24 &&
      !image_sides_allowed(big_endian::get32(bytes, 16), big_endian::get32(bytes, 20)))
    return too_many_pixels();
  // TIFFs come here, as do PNGs with allowed sides or cut off before byte 24, where the height
  // ends.
  auto image = decode_clipboard_png(bytes);
  if (image) return std::move(*image);
  // The decoder's fault is told apart by its text alone, so that text and this constant must stay
  // the same.
  if (image.error().text() == kImageTooManyPixelsText) return too_many_pixels();
  return unreadable();
}

// ---- JPEG (libjpeg-turbo) ----

struct JpegFailure {
  // Must stay the first member: jpeg_fail casts libjpeg's pointer to `mgr` back to the whole
  // JpegFailure.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit never returns; the jump lands at the setjmp in jpeg_read, which
// then returns false.
void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

// A progressive file of endless scans costs time without end: a picture
// has no business with more than this many.
constexpr int kMaxJpegScans = 256;
// libjpeg calls this as progress is made, so scan 257 ends the decoding through the same jump as
// an error.
void jpeg_count_scans(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->is_decompressor && d->input_scan_number > kMaxJpegScans) jpeg_fail(c);
}

struct JpegGuard {
  jpeg_decompress_struct* d;
  ~JpegGuard() { jpeg_destroy_decompress(d); }
};

// Header into `width` and `height`; then, with `pixels` sized for them,
// the picture as RGBA. No C++ object is made between the setjmp and the
// library calls that may jump.
bool jpeg_read(std::span<const std::uint8_t> bytes, std::uint32_t* width, std::uint32_t* height,
               std::vector<std::uint8_t>* pixels) {
  jpeg_decompress_struct d{};
  JpegFailure failure{};
  jpeg_progress_mgr progress{};
  // The error manager must be in place before the decompressor is created, since creation itself
  // can report errors.
  d.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpeg_fail;
  failure.mgr.emit_message = jpeg_quiet;
  progress.progress_monitor = jpeg_count_scans;
  jpeg_create_decompress(&d);
  // Made before the setjmp, so the decompressor is destroyed on the normal returns and on the one
  // after a jump.
  JpegGuard guard{&d};
  if (setjmp(failure.jump)) return false;
  // Set only after jpeg_create_decompress, which zeroes the struct apart from a few fields such as
  // `err`.
  d.progress = &progress;
  jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d, TRUE);
  *width = d.image_width;
  *height = d.image_height;
  if (!pixels) return true;
  d.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  // The loop below writes rows of width * 4 bytes unchecked, so the output must have exactly the
  // shape `pixels` was sized for.
  if (d.output_width != *width || d.output_height != *height || d.output_components != 4) return false;
  const std::size_t row = static_cast<std::size_t>(*width) * 4;
  // jpeg_read_scanlines advances output_scanline. At width 100 a row is 400 bytes, and scanline 3
  // starts at byte 1200.
  while (d.output_scanline < d.output_height) {
    JSAMPROW line = pixels->data() + d.output_scanline * row;
    jpeg_read_scanlines(&d, &line, 1);
  }
  jpeg_finish_decompress(&d);
  return true;
}

// Reads the file twice: once for the sides, then, when they are allowed, for the pixels. The
// buffer is allocated here, outside jpeg_read, so a jump never skips its destructor.
Image decode_jpeg(std::span<const std::uint8_t> bytes) {
  std::uint32_t width = 0, height = 0;
  if (!jpeg_read(bytes, &width, &height, nullptr)) return unreadable();
  if (!image_sides_allowed(width, height)) return too_many_pixels();
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (!jpeg_read(bytes, &width, &height, &image.pixels)) return unreadable();
  return image;
}

// ---- GIF (giflib): the first frame on its logical screen ----

struct GifInput {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// At the end of the data it returns fewer bytes than asked for, which giflib takes as a read
// failure. `at` never passes the end, so the subtraction cannot wrap.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(n < 0 ? 0 : n, in->bytes.size() - in->at);
  std::memcpy(out, in->bytes.data() + in->at, take);
  in->at += take;
  return static_cast<int>(take);
}

struct GifGuard {
  GifFileType* gif;
  ~GifGuard() {
    int error = 0;
    if (gif) DGifCloseFile(gif, &error);
  }
};

Image decode_gif(std::span<const std::uint8_t> bytes) {
  GifInput in{bytes};
  int error = 0;
  GifGuard g{DGifOpen(&in, gif_read, &error)};
  if (!g.gif) return unreadable();
  // Sizes that are not positive become 0, which the check below refuses.
  const std::uint32_t width = g.gif->SWidth > 0 ? g.gif->SWidth : 0;
  const std::uint32_t height = g.gif->SHeight > 0 ? g.gif->SHeight : 0;
  if (!image_sides_allowed(width, height)) return too_many_pixels();
  // NO_TRANSPARENT_COLOR is −1 and equals no pixel index. The value lives outside the loop because
  // the graphics control extension precedes its frame.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g.gif, &type) != GIF_OK) return unreadable();
    if (type == TERMINATE_RECORD_TYPE) return unreadable();  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(g.gif, &code, &block) != GIF_OK) return unreadable();
      // block[0] is the length of the data that starts at block + 1; a graphics control block
      // needs four bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be read through to the null one before the next record can
      // be.
      while (block) {
        if (DGifGetExtensionNext(g.gif, &block) != GIF_OK) return unreadable();
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return unreadable();
    if (DGifGetImageDesc(g.gif) != GIF_OK) return unreadable();
    const GifImageDesc& frame = g.gif->Image;
    // A frame's own palette goes before the screen's.
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : g.gif->SColorMap;
    // Pixels are written below without bounds checks, so the frame must lie wholly on the screen.
    // The sums are made in 64 bits to keep them from overflowing int.
    if (!colours || frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0 ||
        std::uint64_t(frame.Left) + frame.Width > width || std::uint64_t(frame.Top) + frame.Height > height)
      return unreadable();
    // Zero-filled, so whatever the frame leaves uncovered or skips stays fully transparent.
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
    std::vector<GifPixelType> line(frame.Width);
    // Interlaced frames come in four passes: every 8th row from 0, every
    // 8th from 4, every 4th from 2, every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int p = 0; p < passes; ++p) {
      // An interlaced frame of 10 rows arrives as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
      const int start = frame.Interlace ? kStart[p] : 0, step = frame.Interlace ? kStep[p] : 1;
      for (int y = start; y < frame.Height; y += step) {
        if (DGifGetLine(g.gif, line.data(), frame.Width) != GIF_OK) return unreadable();
        // On a screen 10 wide, row 0 of a frame at Left 2, Top 1 starts at (1 * 10 + 2) * 4 = byte
        // 48.
        std::uint8_t* out = image.pixels.data() + (std::size_t(frame.Top + y) * width + frame.Left) * 4;
        for (int x = 0; x < frame.Width; ++x, out += 4) {
          const int index = line[x];
          // An index beyond the palette is skipped like the transparent one, which also keeps the
          // lookup in range.
          if (index == transparent || index >= colours->ColorCount) continue;
          const GifColorType& c = colours->Colors[index];
          out[0] = c.Red;
          out[1] = c.Green;
          out[2] = c.Blue;
          out[3] = 0xFF;
        }
      }
    }
    // Returning here ends the loop at the first frame; later ones are not read.
    return image;
  }
}

// ---- WebP (libwebp; still pictures) ----

Image decode_webp(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0;
  // Reads only the header, so the sides are known before memory is taken for them.
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return unreadable();
  if (w <= 0 || h <= 0 || !image_sides_allowed(std::uint32_t(w), std::uint32_t(h))) return too_many_pixels();
  RgbaImage image{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), w * 4))
    return unreadable();
  return image;
}

// The whole of a regular file, opened without waiting (a FIFO or device
// named as the file never blocks the caller); none when it is anything
// else, larger than the limit, or unreadable.
std::optional<std::vector<std::uint8_t>> read_regular_file(const char* path) {
  if (!path) return std::nullopt;
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asking the open descriptor, not the path, makes sure the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      std::uint64_t(st.st_size) > kMaxImageFile)
    return std::nullopt;
  // The size seen now also caps the read: bytes appended later are left out.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // shrank while read: what is there is the file
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

Result<RgbaImage, ImageFault> decode_image_file(std::span<const std::uint8_t> bytes) {
  // The TIFF marks hold a zero byte, so their length is given; a plain literal would end at it and
  // match on fewer bytes.
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n") || starts_with(bytes, std::string_view("II*\0", 4)) ||
      starts_with(bytes, std::string_view("MM\0*", 4)))
    return decode_png_or_tiff(bytes);
  if (starts_with(bytes, "\xFF\xD8\xFF")) return decode_jpeg(bytes);
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif(bytes);
  // RIFF also holds other formats, so the type at byte 8 must match as well.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes);
  return unreadable();
}

// On success the caller owns the buffer and releases it with std::free. On null, `*out_len` is set
// only for too many pixels or a PNG that is too large; after other failures it keeps the caller's
// value.
std::uint8_t* image_file_png(const char* path, std::size_t* out_len) {
  const auto bytes = read_regular_file(path);
  if (!bytes) return nullptr;
  auto image = decode_image_file(*bytes);
  if (!image) {
    if (image.error() == ImageFault::too_many_pixels && out_len) *out_len = kImageFileTooManyPixels;
    return nullptr;
  }
  auto png = encode_clipboard_png(*image);
  if (!png) {
    if (png.error().text() == kImageTooLargeText && out_len) *out_len = kImageFileTooLarge;
    return nullptr;
  }
  // Asks for at least one byte, since malloc(0) may return null and would look like a failure.
  auto* out = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(png->size(), 1)));
  if (!out) return nullptr;
  std::memcpy(out, png->data(), png->size());
  if (out_len) *out_len = png->size();
  return out;
}

}  // namespace qs::protocol::exchange
