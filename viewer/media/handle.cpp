/*
 * Draws the tab pixel by pixel from distances to its shapes, and separately steps its reveal over
 * time. `render` clamps the look, derives all geometry from scale and expansion, then layers
 * background, highlight, glyph, dot and bar in each pixel before applying edge coverage and
 * opacity. `Animation::sample` uses `ease` for timing and stores what it last returned, so a
 * change of target carries on from there.
 */
#include "viewer/media/handle.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qs::viewer::handle {
namespace {

constexpr std::array<std::array<double, 3>, 4> kStatusColours = {{
    {161, 161, 161},
    {0, 212, 146},
    {255, 185, 0},
    {255, 100, 103},
}};

// A non-finite value reads as `low` before clamping, so that no NaN reaches
// a size computation or a pixel byte.
double clamp_finite(double v, double low, double high) {
  if (!std::isfinite(v)) return low;
  return std::clamp(v, low, high);
}

// ceil of a non-negative finite length, as a pixel count.
std::uint32_t pixel_count(double v) {
  const double c = std::ceil(v);
  // Written as a negated comparison so that NaN also gives 0. The upper bound below comes before
  // the cast because converting an out-of-range double is undefined.
  if (!(c > 0.0)) return 0;
  if (c >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(c);
}

std::uint8_t to_byte(double v) {
  // Half away from zero; values are never negative here, NaN reads as 0.
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  if (r >= 255.0) return 255;
  return static_cast<std::uint8_t>(r);
}

// Projects the point onto the line and clamps `t` to the segment, so beyond an end the distance is
// to that end. From (13, 4) to the segment (0, 0)-(10, 0), `t` is 1.3, clamped to 1, and the
// distance is 5. A segment of zero length keeps `t` at 0, which avoids dividing by zero.
double segment_distance(double px, double py, const Point& a, const Point& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = 0.0;
  if (len2 > 0.0) t = std::clamp(((px - a.x) * dx + (py - a.y) * dy) / len2, 0.0, 1.0);
  const double ex = px - (a.x + t * dx);
  const double ey = py - (a.y + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

struct Segment {
  Point a;
  Point b;
};

// The glyph's segments in pixels: the arch (two cubics sharing their middle
// point), the shaft and the two strokes of the head.
std::vector<Segment> glyph_segments(double s, double e, double height) {
  const double g = s * (13.0 + 2.0 * e);
  const double ox = s * (11.0 + 2.0 * e);
  const double oy = (height - g) / 2.0;
  // Maps a 36-unit design square with its corner at (14, 9) onto the glyph's square of side `g`,
  // centred vertically. At scale 1, unexpanded and 24 high, `g` is 13, and (32, 14) lands at about
  // (17.5, 7.3).
  auto map = [&](Point p) { return Point{ox + (p.x - 14.0) / 36.0 * g, oy + (p.y - 9.0) / 36.0 * g}; };

  std::vector<Point> arch = cubic({18, 40}, {18, 34}, {23, 31}, {32, 31}, 12);
  const std::vector<Point> right = cubic({32, 31}, {41, 31}, {46, 34}, {46, 40}, 12);
  // Skips the first point of the right half, which repeats the last of the left and would add a
  // segment of zero length.
  arch.insert(arch.end(), right.begin() + 1, right.end());
  const std::vector<std::vector<Point>> lines = {
      arch,
      {{32, 30}, {32, 17}},
      {{24.5, 21.5}, {32, 14}, {39.5, 21.5}},
  };
  std::vector<Segment> out;
  for (const auto& line : lines) {
    for (std::size_t i = 1; i < line.size(); ++i) out.push_back({map(line[i - 1]), map(line[i])});
  }
  return out;
}

// Bézier polynomials in the curve parameter, not in time. The first control point is 0 on both
// axes, so its term drops out; 3 * 0.2 gives the 0.6.
double bezier_x(double u) { return 0.6 * (1.0 - u) * u * u + u * u * u; }
double bezier_y(double u) { return 3.0 * (1.0 - u) * u * u + u * u * u; }

}  // namespace

std::vector<Point> cubic(Point p0, Point p1, Point p2, Point p3, unsigned n) {
  std::vector<Point> out;
  out.reserve(std::size_t{n} + 1);
  for (unsigned i = 0; i <= n; ++i) {
    // With `n` 0 the division would be 0 / 0; the result is then just `p0`.
    const double t = n == 0 ? 0.0 : static_cast<double>(i) / n;
    const double u = 1.0 - t;
    const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
    out.push_back({w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y});
  }
  return out;
}

// `bezier_x` rises steadily on 0 … 1, so halving the interval closes in on the parameter whose x
// is `t`; its y is the eased value. The ends are only approached, never hit exactly.
double ease(double t) {
  double low = 0.0;
  double high = 1.0;
  for (int i = 0; i < 16; ++i) {
    const double mid = (low + high) / 2.0;
    if (t > bezier_x(mid)) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return bezier_y((low + high) / 2.0);
}

Image render(const HandleLook& look) {
  const double e = clamp_finite(look.expand, 0.0, 1.0);
  const double s = clamp_finite(look.scale, 0.5, 4.0);
  const double progress = clamp_finite(look.progress, 0.0, std::numeric_limits<double>::max());
  const double accent[3] = {clamp_finite(look.accent_red, 0.0, 255.0) / 255.0,
                            clamp_finite(look.accent_green, 0.0, 255.0) / 255.0,
                            clamp_finite(look.accent_blue, 0.0, 255.0) / 255.0};
  const auto& dot = kStatusColours[std::min<std::size_t>(look.status, 3)];

  Image image;
  // Rounded up so a fractional size still fits: at scale 1.5, unexpanded, 70.5 becomes 71 pixels.
  image.width = pixel_count((47.0 + 8.0 * e) * s);
  image.height = pixel_count((24.0 + 4.0 * e) * s);
  const double w = image.width;
  const double h = image.height;
  // Starts fully transparent; the loop skips pixels outside the tab and relies on this.
  image.pixels.assign(std::size_t{image.width} * image.height * 4, 0);

  const double radius = 12.0 * s;
  const double half_w = w / 2.0;
  const double half_h = h / 2.0;
  const std::vector<Segment> glyph = glyph_segments(s, e, h);
  // Half the line width plus half a pixel for the soft edge. At scale 1, unexpanded, that is
  // 0.8125 + 0.5, so a pixel centre 0.8125 from the line gets coverage 0.5.
  const double stroke = h > 0 ? s * (13.0 + 2.0 * e) * 4.5 / 72.0 + 0.5 : 0.0;
  const double dot_x = (33.0 + 6.0 * e) * s;
  const double dot_y = h / 2.0;
  // The bar is two points high and lies three points in from the free edge, whichever side that
  // is.
  const double bar_top = look.at_top ? h - 5.0 * s : 3.0 * s;
  // The bar grows from the centre both ways; full progress covers 56% of the width.
  const double bar_half = 0.28 * w * std::min(progress, 1.0);
  const double opacity = 0.75 + 0.25 * e;
  // Pixels farther from every segment than the stroke's reach get no glyph
  // coverage: only the glyph's box, grown by that reach, needs distances.
  double glyph_x0 = std::numeric_limits<double>::infinity(), glyph_y0 = glyph_x0;
  double glyph_x1 = -glyph_x0, glyph_y1 = -glyph_x0;
  for (const Segment& seg : glyph) {
    glyph_x0 = std::min({glyph_x0, seg.a.x, seg.b.x});
    glyph_x1 = std::max({glyph_x1, seg.a.x, seg.b.x});
    glyph_y0 = std::min({glyph_y0, seg.a.y, seg.b.y});
    glyph_y1 = std::max({glyph_y1, seg.a.y, seg.b.y});
  }
  glyph_x0 -= stroke;
  glyph_x1 += stroke;
  glyph_y0 -= stroke;
  glyph_y1 += stroke;

  for (std::uint32_t y = 0; y < image.height; ++y) {
    const double cy = y + 0.5;
    const double py = cy - half_h;
    // The free side's corners are rounded: the top ones when the tab sits
    // on the bottom edge, the bottom ones when it hangs from the top.
    const bool upper = py < 0.0;
    const double r = upper != look.at_top ? radius : 0.0;
    // Within one point of the attached edge the highlight is left out, so no line runs along that
    // edge.
    const bool near_attached = look.at_top ? cy < s : cy > h - s;
    const bool bar_row = progress > 0.0 && cy >= bar_top && cy <= bar_top + 2.0 * s;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const double cx = x + 0.5;
      const double px = cx - half_w;
      // Signed distance to the rounded rectangle, negative inside. `r` moves the corner centres
      // inward; with `r` 0 the corners are square. In the top left pixel of a 47 by 24 tab with
      // radius 12, `qx` and `qy` are both 11.5, so `d` is about 4.3 and the pixel is skipped.
      const double qx = std::abs(px) - half_w + r;
      const double qy = std::abs(py) - half_h + r;
      const double ox = std::max(qx, 0.0);
      const double oy = std::max(qy, 0.0);
      const double d = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
      const double c = std::clamp(0.5 - d, 0.0, 1.0);
      if (c <= 0.0) continue;

      double a = 0.94;
      // One value serves all three channels while the layers are grey. It is already multiplied by
      // alpha, as the blends below expect.
      double v = 0.94 * 23.0 / 255.0;
      if (!near_attached) {
        // Compares with the same shape inset by one point: 1 in the outer rim, falling to 0
        // further in. At scale 1, `d` = -0.5 gives 1 and `d` = -1.5 gives 0.
        const double hl = 1.0 - std::clamp(0.5 - (d + s), 0.0, 1.0);
        if (hl > 0.0) {
          const double hp = std::min(0.1 * hl, 1.0);
          a = hp + (1.0 - hp) * a;
          v = hp + (1.0 - hp) * v;
        }
      }

      double k = 0.0;
      if (cx >= glyph_x0 && cx <= glyph_x1 && cy >= glyph_y0 && cy <= glyph_y1) {
        double m = std::numeric_limits<double>::infinity();
        for (const Segment& seg : glyph) m = std::min(m, segment_distance(cx, cy, seg.a, seg.b));
        k = std::clamp(stroke - m, 0.0, 1.0);
      }
      a = (1.0 - k) * a + k;
      v = (1.0 - k) * v + k * 250.0 / 255.0;

      const double dist = std::hypot(cx - dot_x, cy - dot_y);
      const double q = std::clamp(3.0 * s + 0.5 - dist, 0.0, 1.0);
      double alpha = a * (1.0 - q) + q;
      double rgb[3];
      for (int i = 0; i < 3; ++i) rgb[i] = v * (1.0 - q) + dot[i] / 255.0 * q;

      // The bar comes last and replaces the colour instead of blending, so it covers glyph and
      // dot.
      if (bar_row && std::abs(cx - half_w) <= bar_half) {
        alpha = 1.0;
        for (int i = 0; i < 3; ++i) rgb[i] = accent[i];
      }

      // Colour and alpha take the same factor, which keeps the pixel premultiplied.
      const double o = c * opacity * 255.0;
      std::uint8_t* out = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      out[0] = to_byte(rgb[2] * o);
      out[1] = to_byte(rgb[1] * o);
      out[2] = to_byte(rgb[0] * o);
      out[3] = to_byte(alpha * o);
    }
  }
  return image;
}

Animation::Sample Animation::sample(bool want, bool immediate, Instant now, double pull) {
  // Starting from the current position and level keeps a reversal halfway from jumping: hiding at
  // position 0.4 runs from 0.4 to 0.
  if (want != shown) {
    shown = want;
    start = now;
    from = position;
    from_level = level;
  } else if (!start) {
    Sample out;
    if (immediate) {
      out = shown ? Sample{1.0, 1.0, false} : Sample{0.0, 0.0, false};
    } else {
      out = shown ? Sample{1.0, pull, pull < 1.0} : Sample{0.0, 0.0, false};
    }
    position = out.position;
    level = out.level;
    return out;
  }

  const double t = std::chrono::duration<double, std::milli>(now - *start).count();
  const double target = shown ? 1.0 : 0.0;
  Sample out;
  if (immediate) {
    out = {target, target, false};
  } else {
    // The target is set outright at the end because `ease` only comes near 1.
    out.position = t >= 200.0 ? target : from + (target - from) * ease(t / 200.0);
    if (shown) {
      out.level = pull;
      out.animating = t < 200.0 || pull < 1.0;
    } else {
      // The bar fades within 120 ms while the tab goes on moving until 200 ms, so `animating`
      // follows the longer time.
      out.level = t >= 120.0 ? 0.0 : (1.0 - ease(t / 120.0)) * from_level;
      out.animating = t < 200.0;
    }
  }
  position = out.position;
  level = out.level;
  return out;
}

}  // namespace qs::viewer::handle
