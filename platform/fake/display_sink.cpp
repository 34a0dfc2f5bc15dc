/*
 * Turns a recorded picture into a PNG by converting it to BGRA, reordering the bytes to RGBA and
 * encoding the result. The mutex covers only the copy of the shared pointer, so show() is not held
 * up by the conversion.
 */
#include "platform/fake/display_sink.h"

#include <utility>

#include "platform/png.h"

namespace qs::platform::fake {

Result<std::vector<std::uint8_t>> RecordingDisplaySink::png(std::size_t index) const {
  std::shared_ptr<PixelBuffer> picture;
  {
    std::lock_guard lock(mutex_);
    if (index >= shown_.size()) return fail("no picture " + std::to_string(index) + " was shown");
    picture = shown_[index].picture;
  }
  if (!picture) return fail("the shown pictures are not kept");
  auto bgra = PixelBuffer::create(picture->width(), picture->height(), PixelFormat::bgra);
  if (!bgra || transfer_pixels(*picture, *bgra) != 0 || !bgra->lock(true)) return fail("the picture does not convert");
  std::vector<std::uint8_t> rgba(std::size_t{picture->width()} * picture->height() * 4);
  for (std::uint32_t y = 0; y < picture->height(); ++y) {
    // Rows are found by bytes_per_row, which may exceed width * 4; the output rows are packed.
    const std::uint8_t* row = bgra->base_address() + y * bgra->bytes_per_row();
    std::uint8_t* out = rgba.data() + std::size_t{y} * picture->width() * 4;
    for (std::uint32_t x = 0; x < picture->width(); ++x) {
      // Swaps blue and red: B, G, R = 10, 20, 30 becomes 30, 20, 10, with alpha forced to 255.
      out[4 * x] = row[4 * x + 2];
      out[4 * x + 1] = row[4 * x + 1];
      out[4 * x + 2] = row[4 * x];
      out[4 * x + 3] = 255;
    }
  }
  bgra->unlock();
  return encode_png(picture->width(), picture->height(), rgba.data());
}

}  // namespace qs::platform::fake
