/*
 * Encodes RGBA pixels to PNG in memory and decodes small PNG pictures, using two different libpng
 * interfaces. The encoder uses the row interface, whose callbacks append bytes and report errors
 * through a WriteState on the caller's stack; an error jumps back into encode_png. The decoder
 * uses the simplified png_image interface, which reports failure by return value, and it checks
 * size limits before allocating pixels.
 */
#include "platform/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

namespace qs::platform {
namespace {

struct WriteState {
  std::vector<std::uint8_t> out;
  std::string error;
};

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
  st->out.insert(st->out.end(), data, data + length);
}

// Output is already in memory. Passing null instead would select libpng's default flush, which
// treats the io pointer as a FILE.
void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
  auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
  // The io pointer is null until png_set_write_fn has run, hence the check on st. The first
  // message is kept.
  if (st && st->error.empty()) st->error = message ? message : "PNG error";
  // libpng requires that an error handler does not return.
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return fail("invalid picture size");
  WriteState st;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
  if (!png) return fail("cannot create the PNG writer");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("cannot create the PNG writer");
  }
  png_set_write_fn(png, &st, on_write, on_flush);
  // Errors raised by the calls below land here. png and info are set before this point and stay
  // unchanged until then, so both are still valid to destroy.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(st.error.empty() ? std::string("PNG error") : st.error);
  }
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Widened before multiplying: a width of 2^30 times 4 would wrap to 0 in 32 bits.
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgba + y * row));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(st.out);
}

std::optional<RgbaImage> decode_cursor_png(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The length test precedes memcmp, so a short input is never read past its end.
  if (png.size() > kMaxCursorPng || png.size() < sizeof(kSignature) ||
      std::memcmp(png.data(), kSignature, sizeof(kSignature)) != 0)
    return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // The header (and the chunks before the pixels) first: a picture too
  // large for a cursor is refused before memory is taken for it.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    png_image_free(&image);
    return std::nullopt;
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxCursorSide || image.height > kMaxCursorSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Makes libpng convert whatever the file holds to 8-bit RGBA. PNG_IMAGE_SIZE depends on it, so
  // it is set before the resize, which is at most 1024 * 1024 * 4 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  png_image_free(&image);
  return out;
}

}  // namespace qs::platform
