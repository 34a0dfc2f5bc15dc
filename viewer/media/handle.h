// The toolbar pull-tab: the small tab shown at the screen edge while the
// session toolbar is hidden, rasterised in software into a premultiplied
// BGRA image (rounded tab, arrow-over-arch glyph, status dot, accent bar),
// and the reveal animation with its easing curve. Pure, apart from the
// animation's own state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace qs::viewer {

// What the tab looks like. Values outside their ranges are clamped; a value
// that is not finite counts as the low end of its range.
struct HandleLook {
  double expand = 0.0;    // 0 … 1: how far the tab is revealed
  double progress = 0.0;  // fill of the accent bar; drawn only above 0, above 1 counts as 1
  double accent_red = 0.0;  // accent channels, 0 … 255
  double accent_green = 0.0;
  double accent_blue = 0.0;
  double scale = 1.0;        // device pixels per point, 0.5 … 4
  std::uint8_t status = 0;   // status dot colour, 0 … 3 (higher counts as 3)
  bool at_top = false;       // hangs from the top edge, else sits on the bottom edge
  friend bool operator==(const HandleLook&, const HandleLook&) = default;
};

namespace handle {

// Premultiplied pixels, 4 bytes each in the order blue, green, red, alpha,
// rows top to bottom without padding.
struct Image {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

Image render(const HandleLook& look);

// The easing curve cubic-bezier(0, 0, 0.2, 1), solved for its parameter by
// 16 bisection steps.
double ease(double t);

// n + 1 points of the cubic Bézier at parameters i / n, i = 0 … n.
std::vector<Point> cubic(Point p0, Point p1, Point p2, Point p3, unsigned n);

// The tab's reveal (`position`, 0 hidden … 1 shown, over 200 ms) and the
// level of its progress bar (following `pull` while shown, fading over
// 120 ms when hidden). The owner sets the initial target, position and
// level; `start` stays unset until the target first changes.
struct Animation {
  std::optional<Instant> start;
  double from = 0.0;
  double position = 0.0;
  double from_level = 0.0;
  double level = 0.0;
  bool shown = false;

  struct Sample {
    double position = 0.0;
    double level = 0.0;
    bool animating = false;
  };
  Sample sample(bool shown, bool immediate, Instant now, double pull);
};

}  // namespace handle
}  // namespace qs::viewer
