/*
 * Works out desktop sizes, picture heights, cycle steps and labels from a monitor list passed in
 * on each call, keeping no state. The desktop size is the base: it decides whether all displays
 * can join the cycle, and it is what the all-displays height is scaled from. Monitors are named by
 * the host's index but stepped through by list position, so most entry points translate one into
 * the other first.
 */
#include "viewer/media/displays.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/numbers.h"
#include "base/truncate.h"

namespace qs::viewer::displays {

namespace {

using protocol::MonitorInfo;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

bool valid_scale(double scale) { return std::isfinite(scale) && scale > 0; }

// Interiors intersect; touching edges do not count.
bool overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::optional<std::size_t> position_of(std::uint32_t index, std::span<const MonitorInfo> monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].index == index) return i;
  return std::nullopt;
}

bool fits_all_displays(std::span<const MonitorInfo> monitors) {
  const auto desktop = desktop_pixels(monitors);
  return desktop && desktop->width <= kMaxAllDisplays && desktop->height <= kMaxAllDisplays;
}

// Scaled down to fit the frame, rounded down to even, at least 2.
std::uint32_t fitted_side(double side, double factor) {
  // The small addend keeps a product that lands just under a whole number from losing a pixel to
  // truncation, which the even rounding below would turn into two.
  std::uint32_t v = trunc_saturating<std::uint32_t>(side * factor + 0.000001);
  v &= ~std::uint32_t{1};
  return v < 3 ? 2 : v;
}

}  // namespace

std::optional<Pixels> desktop_pixels(std::span<const MonitorInfo> monitors) {
  if (monitors.empty()) return std::nullopt;
  std::vector<Rect> rects;
  rects.reserve(monitors.size());
  double factor = 1.0;
  for (const auto& m : monitors) {
    const double s = valid_scale(m.scale) ? m.scale : 1.0;
    // Starting from 1.0 means scales below 1 enlarge a monitor's rectangle but never shrink the
    // final pixel size.
    factor = std::max(factor, s);
    // Pixels become points here: 3840 × 2160 at scale 2 is 1920 × 1080. Beside a 1920 × 1080
    // monitor at scale 1 the span is 3840 × 1080 points, and the largest scale turns that into
    // 7680 × 2160 pixels.
    rects.push_back(Rect{static_cast<double>(m.x), static_cast<double>(m.y), std::max(m.width / s, 1.0),
                         std::max(m.height / s, 1.0)});
  }
  bool overlapping = false;
  for (std::size_t i = 0; i < rects.size() && !overlapping; ++i)
    for (std::size_t j = i + 1; j < rects.size() && !overlapping; ++j) overlapping = overlap(rects[i], rects[j]);
  if (overlapping) {
    // Mirrored or inconsistent positions: a row in list order instead.
    double x = 0;
    for (auto& r : rects) {
      r.x = x;
      r.y = 0;
      x += r.width;
    }
  }
  // Seeded from the first rectangle rather than from 0, because a desktop need not touch the
  // origin.
  double left = rects[0].x, top = rects[0].y;
  double right = rects[0].x + rects[0].width, bottom = rects[0].y + rects[0].height;
  for (const auto& r : rects) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  return Pixels{round_saturating<std::uint32_t>((right - left) * factor),
                round_saturating<std::uint32_t>((bottom - top) * factor)};
}

std::optional<std::uint32_t> source_height(std::optional<Choice> choice, std::span<const MonitorInfo> monitors) {
  if (monitors.empty()) return std::nullopt;
  if (!choice || !choice->is_all()) {
    const auto at = choice ? position_of(*choice->monitor, monitors) : std::nullopt;
    return monitors[at.value_or(0)].height;
  }
  const auto desktop = desktop_pixels(monitors);
  if (!desktop) return std::nullopt;
  const double w = desktop->width;
  const double h = desktop->height;
  // Keeps a zero side out of the divisions below.
  if (w < 2 || h < 2) return 2;
  const double frame_w = kAllDisplaysFrame.width;
  const double frame_h = kAllDisplaysFrame.height;
  // The smallest limit wins: pixel count, no enlarging, width, height. For 7680 × 2160 these are
  // 0.707, 1, 0.5 and 1, so the desktop shrinks to 3840 × 1080 and the height below comes to 1527.
  const double factor = std::min({std::sqrt(frame_w * frame_h / (w * h)), 1.0, frame_w / w, frame_h / h});
  const double fitted_w = fitted_side(w, factor);
  const double fitted_h = fitted_side(h, factor);
  return round_saturating<std::uint32_t>(std::sqrt(fitted_w * fitted_h * 9.0 / 16.0));
}

std::optional<Choice> next(std::optional<Choice> current, std::span<const MonitorInfo> monitors, bool all_allowed) {
  if (monitors.empty()) return std::nullopt;
  const bool all_offered = all_allowed && monitors.size() >= 2 && fits_all_displays(monitors);
  const std::size_t entries = monitors.size() + (all_offered ? 1 : 0);
  if (entries < 2) return std::nullopt;
  std::size_t at = 0;
  if (current && current->is_all()) {
    // When all displays is current but no longer offered, the position stays 0 and the cycle goes
    // on to the second monitor.
    if (all_offered) at = monitors.size();
  } else if (current) {
    at = position_of(*current->monitor, monitors).value_or(0);
  }
  const std::size_t after = (at + 1) % entries;
  // Position monitors.size() exists only when all displays is offered. With two monitors and that
  // entry, position 1 leads to all displays, and position 2 wraps to the first monitor.
  return after == monitors.size() ? Choice::all() : Choice::one(monitors[after].index);
}

std::string label(Choice choice, std::span<const MonitorInfo> monitors) {
  if (choice.is_all()) return "all displays";
  const auto at = position_of(*choice.monitor, monitors);
  // Widened to 64 bits before adding, so the largest index does not wrap to 0.
  const std::uint64_t n = at ? *at + 1 : std::uint64_t{*choice.monitor} + 1;
  std::string plain = "Display " + std::to_string(n);
  if (!at) return plain;
  const std::string& name = monitors[*at].name;
  if (name.empty() || name == plain) return plain;
  return plain + " \u00b7 " + name;
}

}  // namespace qs::viewer::displays
