/*
 * Turns clipboard bytes into RGBA pixels and RGBA pixels back into PNG. The decoder picks libpng
 * or libtiff from the leading bytes, and both libraries read the caller's span through small
 * callback sets that share one input struct holding the position and the error text. Each format
 * is opened twice: a first pass learns the size, the size is checked, the pixel buffer is
 * allocated, and a second pass fills it under allocation limits. The encoder filters and deflates
 * row by row, and passes each chunk through the capped writer.
 */
#include "protocol/clipboard_image.h"

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <string>

#include "base/byte_order.h"

namespace qs::protocol::exchange {

namespace {

// The side checks come first, so the product is at most 8192 * 8192 and cannot overflow. The pixel
// limit is the tighter one for large squares: 8192 x 2048 is exactly 16 << 20 and passes, 8192 x
// 2049 does not.
bool sides_allowed(std::uint64_t width, std::uint64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

// ---- PNG (libpng over memory) ----

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct PngInput {
  std::span<const std::uint8_t> bytes;
  // Never passes bytes.size(), which keeps the subtraction in png_read_memory from wrapping.
  std::size_t at = 0;
  // A fixed array, so png_on_error can fill it without allocating before it jumps; longer messages
  // are cut to 199 characters.
  char error[200] = "";
};

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when all n bytes are there.
  if (n > in->bytes.size() - in->at) png_error(png, "the PNG data ends early");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

// libpng requires that this handler never returns. The jump lands at the setjmp in png_read, which
// then returns false with the text left in PngInput.
void png_on_error(png_structp png, png_const_charp message) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in->error, sizeof in->error, "%s", message ? message : "the PNG data is damaged");
  png_longjmp(png, 1);
}

// Installed so that libpng does not print warnings to stderr, as its default handler would.
void png_on_warning(png_structp, png_const_charp) {}

struct PngReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Runs on every return from png_read, including the one after an error jump. The info pointer is
  // passed only once it has been created.
  ~PngReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Reads the header (`pixels` null) or the whole picture into `pixels`, which
// the caller sized from the header. No C++ object lives between the setjmp
// and a libpng call, so the error jump skips no destructor.
bool png_read(PngInput& in, bool limited, std::uint32_t* width, std::uint32_t* height, std::uint8_t* pixels,
              std::uint8_t** rows) {
  PngReadGuard g;
  g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_on_error, png_on_warning);
  if (!g.png) {
    std::snprintf(in.error, sizeof in.error, "the PNG reader could not start");
    return false;
  }
  g.info = png_create_info_struct(g.png);
  if (!g.info) {
    std::snprintf(in.error, sizeof in.error, "the PNG reader could not start");
    return false;
  }
  if (setjmp(png_jmpbuf(g.png))) return false;
  // The same PngInput serves both passes, so each must rewind to the signature.
  in.at = 0;
  png_set_read_fn(g.png, &in, png_read_memory);
  if (limited) {
    png_set_user_limits(g.png, kMaxImageSide, kMaxImageSide);
    png_set_chunk_malloc_max(g.png, kMaxDecodeAllocation);
  }
  png_read_info(g.png, g.info);
  *width = png_get_image_width(g.png, g.info);
  *height = png_get_image_height(g.png, g.info);
  if (!pixels) return true;
  const int color = png_get_color_type(g.png, g.info);
  // The transforms bring every PNG colour type to four 8-bit channels: expand turns palettes into
  // RGB, widens small gray samples and turns tRNS into alpha, and strip_16 cuts 16-bit samples to
  // 8. They must be set before png_read_update_info, which works out the new row size.
  png_set_expand(g.png);
  png_set_strip_16(g.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(g.png);
  // Filler is added only where no alpha exists or will come from tRNS. A plain RGB pixel 10, 20,
  // 30 becomes 10, 20, 30, 255.
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(g.png, g.info, PNG_INFO_tRNS))
    png_set_add_alpha(g.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(g.png);
  png_read_update_info(g.png, g.info);
  // Rows point into a buffer of width * 4 bytes each, so any other row size would write outside
  // its row.
  if (png_get_rowbytes(g.png, g.info) != static_cast<png_size_t>(*width) * 4)
    png_error(g.png, "the PNG data could not be converted to RGBA");
  for (std::uint32_t y = 0; y < *height; ++y) rows[y] = pixels + static_cast<std::size_t>(y) * *width * 4;
  png_read_image(g.png, rows);
  // Reads the chunks after the pixels too, so data cut off before IEND fails although the picture
  // was complete.
  png_read_end(g.png, nullptr);
  return true;
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  PngInput in;
  in.bytes = bytes;
  std::uint32_t width = 0, height = 0;
  if (!png_read(in, false, &width, &height, nullptr, nullptr)) return fail(in.error);
  if (!sides_allowed(width, height)) return fail(std::string(kImageTooManyPixelsText));
  RgbaImage image;
  image.width = width;
  image.height = height;
  // These vectors belong to this frame rather than png_read's, so an error jump inside png_read
  // leaves them intact to be destroyed here.
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  std::vector<std::uint8_t*> rows(height);
  if (!png_read(in, true, &width, &height, image.pixels.data(), rows.data())) return fail(in.error);
  if (width != image.width || height != image.height) return fail("the PNG data changed while it was read");
  return image;
}

// ---- TIFF (libtiff over memory) ----

struct TiffInput {
  std::span<const std::uint8_t> bytes;
  toff_t at = 0;
  std::string error;
};

tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
  auto* in = static_cast<TiffInput*>(h);
  // At the end of the data this returns 0 or a short count, and libtiff treats the shortfall as
  // its own read error.
  if (n <= 0 || in->at >= in->bytes.size()) return 0;
  const auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), in->bytes.size() - in->at);
  std::memcpy(out, in->bytes.data() + in->at, take);
  in->at += take;
  return static_cast<tsize_t>(take);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* in = static_cast<TiffInput*>(h);
  std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? in->at : in->bytes.size();
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  // Offsets are unsigned; a backward seek wraps and lands below the base.
  const std::uint64_t target = base + offset;
  if (target > in->bytes.size() && !(whence == SEEK_CUR && offset > ~std::uint64_t{0} / 2))
    return static_cast<toff_t>(-1);
  in->at = target;
  return in->at;
}
// The bytes are borrowed from the caller, so closing releases nothing.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffInput*>(h)->bytes.size(); }
// Returning 0 says mapping is unavailable, which leaves libtiff to use tiff_read and tiff_seek.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* in = static_cast<TiffInput*>(user);
  // Keeps the first message, since later ones are often consequences of it. decode_tiff clears the
  // text between its two passes.
  if (in->error.empty()) {
    char buf[300];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    in->error = buf;
  }
  // A nonzero result tells libtiff the message was handled, so it does not go on to the global
  // handler.
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffHandle {
  TIFF* tif = nullptr;
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
};

TIFF* tiff_open(TiffInput& in, bool limited) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_on_error, &in);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_on_warning, &in);
  if (limited) TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxDecodeAllocation));
  in.at = 0;
  TIFF* tif = TIFFClientOpenExt("clipboard", "rm", &in, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, opts);
  // libtiff takes over the settings during the open, so the options can go whether or not it
  // succeeded.
  TIFFOpenOptionsFree(opts);
  return tif;
}

Error tiff_error(const TiffInput& in) { return Error(in.error.empty() ? "the TIFF data is damaged" : in.error); }

// 8-bit RGB with unassociated alpha, in strips: the samples are already
// what the pasteboard wants, so they are copied as they stand rather than
// premultiplied by the generic reader.
bool plain_unassociated_rgba(TIFF* tif) {
  std::uint16_t photometric = 0, bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  // Absent tags take the TIFF defaults of 1 bit and 1 sample, which fail the test below.
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra)) return false;
  // extra[0] is read only after extra_count has been found to be 1.
  return photometric == PHOTOMETRIC_RGB && bits == 8 && samples == 4 && planar == PLANARCONFIG_CONTIG &&
         orientation == ORIENTATION_TOPLEFT && extra_count == 1 && extra[0] == EXTRASAMPLE_UNASSALPHA &&
         !TIFFIsTiled(tif);
}

Result<RgbaImage> decode_tiff(std::span<const std::uint8_t> bytes) {
  TiffInput in;
  in.bytes = bytes;
  std::uint32_t width = 0, height = 0;
  {
    // The inner scope closes this handle before the second open, because both would move the same
    // read position in `in`.
    TiffHandle h{tiff_open(in, false)};
    if (!h.tif) return fail(tiff_error(in));
    if (!TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(h.tif, TIFFTAG_IMAGELENGTH, &height))
      return fail("the TIFF data has no picture size");
  }
  if (!sides_allowed(width, height)) return fail(std::string(kImageTooManyPixelsText));
  in.error.clear();
  TiffHandle h{tiff_open(in, true)};
  if (!h.tif) return fail(tiff_error(in));
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  // The scanline size must equal one output row, since each read writes straight into
  // image.pixels. A width of 100 needs exactly 400 bytes.
  if (plain_unassociated_rgba(h.tif) && TIFFScanlineSize64(h.tif) == static_cast<std::uint64_t>(width) * 4) {
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(h.tif, image.pixels.data() + static_cast<std::size_t>(y) * width * 4, y, 0) < 0)
        return fail(tiff_error(in));
    }
    return image;
  }
  // TIFFRGBAImageOK expects room for 1024 characters here.
  char why[1024] = "";
  if (!TIFFRGBAImageOK(h.tif, why)) return fail(why[0] ? std::string(why) : tiff_error(in).text());
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  if (!TIFFReadRGBAImageOriented(h.tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0))
    return fail(tiff_error(in));
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // libtiff packs red in the lowest byte and alpha in the highest: 0x80402010 gives R 0x10, G
    // 0x20, B 0x40, A 0x80.
    const std::uint32_t p = raster[i];
    image.pixels[i * 4 + 0] = static_cast<std::uint8_t>(TIFFGetR(p));
    image.pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
    image.pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
    image.pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
  }
  return image;
}

// The byte order mark is II for little-endian or MM for big-endian, followed in that order by 42
// for classic TIFF or 43 for BigTIFF.
bool is_tiff(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42) ||
                           (b[0] == 'I' && b[1] == 'I' && b[2] == 43 && b[3] == 0) ||
                           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 43));
}

}  // namespace

Result<RgbaImage> decode_clipboard_png(std::span<const std::uint8_t> encoded) {
  // Bounds the input before either library sees it.
  if (encoded.empty() || encoded.size() > kMaxEncodedImage) return fail(std::string(kImageTooLargeText));
  if (encoded.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), encoded.begin()))
    return decode_png(encoded);
  if (is_tiff(encoded)) return decode_tiff(encoded);
  return fail("The image format is not supported.");
}

Result<void> write_png_chunk_capped(std::vector<std::uint8_t>& out, std::string_view type,
                                    std::span<const std::uint8_t> data) {
  // Comparing out.size() first keeps the subtraction from wrapping. With 4 bytes left under the
  // cap, n = 4 fits and n = 5 is refused.
  auto room = [&](std::size_t n) { return out.size() <= kMaxEncodedImage && n <= kMaxEncodedImage - out.size(); };
  if (type.size() != 4 || data.size() > 0x7FFFFFFF) return fail("Invalid clipboard image");
  std::uint8_t header[8];
  big_endian::set32(header, 0, static_cast<std::uint32_t>(data.size()));
  std::memcpy(header + 4, type.data(), 4);
  // Room is checked before each part, so a refusal can leave a partial chunk in `out`; the caller
  // must then discard the buffer.
  if (!room(4)) return fail(std::string(kImageTooLargeText));
  out.insert(out.end(), header, header + 4);
  if (!room(4)) return fail(std::string(kImageTooLargeText));
  out.insert(out.end(), header + 4, header + 8);
  if (!room(data.size())) return fail(std::string(kImageTooLargeText));
  out.insert(out.end(), data.begin(), data.end());
  // The PNG checksum covers the type and the data but not the length.
  uLong crc = crc32(0L, header + 4, 4);
  // An empty span may hold a null pointer, for which zlib returns the starting value 0 and would
  // lose the checksum of the type.
  if (!data.empty()) crc = crc32_z(crc, data.data(), data.size());
  std::uint8_t tail[4];
  big_endian::set32(tail, 0, static_cast<std::uint32_t>(crc));
  if (!room(4)) return fail(std::string(kImageTooLargeText));
  out.insert(out.end(), tail, tail + 4);
  return {};
}

Result<std::vector<std::uint8_t>> encode_clipboard_png(const RgbaImage& image) {
  if (!sides_allowed(image.width, image.height)) return fail(std::string(kImageTooManyPixelsText));
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  // The row loop reads row * height bytes without further checks and relies on this.
  if (image.pixels.size() != row * image.height) return fail("Invalid clipboard image");

  std::vector<std::uint8_t> out(kPngSignature.begin(), kPngSignature.end());
  std::uint8_t ihdr[13];
  big_endian::set32(ihdr, 0, image.width);
  big_endian::set32(ihdr, 4, image.height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // not interlaced
  QS_TRY(write_png_chunk_capped(out, "IHDR", ihdr));

  z_stream z{};
  if (deflateInit(&z, 6) != Z_OK) return fail("Invalid clipboard image");
  // Declared after deflateInit has succeeded, so the early returns below, including those inside
  // QS_TRY, free an initialised stream.
  struct ZEnd {
    z_stream* z;
    ~ZEnd() { deflateEnd(z); }
  } z_end{&z};
  constexpr std::size_t kIdat = 1 << 16;
  std::vector<std::uint8_t> idat(kIdat);
  std::vector<std::uint8_t> line(row + 1);
  z.next_out = idat.data();
  z.avail_out = kIdat;
  auto flush_idat = [&](bool all) -> Result<void> {
    const std::size_t used = kIdat - z.avail_out;
    // Without `all`, only a full 64 KiB buffer is written, and an empty buffer never makes a
    // chunk. The buffer is written out before next_out is reset, because deflate then overwrites
    // it.
    if (used == 0 || (!all && z.avail_out != 0)) return {};
    QS_TRY(write_png_chunk_capped(out, "IDAT", std::span(idat.data(), used)));
    z.next_out = idat.data();
    z.avail_out = kIdat;
    return {};
  };
  // Runs once more than there are rows; the extra turn feeds no input and finishes the stream. Two
  // rows give turns 0 and 1 for data and turn 2 for Z_FINISH.
  for (std::uint32_t y = 0; y <= image.height; ++y) {
    const bool last = y == image.height;
    if (!last) {
      // Filter "Sub": each byte less the same channel of the pixel before.
      const std::uint8_t* src = image.pixels.data() + y * row;
      line[0] = 1;
      // The difference wraps modulo 256: 13 after 10 is stored as 3, and 5 after 250 as 11. The
      // first pixel has no left neighbour and is stored unchanged.
      for (std::size_t i = 0; i < row; ++i) line[1 + i] = static_cast<std::uint8_t>(src[i] - (i >= 4 ? src[i - 4] : 0));
      z.next_in = line.data();
      z.avail_in = static_cast<uInt>(line.size());
    }
    for (;;) {
      const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail("Invalid clipboard image");
      QS_TRY(flush_idat(false));
      // A row is done when its input is used up, since `line` is about to be overwritten. The last
      // turn repeats until deflate reports the end of the stream.
      if (last ? rc == Z_STREAM_END : z.avail_in == 0) break;
    }
  }
  // Writes the partly filled remainder, or nothing if the last buffer was exactly full.
  QS_TRY(flush_idat(true));
  QS_TRY(write_png_chunk_capped(out, "IEND", {}));
  return out;
}

}  // namespace qs::protocol::exchange
