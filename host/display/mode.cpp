/*
 * Turns a viewer's screen size, scale and rate limits into a mode for a virtual display, and ranks
 * listed modes by a cost where the lowest wins. Viewer sizes are scaled down to a clamped height
 * cap, never up, before they are used as a target. The two choosers return an index into the very
 * list they were given, so callers must look it up in that list. Nothing here keeps state or
 * changes a display.
 */
#include "host/display/mode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>

#include "base/numbers.h"

namespace qs::host::display {
namespace {

// A float written the way the debug forms show it: "60.0", "59.94".
std::string debug_float(double v) {
  std::string s = fmt::format("{}", v);
  // A finite whole number prints without a point, so ".0" is added; the finite test keeps "inf"
  // and "nan" as they are.
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::uint32_t even(double v) {
  // Clearing the lowest bit turns an odd size into the even one below it: 1081 becomes 1080.
  return round_saturating<std::uint32_t>(v, 0) & ~std::uint32_t{1};
}

}  // namespace

std::string Mode::debug() const {
  return fmt::format("Mode {{ id: {}, width: {}, height: {}, pixels: {}, refresh: {} }}", id, width, height, pixels,
                     debug_float(refresh));
}

std::string VirtualMode::debug() const {
  return fmt::format("VirtualMode {{ width: {}, height: {}, hidpi: {}, refresh: {} }}", width, height, hidpi,
                     debug_float(refresh));
}

std::string VirtualMode::description() const {
  return fmt::format("virtual display {}x{} pt{} @ {} Hz", width, height, hidpi ? " (HiDPI)" : "", rate_text(refresh));
}

std::string rate_text(double hz) { return fmt::format("{}", hz); }

bool virtual_dimensions_ok(std::uint32_t width, std::uint32_t height) {
  return width >= 320 && width <= 8192 && height >= 240 && height <= 8192;
}

VirtualMode VirtualMode::sized(std::uint32_t width, std::uint32_t height, std::uint32_t max_height, double scale) {
  const double cap = std::clamp<std::uint32_t>(max_height, 360, 4320);
  // One factor serves both sides, so the shape survives: 2560x1600 under a cap of 1080 gives 0.675
  // and thus 1728x1080. The height test avoids a division by zero.
  const double k = height == 0 ? 1.0 : std::min(cap / height, 1.0);
  VirtualMode m;
  m.width = even(k * width);
  m.height = even(k * height);
  // In 64 bits: the doubled height never wraps.
  const std::uint64_t c = static_cast<std::uint64_t>(cap);
  m.hidpi = std::isfinite(scale) && scale >= 1.5 && c + c / 4 >= 2 * std::uint64_t{m.height};
  return m;
}

VirtualMode VirtualMode::for_viewer(std::uint32_t width, std::uint32_t height, std::uint32_t max_height, double scale,
                                    std::uint32_t viewer_refresh, std::uint32_t max_fps) {
  VirtualMode m = sized(width, height, max_height, scale);
  const std::uint32_t p = std::clamp<std::uint32_t>(max_fps, 24, 240);
  // With a cap of 120, a 144 Hz viewer gets 120 and an unknown rate gets 60; a viewer reporting 10
  // Hz is raised to 24 on the next line.
  const std::uint32_t r = viewer_refresh != 0 ? std::min(p, viewer_refresh) : std::min<std::uint32_t>(p, 60);
  m.refresh = std::max<std::uint32_t>(r, 24);
  return m;
}

double physical_mode_score(const Mode& mode, double tw, double th, double refresh) {
  const double w = mode.width, h = mode.height, r = mode.refresh;
  // Logarithms make the cost depend on ratios. A side twice too large costs 2 x 0.69 and one half
  // as large only 0.69, because the positive part is added again. The difference a - b measures
  // distortion and weighs three times. Refresh and density are mere tie-breakers: 10 Hz off costs
  // 0.001, as much as one step of density earns.
  const double a = std::log(w / tw), b = std::log(h / th);
  const double low = r > 0 && r < 50 ? 2.0 : 0.0;
  const double density = std::min(static_cast<double>(mode.pixels) / w, 2.0);
  return std::abs(r - refresh) / 10000 + std::max(a, 0.0) + std::max(b, 0.0) + std::abs(a) + std::abs(b) +
         3 * std::abs(a - b) + low - density / 1000;
}

namespace {
// The total order of floats (as Rust's total_cmp): -NaN < -inf < … < inf < NaN.
std::int64_t total_key(double v) {
  std::int64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // For a negative value the shift yields a mask of all bits but the sign, so larger magnitudes
  // get smaller keys; positive values stay unchanged.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
}  // namespace

std::optional<std::size_t> best_physical_mode(const std::vector<Mode>& modes, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t max_height, double refresh) {
  const std::uint32_t cap = std::clamp<std::uint32_t>(max_height, 360, 2160);
  const double k = height == 0 ? 1.0 : std::min(static_cast<double>(cap) / height, 1.0);
  const double tw = k * width, th = k * height;
  std::optional<std::size_t> best;
  std::int64_t best_key = 0;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const Mode& m = modes[i];
    if (m.width < 640 || m.height < 360 || m.height > cap) continue;
    const std::int64_t key = total_key(physical_mode_score(m, tw, th, refresh));
    // The strict comparison keeps the earlier mode on a tie. Integer keys also give a definite
    // order when a score is NaN.
    if (!best || key < best_key) {
      best = i;
      best_key = key;
    }
  }
  return best;
}

bool same_shape(const Mode& winner, std::uint32_t width, std::uint32_t height) {
  const double w = winner.width, h = winner.height == 0 ? 1 : winner.height;
  const double tw = width, th = height == 0 ? 1 : height;
  // 1366x768 passes for a 1920x1080 target, while 16:10 against 16:9 differs by about 0.105 and
  // fails.
  return !(std::abs(std::log((w / h) / (tw / th))) > 0.05);
}

std::optional<std::size_t> best_virtual_mode(const std::vector<platform::DisplayModeInfo>& listed,
                                             std::uint32_t width, std::uint32_t height, std::uint32_t pixels,
                                             double refresh) {
  std::optional<std::size_t> best;
  double best_cost = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& m = listed[i];
    if (m.width != width || m.height != height || m.pixels != pixels) continue;
    // The penalty outweighs ordinary rate differences: a usable 30 Hz mode costs 30 for a 60 Hz
    // request, an unusable 60 Hz mode 1000.
    const double cost = std::abs(m.refresh - refresh) + (m.usable ? 0.0 : 1000.0);
    if (!best || cost < best_cost) {
      best = i;
      best_cost = cost;
    }
  }
  return best;
}

}  // namespace qs::host::display
