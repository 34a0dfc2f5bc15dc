// The display list: the host's displays named and ordered the same way for
// the capture choice by index, the monitor records sent to the viewer, and
// the `bench` and `status` commands. The main display and the session's
// virtual display come first, then by position and identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/capture/context.h"
#include "host/capture/virtual_display.h"
#include "protocol/monitor.h"

namespace qs::host::capture {

struct DisplayEntry {
  std::string name;      // "Display {}" with the 1-based position
  double scale = 1.0;    // pixel width ÷ rounded point width
  std::uint32_t index = 0;
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  std::int32_t x = 0;        // frame origin in points
  std::int32_t y = 0;
  std::uint32_t display_id = 0;
  bool primary = false;
  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

// Whether display a comes before display b.
bool display_order(const platform::ShareableDisplay& a, const platform::ShareableDisplay& b,
                   std::uint32_t main_id, const std::optional<VirtualDisplay>& virtual_display);
// Sorts in display order.
void sort_displays(std::vector<platform::ShareableDisplay>& displays, std::uint32_t main_id,
                   const std::optional<VirtualDisplay>& virtual_display);

// A frame coordinate in points as a whole number: rounded half away from
// zero, clamped to the i32 range, not-a-number 0.
std::int32_t frame_coordinate(double v);

// The pixel size of one display.
PixelSize display_pixel_size(const CaptureContext& ctx, const platform::ShareableDisplay& display);

// The display list; "ScreenCaptureKit: {}" when the displays cannot be read.
// In synthetic mode one "Synthetic display" of 1920 × 1080.
Result<std::vector<DisplayEntry>> list_displays(const CaptureContext& ctx);
Result<std::vector<DisplayEntry>> list_displays();

// Monitor records of the entries; with a filter identifier that an entry
// has, only those entries (a single one reported with index 0).
std::vector<protocol::MonitorInfo> monitor_records(const std::vector<DisplayEntry>& entries,
                                                   std::optional<std::uint32_t> filter);
// Lists the displays and builds their records; a listing error gives none.
std::vector<protocol::MonitorInfo> monitor_list(const CaptureContext& ctx, std::optional<std::uint32_t> filter);
std::vector<protocol::MonitorInfo> monitor_list(std::optional<std::uint32_t> filter);

}  // namespace qs::host::capture
