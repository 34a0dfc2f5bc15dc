// What the viewer tells the host agent about itself when it opens a session
// (the `caps` of its `hello`): frame rate and picture height it wants at most,
// the codecs it decodes, its program, whether it draws the pointer itself,
// and, when known, its screen and its window.
//
// The screen and the window are read leniently: whatever stands in those
// members, the capabilities are read, and a screen or window that does not
// fit the rules below is simply absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/wire.h"

namespace qs::protocol {

// The screen that shows the viewer's window.
struct ViewerDisplay {
  std::uint32_t width = 0;    // points
  std::uint32_t height = 0;   // points
  double scale = 1.0;         // pixels per point; as sent, unchecked
  std::uint32_t refresh = 0;  // highest refresh rate in Hz; 0 when not given

  static constexpr auto json_shape() {
    using namespace shape;
    using D = ViewerDisplay;
    return record("ViewerDisplay", required("width", &D::width), required("height", &D::height),
                  required("scale", &D::scale).whole_as_integer(), required("refresh", &D::refresh));
  }
  friend bool operator==(const ViewerDisplay&, const ViewerDisplay&) = default;

  // For log lines: "ViewerDisplay { width: 1512, height: 982, scale: 2.0, refresh: 120 }".
  std::string debug_text() const;

  // Writes one member of an object being written in compact form: a comma
  // unless it is the object's first member, the key, then the display object
  // or `null` for no display.
  static void serialize_member(std::string& out, bool& first, std::string_view key,
                               const std::optional<ViewerDisplay>& display);
};

// The size of the viewer's window, when the viewer asks the host to match it.
struct ViewerWindow {
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points

  static constexpr auto json_shape() {
    using namespace shape;
    return record("ViewerWindow", required("width", &ViewerWindow::width),
                  required("height", &ViewerWindow::height));
  }
  friend bool operator==(const ViewerWindow&, const ViewerWindow&) = default;
};

// Reads a screen from whatever JSON value stands in `display`; never fails.
// An object needs `width` and `height` (`scale` defaults to 1, `refresh` to
// 0), an array holds two to four numbers in that order; every given member
// must be a number and no key may repeat. Width and height must lie in
// 0..65535 and are rounded half away from zero; `refresh` outside 0..65535
// becomes 0. Anything else gives none.
std::optional<ViewerDisplay> lenient_display(JsonView value);

// Reads a window from whatever JSON value stands in `window`; never fails.
// An object holding `width` and `height` once each, or an array of exactly
// two numbers; both must lie in 1..65535 and are rounded half away from zero.
// Anything else gives none.
std::optional<ViewerWindow> lenient_window(JsonView value);

struct ViewerCapabilities {
  std::uint32_t max_fps = 0;     // frames per second
  std::uint32_t max_height = 0;  // pixels
  std::vector<std::string> codecs;  // RTP media types, e.g. "video/H265"
  std::string user_agent;
  bool local_cursor = false;  // the viewer draws the host's pointer itself
  std::optional<ViewerDisplay> display;
  std::optional<ViewerWindow> window;

  static constexpr auto json_shape() {
    using namespace shape;
    using C = ViewerCapabilities;
    return record("ViewerCapabilities", required("maxFps", &C::max_fps), required("maxHeight", &C::max_height),
                  defaulted("codecs", &C::codecs), defaulted("userAgent", &C::user_agent),
                  defaulted("localCursor", &C::local_cursor), lenient("display", &C::display, &lenient_display),
                  lenient("window", &C::window, &lenient_window));
  }
  friend bool operator==(const ViewerCapabilities&, const ViewerCapabilities&) = default;

  // Compact text (appended) and JSON-value forms.
  void serialize(std::string& out) const { write_compact(out, *this); }
  void serialize(JsonValue& out) const { out = to_value(*this); }
};

}  // namespace qs::protocol
