/*
 * Turns a display size and height limits into even picture sizes. The limits are settled first,
 * then full_height picks pixel budget or plain height scaling, and without hardware encoding it
 * applies the software fit on top. The functions keep no state, so equal inputs give equal sizes
 * wherever they are called.
 */
#include "host/session/stream_size.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"

namespace qs::host::session {
namespace {

std::uint32_t even(std::uint32_t v) { return v & ~1u; }

}  // namespace

std::uint32_t height_ceiling(std::uint32_t host_ceiling, std::uint32_t viewer_max_height) {
  // The floor is applied last and wins: a viewer maximum of 240 still gives 360.
  return std::max(std::min(host_ceiling, viewer_max_height), kMinHeightLimit);
}

std::uint32_t height_limit(std::uint32_t height_target, std::uint32_t ceiling) {
  // Raising the upper bound to the minimum keeps it from falling below the lower one, for which
  // std::clamp is undefined.
  return std::clamp(height_target, kMinHeightLimit, std::max(ceiling, kMinHeightLimit));
}

std::uint32_t capture_height_limit(std::uint32_t height_target, std::uint32_t height_cap, std::uint32_t ceiling) {
  std::uint32_t v = height_target;
  // Zero means that no cap is set.
  if (height_cap != 0) v = std::min(v, height_cap);
  v = std::min(v, ceiling);
  return std::max(v, kMinHeightLimit);
}

platform::PixelSize expected_picture(platform::PixelSize display, std::uint32_t height_limit) {
  platform::PixelSize out = display;
  if (display.height > height_limit && display.height > 0) {
    out.width = round_saturating<std::uint32_t>(static_cast<double>(display.width) * height_limit / display.height);
    out.height = height_limit;
  }
  return {even(out.width), even(out.height)};
}

platform::PixelSize pixel_budget_size(platform::PixelSize source, std::uint32_t height_limit) {
  if (source.width < 2 || source.height < 2) return {2, 2};
  const double h = std::clamp<std::uint32_t>(height_limit, 360, 2160);
  const double sw = source.width, sh = source.height;
  // The root turns a ratio of areas into a factor for each side. For 3440 × 1440 at limit 1080 it
  // is about 0.647, which gives 2224 × 930.
  double s = std::sqrt(h * h * 16.0 / 9.0 / (sw * sh));
  s = std::min({s, 1.0, 3840.0 / sw, 2160.0 / sh});
  const auto side = [s](double v) {
    // The small addition stops a product just short of a whole number from losing a pixel, which
    // the even step could turn into two.
    return std::max<std::uint32_t>(even(static_cast<std::uint32_t>(std::floor(v * s + 0.000001))), 2);
  };
  return {side(sw), side(sh)};
}

platform::PixelSize scaled_to_height(platform::PixelSize source, std::uint32_t height_limit) {
  platform::PixelSize out = source;
  if (height_limit != 0 && height_limit < source.height) {
    out.height = height_limit;
    out.width = round_saturating<std::uint32_t>(static_cast<double>(source.width) * height_limit / source.height);
  }
  return {even(out.width), even(out.height)};
}

std::uint32_t software_fitted_height(platform::PixelSize size) {
  const double w = std::max<std::uint32_t>(size.width, 1), h = std::max<std::uint32_t>(size.height, 1);
  // Comparing long and short sides treats portrait like landscape: 2880 × 5120 has factor 0.75 and
  // height 3840.
  const double factor = std::min({3840.0 / std::max(w, h), 2160.0 / std::min(w, h), 1.0});
  return even(static_cast<std::uint32_t>(std::floor(size.height * factor)));
}

std::uint32_t full_height(platform::PixelSize source, std::uint32_t height_limit, Sizing sizing, bool hardware) {
  const platform::PixelSize out =
      sizing == Sizing::pixel_budget ? pixel_budget_size(source, height_limit) : scaled_to_height(source, height_limit);
  return hardware ? out.height : software_fitted_height(out);
}

}  // namespace qs::host::session
