// Display modes as the host records them, the mode asked of a virtual
// display, and the choices made among listed modes: the physical mode that
// best fits a viewer's screen, the size of a virtual display for a viewer,
// and the listed mode a virtual display is switched to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_config.h"

namespace qs::host::display {

// A display mode. Equal when all five fields are; `refresh` compares as a
// float, so a NaN is never equal.
struct Mode {
  std::uint32_t id = 0;
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points
  std::uint32_t pixels = 0;  // pixel width; pixels / width is the scale
  double refresh = 0;        // Hz, 0 when the display reports none
  friend bool operator==(const Mode&, const Mode&) = default;
  static Mode from(const platform::DisplayModeInfo& m) { return {m.id, m.width, m.height, m.pixels, m.refresh}; }
  // "Mode { id: 1, width: 1920, height: 1080, pixels: 3840, refresh: 60.0 }".
  std::string debug() const;
};

// The mode asked of a virtual display (also the helper's request).
struct VirtualMode {
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points
  bool hidpi = false;        // two pixels per point
  double refresh = 0;        // Hz
  friend bool operator==(const VirtualMode&, const VirtualMode&) = default;

  // The virtual display for a viewer screen of `width` × `height` points:
  // scaled down to the session's height cap (360–4320), even sizes, HiDPI
  // while the doubled height stays within 1.25 times the cap, the refresh
  // rate within the session's frame-rate cap (24–240; 60 when the viewer's
  // rate is unknown).
  static VirtualMode for_viewer(std::uint32_t width, std::uint32_t height, std::uint32_t max_height, double scale,
                                std::uint32_t viewer_refresh, std::uint32_t max_fps);
  // Steps shared with the layout match: the size and HiDPI choice only.
  static VirtualMode sized(std::uint32_t width, std::uint32_t height, std::uint32_t max_height, double scale);

  // The pixel size: the point size, doubled for HiDPI (in 64 bits, then
  // held to the u32 range).
  std::uint32_t pixel_width() const { return doubled(width); }
  std::uint32_t pixel_height() const { return doubled(height); }
  // "VirtualMode { width: 1920, height: 1080, hidpi: false, refresh: 60.0 }".
  std::string debug() const;
  // "virtual display 1920x1080 pt (HiDPI) @ 60 Hz".
  std::string description() const;

 private:
  std::uint32_t doubled(std::uint32_t v) const {
    const std::uint64_t p = hidpi ? std::uint64_t{v} * 2 : v;
    return p > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(p);
  }
};

// The physical mode change in force.
struct ModeChange {
  Mode before;               // the display's mode before the session's first change
  std::uint32_t display = 0;
  Mode applied;              // the mode the session switched to
};

// The viewer's screen.
struct ViewerDisplay {
  double scale = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;  // 0 = unknown
};

// A refresh rate in shortest decimal form, a whole number without fraction.
std::string rate_text(double hz);

// Viewer dimensions the virtual display accepts: 320–8192 × 240–8192.
bool virtual_dimensions_ok(std::uint32_t width, std::uint32_t height);

// The index of the listed physical mode that best fits a target of
// `width` × `height` under the height cap `max_height` (clamped to
// 360–2160) at refresh `refresh`; nullopt when no mode takes part (at least
// 640 × 360 and within the cap).
std::optional<std::size_t> best_physical_mode(const std::vector<Mode>& modes, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t max_height, double refresh);
// The score of one mode against the target size and refresh (lower wins).
double physical_mode_score(const Mode& mode, double target_width, double target_height, double refresh);

// Whether the winner's shape is within 5 % (in log ratio) of the target's.
bool same_shape(const Mode& winner, std::uint32_t width, std::uint32_t height);

// The listed mode of `width` × `height` at pixel width `pixels` closest to
// `refresh`; a mode not usable for the desktop weighs 1000 more. Nullopt
// when none has that size.
std::optional<std::size_t> best_virtual_mode(const std::vector<platform::DisplayModeInfo>& listed,
                                             std::uint32_t width, std::uint32_t height, std::uint32_t pixels,
                                             double refresh);

}  // namespace qs::host::display
