/*
 * Reads the window's screen facts and converts them into the display record a session announces,
 * refusing unusable sizes.
 */
#include "viewer/macos/screen.h"

#include "base/numbers.h"

namespace qs::viewer::macos {

std::optional<protocol::ViewerDisplay> viewer_display(double width, double height, double scale, double max_fps) {
  // NaN fails every test.
  if (!(width > 0 && height > 0 && scale > 0)) return std::nullopt;
  protocol::ViewerDisplay d;
  d.width = round_saturating<std::uint32_t>(width);
  d.height = round_saturating<std::uint32_t>(height);
  d.scale = scale;
  // Not tested above, so a refresh rate of 0 is passed on as 0.
  d.refresh = round_saturating<std::uint32_t>(max_fps);
  return d;
}

std::optional<protocol::ViewerDisplay> window_display(platform::WindowShell& shell) {
  // Starting at 0 means a width, height or scale left unwritten yields none.
  double width = 0, height = 0, scale = 0, max_fps = 0;
  shell.qs_display_info(&width, &height, &scale, &max_fps);
  return viewer_display(width, height, scale, max_fps);
}

}  // namespace qs::viewer::macos
