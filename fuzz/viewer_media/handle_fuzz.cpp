// The pull-tab drawn from arbitrary looks. Input: six native doubles
// (expand, progress, red, green, blue, scale), a status byte and an edge
// byte. No crash or undefined behaviour; the image is at most 220 × 112
// pixels with exactly 4 bytes each, and no colour byte exceeds its alpha.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "viewer/media/handle.h"

using namespace qs::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 * sizeof(double) + 2) return 0;
  double v[6];
  std::memcpy(v, data, sizeof(v));
  HandleLook look;
  look.expand = v[0];
  look.progress = v[1];
  look.accent_red = v[2];
  look.accent_green = v[3];
  look.accent_blue = v[4];
  look.scale = v[5];
  look.status = data[sizeof(v)];
  look.at_top = data[sizeof(v) + 1] & 1;
  const auto image = handle::render(look);
  if (image.width > 220 || image.height > 112) std::abort();
  if (image.pixels.size() != size_t{image.width} * image.height * 4) std::abort();
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      if (image.pixels[i + c] > image.pixels[i + 3]) std::abort();
    }
  }
  return 0;
}
