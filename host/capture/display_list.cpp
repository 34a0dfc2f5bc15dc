/*
 * Builds the ordered list of displays and derives the monitor records from it. Listing reads the
 * shareable displays, sorts them and only then numbers them, so name and index follow the sorted
 * position; each entry gets its pixel size from the first source that gives a usable one.
 * Filtering works on the finished entries, so a record keeps the name it has in the full list. The
 * overloads without a context make a fresh process context for each call.
 */
#include "host/capture/display_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/numbers.h"

namespace qs::host::capture {
namespace {

bool is_virtual(const platform::ShareableDisplay& d, const std::optional<VirtualDisplay>& v) {
  return v && v->id == d.display_id;
}

// The main and the virtual display share rank 0, so between those two the position decides.
int rank(const platform::ShareableDisplay& d, std::uint32_t main_id,
         const std::optional<VirtualDisplay>& v) {
  return d.display_id == main_id || is_virtual(d, v) ? 0 : 1;
}

std::uint32_t rounded_points(double v) { return round_saturating<std::uint32_t>(v, 0); }

}  // namespace

std::int32_t frame_coordinate(double v) { return round_saturating<std::int32_t>(v, 0); }

bool display_order(const platform::ShareableDisplay& a, const platform::ShareableDisplay& b, std::uint32_t main_id,
                   const std::optional<VirtualDisplay>& v) {
  const int ra = rank(a, main_id, v), rb = rank(b, main_id, v);
  if (ra != rb) return ra < rb;
  // Rounded values are compared, so not-a-number counts as 0 and the order stays consistent, which
  // the sort requires. Displays at x 0.2 and 0.4 tie here and go on to y.
  const std::int32_t ax = frame_coordinate(a.x), bx = frame_coordinate(b.x);
  if (ax != bx) return ax < bx;
  const std::int32_t ay = frame_coordinate(a.y), by = frame_coordinate(b.y);
  if (ay != by) return ay < by;
  return a.display_id < b.display_id;
}

void sort_displays(std::vector<platform::ShareableDisplay>& displays, std::uint32_t main_id,
                   const std::optional<VirtualDisplay>& v) {
  std::stable_sort(displays.begin(), displays.end(),
                   [&](const auto& a, const auto& b) { return display_order(a, b, main_id, v); });
}

// Tries the virtual display's own size, then point size times scale, then the display mode, and
// last the rounded point size, as if the scale were 1.
PixelSize display_pixel_size(const CaptureContext& ctx, const platform::ShareableDisplay& display) {
  if (const auto v = capture::virtual_display(); is_virtual(display, v)) return {v->width, v->height};
  if (ctx.screen) {
    const std::optional<float> s = ctx.screen->point_pixel_scale(display);
    // Only a finite scale from 1 to 4 is accepted: 1440 points at 2.0 give 2880 pixels. Otherwise
    // the display mode is tried next.
    if (s && std::isfinite(*s) && *s >= 1.0f && *s <= 4.0f && display.width != 0) {
      const float w = to_float_saturating(display.width) * *s;
      const float h = to_float_saturating(display.height) * *s;
      return {round_saturating<std::uint32_t>(w, 0), round_saturating<std::uint32_t>(h, 0)};
    }
  }
  if (ctx.displays) {
    if (auto mode = ctx.displays->display_mode_pixels(display.display_id); mode && mode->width && mode->height) {
      return *mode;
    }
  }
  return {rounded_points(display.width), rounded_points(display.height)};
}

Result<std::vector<DisplayEntry>> list_displays(const CaptureContext& ctx) {
  if (ctx.synthetic) {
    // Answered before the screen layer is looked at, so synthetic mode works without one.
    return std::vector<DisplayEntry>{DisplayEntry{"Synthetic display", 1.0, 0, 1920, 1080, 0, 0, 0, true}};
  }
  if (!ctx.screen) return fail("ScreenCaptureKit: no screen capture on this platform");
  auto content = ctx.screen->shareable_displays();
  if (!content) return fail("ScreenCaptureKit: " + content.error().to_string());
  const std::uint32_t main_id = ctx.displays ? ctx.displays->main_display_id() : 0;
  const auto v = capture::virtual_display();
  std::vector<platform::ShareableDisplay> displays = std::move(*content);
  sort_displays(displays, main_id, v);

  std::vector<DisplayEntry> out;
  out.reserve(displays.size());
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    const PixelSize px = display_pixel_size(ctx, d);
    DisplayEntry e;
    e.name = fmt::format("Display {}", i + 1);
    e.index = static_cast<std::uint32_t>(i);
    e.width = px.width;
    e.height = px.height;
    const std::uint32_t point_width = rounded_points(d.width);
    // 2880 pixels over 1440 points give 2.0. A pixel width of 0 would give 0, which the next line
    // turns into 1.0, so the scale handed out is positive.
    e.scale = point_width == 0 ? 1.0 : static_cast<double>(px.width) / point_width;
    if (!(std::isfinite(e.scale) && e.scale > 0)) e.scale = 1.0;
    e.x = frame_coordinate(d.x);
    e.y = frame_coordinate(d.y);
    e.display_id = d.display_id;
    e.primary = d.display_id == main_id;
    // The virtual display is reported at the origin and as primary whatever its real frame; its
    // index still comes from the sort, which used that frame.
    if (is_virtual(d, v)) {
      e.x = 0;
      e.y = 0;
      e.primary = true;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<DisplayEntry>> list_displays() { return list_displays(process_context()); }

std::vector<protocol::MonitorInfo> monitor_records(const std::vector<DisplayEntry>& entries,
                                                   std::optional<std::uint32_t> filter) {
  std::vector<const DisplayEntry*> taken;
  if (filter) {
    for (const auto& e : entries) {
      if (e.display_id == *filter) taken.push_back(&e);
    }
  }
  const bool filtered = !taken.empty();
  // A filter that matches nothing falls back to the whole list, as if none were given.
  if (!filtered) {
    for (const auto& e : entries) taken.push_back(&e);
  }
  std::vector<protocol::MonitorInfo> out;
  for (const DisplayEntry* e : taken) {
    protocol::MonitorInfo m;
    // A single match is renumbered: entry 2 goes out with index 0 but is still named "Display 3".
    m.index = filtered && taken.size() == 1 ? 0 : e->index;
    m.name = e->name;
    m.width = e->width;
    m.height = e->height;
    m.x = e->x;
    m.y = e->y;
    m.scale = e->scale;
    m.primary = e->primary;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<protocol::MonitorInfo> monitor_list(const CaptureContext& ctx, std::optional<std::uint32_t> filter) {
  auto entries = list_displays(ctx);
  if (!entries) return {};
  return monitor_records(*entries, filter);
}

std::vector<protocol::MonitorInfo> monitor_list(std::optional<std::uint32_t> filter) {
  return monitor_list(process_context(), filter);
}

}  // namespace qs::host::capture
