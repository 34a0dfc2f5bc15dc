// cairo drawing the pull-tab the way handle::render does (rounded on the
// free side, round-capped strokes of the glyph, the status dot), as the
// reference for tests and benchmarks. Opacity as the tab's (0.75 + 0.25 ×
// expand); no edge highlight or accent bar.
#pragma once

#include <cairo.h>

#include <cmath>
#include <numbers>

#include "viewer/media/handle.h"

namespace qs::viewer::handle_reference {

// The tab's size in pixels, as handle::render makes it for a clamped look.
inline int width(const HandleLook& l) { return static_cast<int>(std::ceil((47 + 8 * l.expand) * l.scale)); }
inline int height(const HandleLook& l) { return static_cast<int>(std::ceil((24 + 4 * l.expand) * l.scale)); }

// Draws onto `surface` (ARGB32 of width(l) × height(l)), clearing it first.
inline void draw(const HandleLook& l, cairo_surface_t* surface) {
  const double s = l.scale;
  const double e = l.expand;
  const double o = 0.75 + 0.25 * e;
  const int w = width(l);
  const int h = height(l);
  const double pi = std::numbers::pi;
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const double r = 12 * s;
  if (l.at_top) {
    cairo_move_to(cr, 0, 0);
    cairo_line_to(cr, w, 0);
    cairo_arc(cr, w - r, h - r, r, 0, pi / 2);
    cairo_arc(cr, r, h - r, r, pi / 2, pi);
  } else {
    cairo_move_to(cr, 0, h);
    cairo_arc(cr, r, r, r, pi, 3 * pi / 2);
    cairo_arc(cr, w - r, r, r, 3 * pi / 2, 2 * pi);
    cairo_line_to(cr, w, h);
  }
  cairo_close_path(cr);
  cairo_clip_preserve(cr);
  cairo_set_source_rgba(cr, 0.09, 0.09, 0.09, 0.94 * o);
  cairo_fill(cr);

  const double g = s * (13 + 2 * e);
  auto x = [&](double v) { return s * (11 + 2 * e) + (v - 14) / 36 * g; };
  auto y = [&](double v) { return (h - g) / 2 + (v - 9) / 36 * g; };
  cairo_set_line_width(cr, g * 4.5 / 36);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_source_rgba(cr, 250 / 255.0, 250 / 255.0, 250 / 255.0, o);
  cairo_move_to(cr, x(18), y(40));
  cairo_curve_to(cr, x(18), y(34), x(23), y(31), x(32), y(31));
  cairo_curve_to(cr, x(41), y(31), x(46), y(34), x(46), y(40));
  cairo_move_to(cr, x(32), y(30));
  cairo_line_to(cr, x(32), y(17));
  cairo_move_to(cr, x(24.5), y(21.5));
  cairo_line_to(cr, x(32), y(14));
  cairo_line_to(cr, x(39.5), y(21.5));
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_stroke(cr);
  cairo_arc(cr, (33 + 6 * e) * s, h / 2.0, 3 * s, 0, 2 * pi);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
}

}  // namespace qs::viewer::handle_reference
