// Where the video picture sits in the window: fitted, filling the window or
// at its native size, times the user's zoom and moved by the user's pan. The
// transform is in page units (window points on a desktop), with the pan the
// offset of the picture's centre from the window's centre. Every size and
// scale that comes in is checked first: a window that is not finite and
// positive counts as 1 × 1, a picture as 16 × 9, a scale as 1.0, and the
// user's gestures with a number that is not finite change nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "viewer/shell/from_ui.h"
#include "viewer/shell/to_ui.h"

namespace qs::viewer::ui {

// A rectangle in window points from the top left of the content area.
using Rect = bridge::PixelRect;

struct ViewSize {
  double width = 0, height = 0;
  friend bool operator==(const ViewSize&, const ViewSize&) = default;
};

struct ViewPoint {
  double x = 0, y = 0;
  friend bool operator==(const ViewPoint&, const ViewPoint&) = default;
};

enum class Scaling : std::uint8_t { Fit, Fill, Native };

// The scaling a "scaling" setting value names: "fill", "native", else fit.
Scaling scaling_of(const protocol::JsonValue* value);

struct ViewTransform {
  std::optional<ViewSize> native;  // expected picture size in pixels (native mode)
  ViewSize window{1280, 720};      // window content size in page units
  ViewSize picture{16, 9};         // decoded picture size in pixels
  double scale = 1.0;              // device pixels per point
  std::optional<ViewPoint> drag;   // last pointer position of a pan drag
  double zoom = 1.0;
  ViewPoint pan;
  Scaling scaling = Scaling::Fit;
  bool pan_view = false;
  bool user_zoomed = false;

  // The user's zoom range; the native mode may place the zoom down to 0.1.
  static constexpr double kMinZoom = 1.0, kMaxZoom = 5.0;

  // Works out the zoom again (unless the user chose it) and keeps the pan
  // within the picture's reach.
  void place();
  // Takes new geometry (checked first) and places again when any of it changed.
  void resize(bool native_known, ViewSize native_size, ViewSize window_size, ViewSize picture_size, double scale);
  // Zooms by `factor` about (x, y) (page units from the window's top left)
  // and moves by (dx, dy).
  void gesture(double factor, double dx, double dy, double x, double y);
  void set_zoom(double zoom);

  // min(W / w, H / h) of the checked sizes, at least the smallest normal double.
  double fit() const;
  // The shown picture's size and where it sits, in page units.
  ViewSize shown() const;
  Rect rect() const;
  // The checked window and picture sizes.
  ViewSize checked_window() const;
  ViewSize checked_picture() const;
  // What the page's "view" message carries.
  bridge::ViewState state() const;

  // Every value is finite, the sizes and scale positive, the zoom within
  // [0.1, 5] and the pan within its bounds.
  bool valid() const;

 private:
  void clamp_pan();
};

}  // namespace qs::viewer::ui
