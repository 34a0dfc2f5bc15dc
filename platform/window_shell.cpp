/*
 * Holds the geometry and text rules of the viewer window as functions without shared state:
 * placing the picture, placing the statistics overlay around an obstacle, clipping and hit-testing
 * the page, and splitting alert texts. Sizes that are negative, empty or not finite are mostly
 * absorbed by fallbacks and clamps instead of being reported. An obstacle or region without
 * positive width and height counts as absent in the overlay and clip calculations.
 */
#include "platform/window_shell.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace qs::platform {
namespace {

bool positive(double v) { return std::isfinite(v) && v > 0; }
bool solid(NSRect r) { return r.width > 0 && r.height > 0; }
// NaN compares false with both bounds and would pass through clamp. It arises as 0 / 0 when the
// picture has no width and the point lies on its edge.
double unit(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

}  // namespace

NSRect WindowCore::qs_rs_picture(double view_width, double view_height, double picture_width, double picture_height,
                                 double) {
  return fit_picture(view_width, view_height, picture_width, picture_height);
}

NSRect WindowCore::qs_rs_picture_point(double x, double y, NSRect picture) {
  return {unit((x - picture.x) / picture.width), unit((y - picture.y) / picture.height), 0, 0};
}

void qs_free_bytes(void* bytes) { std::free(bytes); }

NSRect fit_picture(double view_width, double view_height, double picture_width, double picture_height) {
  const bool picture_ok = positive(picture_width) && positive(picture_height);
  const double pw = picture_ok ? picture_width : 16, ph = picture_ok ? picture_height : 9;
  const bool view_ok = positive(view_width) && positive(view_height);
  const double vw = view_ok ? view_width : 1, vh = view_ok ? view_height : 1;
  // The smaller ratio wins, so the whole picture stays visible: 1600 x 900 in an 800 x 600 view
  // gives 0.5 and 0.667, hence 800 x 450 at (0, 75).
  const double across = vw / pw, down = vh / ph;
  double scale = std::isnan(down) ? across : std::min(across, down);
  // Keeps the scale above zero when the division underflows.
  scale = std::max(scale, std::numeric_limits<double>::min());
  const double w = pw * scale, h = ph * scale;
  return {(vw - w) / 2, (vh - h) / 2, w, h};
}

double qs_overlay_max_width(std::uint32_t corner, double view_width, NSRect obstacle) {
  double width = view_width - 24;
  // Only the top left corner gives way sideways: a view 800 wide with an obstacle at x = 300
  // leaves min(776, 276) = 276.
  if (corner == 0 && solid(obstacle)) width = std::fmin(width, obstacle.x - 24);
  return std::max(width, 0.0);
}

NSRect qs_overlay_frame(std::uint32_t corner, double view_width, double view_height, double wanted_width,
                        double wanted_height, NSRect obstacle) {
  constexpr double kMargin = 12;
  double limit = std::max(view_width - 2 * kMargin, 0.0);
  if (corner == 0 && solid(obstacle)) limit = std::max(std::min(limit, obstacle.x - 2 * kMargin), 0.0);
  const double width = std::max(std::min(wanted_width, limit), 0.0);
  const bool right = corner == 1 || corner == 3;
  const bool bottom = corner >= 2;
  const double x = right ? std::max(view_width - kMargin - width, kMargin) : kMargin;
  double y = kMargin;
  // Compares horizontal extents only, with the margin added on both sides. For an obstacle
  // spanning x 300 to 500 and 40 high from y = 0, an overlay starting at x = 488 moves down to y =
  // 52, while one starting at 538 stays at 12.
  if (solid(obstacle) && obstacle.x + obstacle.width + kMargin > x && x + width > obstacle.x - kMargin)
    y = std::max(obstacle.y + obstacle.height + kMargin, kMargin);
  if (bottom) {
    const double from_bottom = view_height - kMargin - wanted_height;
    // The larger value wins, so a tall overlay at the bottom stops below the obstacle or top
    // margin instead of growing past it.
    y = std::isnan(from_bottom) ? from_bottom : std::max(from_bottom, y);
  }
  // Height is cut to what remains above the bottom margin: a view 100 high with y = 52 leaves 36.
  const double height = std::max(std::min(wanted_height, view_height - kMargin - y), 0.0);
  return {x, y, width, height};
}

NSRect ui_clip(std::int32_t mode, const std::vector<NSRect>& regions, double width, double height) {
  const NSRect bounds{0, 0, width, height};
  if (mode == kUiWhole) return bounds;
  if (mode != kUiRegions) return {};
  std::optional<NSRect> all;
  for (const NSRect& r : regions) {
    if (!solid(r)) continue;
    if (!all) {
      all = r;
      continue;
    }
    const double left = std::min(all->x, r.x), top = std::min(all->y, r.y);
    const double right = std::max(all->x + all->width, r.x + r.width);
    const double bottom = std::max(all->y + all->height, r.y + r.height);
    // The union also spans gaps between regions, so a point inside the clip may still fail
    // ui_covers, which tests each region separately.
    all = NSRect{left, top, right - left, bottom - top};
  }
  if (!all) return {};
  const double left = std::max(all->x, 0.0), top = std::max(all->y, 0.0);
  const double right = std::min(all->x + all->width, width), bottom = std::min(all->y + all->height, height);
  // Negated so that a NaN edge, which compares false, also gives the zero rectangle.
  if (!(right > left && bottom > top)) return {};
  return {left, top, right - left, bottom - top};
}

bool ui_covers(std::int32_t mode, const std::vector<NSRect>& regions, double x, double y) {
  if (mode == kUiWhole) return true;
  if (mode != kUiRegions) return false;
  return std::any_of(regions.begin(), regions.end(), [&](const NSRect& r) {
    return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
  });
}

AlertText split_alert(std::string_view text) {
  // Later blank lines stay in the details: "A\n\nB\n\nC" gives "A" and "B\n\nC".
  const auto at = text.find("\n\n");
  if (at == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 2))};
}

}  // namespace qs::platform
