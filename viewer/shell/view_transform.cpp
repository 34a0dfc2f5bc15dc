/*
 * Keeps a zoom and a pan, and derives the picture's rectangle from them whenever it is asked for.
 * New geometry enters through resize, which stores checked values and calls place to choose the
 * zoom for the scaling mode. Gestures and set_zoom mark the zoom as the user's, after which place
 * leaves it alone. Each of these paths ends by limiting the pan, because its range depends on the
 * sizes and zoom just set.
 */
#include "viewer/shell/view_transform.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qs::viewer::ui {

namespace {

constexpr double kTiny = std::numeric_limits<double>::min();

bool positive(double v) { return std::isfinite(v) && v > 0; }

// One bad side replaces both, so 0 × 720 becomes the whole fallback and not a mixed shape.
ViewSize checked(ViewSize s, ViewSize fallback) {
  return positive(s.width) && positive(s.height) ? s : fallback;
}

// std::clamp with a value that is not a number taken as the low end.
double bounded(double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

}  // namespace

Scaling scaling_of(const protocol::JsonValue* value) {
  if (!value || !value->is_string()) return Scaling::Fit;
  const auto& text = value->get_ref<const std::string&>();
  if (text == "fill") return Scaling::Fill;
  if (text == "native") return Scaling::Native;
  return Scaling::Fit;
}

ViewSize ViewTransform::checked_window() const { return checked(window, {1, 1}); }
ViewSize ViewTransform::checked_picture() const { return checked(picture, {16, 9}); }

double ViewTransform::fit() const {
  const ViewSize w = checked_window(), p = checked_picture();
  return std::max(std::min(w.width / p.width, w.height / p.height), kTiny);
}

ViewSize ViewTransform::shown() const {
  const ViewSize p = checked_picture();
  const double f = zoom * fit();
  return {f * p.width, f * p.height};
}

Rect ViewTransform::rect() const {
  const ViewSize w = checked_window(), s = shown();
  return {pan.x + (w.width - s.width) / 2, pan.y + (w.height - s.height) / 2, s.width, s.height};
}

void ViewTransform::clamp_pan() {
  const ViewSize w = checked_window(), s = shown();
  // The pan may reach half of what overhangs the window: 1600 shown in 1280 allows ±160. A picture
  // that fits gets 0 and stays centred.
  const double half_x = std::max((s.width - w.width) / 2, 0.0);
  const double half_y = std::max((s.height - w.height) / 2, 0.0);
  pan.x = bounded(pan.x, -half_x, half_x);
  pan.y = bounded(pan.y, -half_y, half_y);
}

void ViewTransform::place() {
  if (!user_zoomed) {
    switch (scaling) {
      case Scaling::Fit:
        zoom = 1.0;
        pan = {};
        break;
      case Scaling::Fill: {
        const double a = window.width / picture.width, b = window.height / picture.height;
        // Zoom is relative to the fitted size, so filling takes the ratio of the two scales. A
        // 1024 × 768 picture in 1280 × 720 gives 1.25 / 0.9375, about 1.33, and is shown as 1280 ×
        // 960.
        zoom = bounded(std::max(a, b) / std::max(std::min(a, b), 0.001), kMinZoom, kMaxZoom);
        pan = {};
        break;
      }
      case Scaling::Native: {
        const ViewSize n = native.value_or(picture);
        const double t = std::min(window.width / n.width, window.height / n.height);
        // Cancels the fit so one picture pixel covers one device pixel: 2560 × 1440 in 1280 × 720
        // points at scale 2 gives 1 / (2 × 0.5) = 1. Unlike the other modes, the pan is kept.
        zoom = bounded(1.0 / (scale * std::max(t, 0.001)), 0.1, kMaxZoom);
        break;
      }
    }
  }
  clamp_pan();
}

void ViewTransform::resize(bool native_known, ViewSize native_size, ViewSize window_size, ViewSize picture_size,
                           double next_scale) {
  const ViewSize w = checked(window_size, {1, 1});
  const ViewSize p = checked(picture_size, {16, 9});
  const double s = positive(next_scale) ? next_scale : 1.0;
  std::optional<ViewSize> n;
  if (native_known && positive(native_size.width) && positive(native_size.height)) n = native_size;
  // The comparison uses checked values, and a change of scaling alone does not get past it; that
  // needs its own call to place.
  if (w == window && p == picture && s == scale && n == native) return;
  window = w;
  picture = p;
  scale = s;
  native = n;
  place();
}

void ViewTransform::gesture(double factor, double dx, double dy, double x, double y) {
  if (!std::isfinite(factor) || !std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(x) ||
      !std::isfinite(y) || factor <= 0)
    return;
  user_zoomed = true;
  const double before = zoom;
  const double after = bounded(factor * zoom, kMinZoom, kMaxZoom);
  const ViewSize w = checked_window();
  const double px = x - w.width / 2, py = y - w.height / 2;
  // The ratio really applied, not `factor`, so at the zoom limit the picture does not slide.
  const double k = after / before;
  // Keeps the picture point under (x, y) in place: 320 right of centre, zooming 1 to 2 from pan 0
  // gives -320.
  pan = {px - k * (px - pan.x) + dx, py - k * (py - pan.y) + dy};
  zoom = after;
  clamp_pan();
}

void ViewTransform::set_zoom(double z) {
  if (!std::isfinite(z)) return;
  user_zoomed = true;
  zoom = bounded(z, kMinZoom, kMaxZoom);
  clamp_pan();
}

bridge::ViewState ViewTransform::state() const {
  return bridge::ViewState{zoom, pan.x, pan.y, pan_view, picture.width, picture.height};
}

bool ViewTransform::valid() const {
  const ViewSize w = checked_window(), s = shown();
  const double half_x = std::max((s.width - w.width) / 2, 0.0);
  const double half_y = std::max((s.height - w.height) / 2, 0.0);
  // A little room for rounding in the bounds' own arithmetic.
  const double slack = 1e-9 * std::max({1.0, half_x, half_y});
  // Tests the stored fields themselves, since the checked sizes would hide a bad one behind its
  // fallback.
  return positive(window.width) && positive(window.height) && positive(picture.width) &&
         positive(picture.height) && positive(scale) && std::isfinite(zoom) && zoom >= 0.1 && zoom <= kMaxZoom &&
         std::isfinite(pan.x) && std::isfinite(pan.y) && std::fabs(pan.x) <= half_x + slack &&
         std::fabs(pan.y) <= half_y + slack && (!native || (positive(native->width) && positive(native->height)));
}

}  // namespace qs::viewer::ui
