// Helpers over the host's monitor list (`MonitorInfo`, in the host's order):
// the pixel size of the whole desktop, the picture height a choice stands
// for, the next choice of the monitor cycle, and a choice's label. The
// viewer watches one monitor or, when the host allows it and the desktop is
// small enough, all displays at once. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/monitor.h"

namespace qs::viewer::displays {

// One monitor by the host's `index`, or all displays. Where a choice is
// optional, none stands for the first monitor of the list.
struct Choice {
  std::optional<std::uint32_t> monitor;  // none: all displays

  static Choice one(std::uint32_t index) { return Choice{index}; }
  static Choice all() { return Choice{}; }
  bool is_all() const { return !monitor; }
  friend bool operator==(const Choice&, const Choice&) = default;
};

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Pixels&, const Pixels&) = default;
};

// The largest desktop, in pixels each way, that all displays are offered for.
inline constexpr std::uint32_t kMaxAllDisplays = 8192;
// The frame the all-displays picture height is worked out against.
inline constexpr Pixels kAllDisplaysFrame{3840, 2160};

// The size in pixels of the desktop the monitors span: their rectangles in
// points (a scale that is not finite and above 0 counts as 1), laid out in
// a row in list order when any two overlap, scaled by the largest scale.
// None for an empty list.
std::optional<Pixels> desktop_pixels(std::span<const protocol::MonitorInfo> monitors);

// The picture height the choice stands for: the chosen monitor's height
// (the first monitor's when the index is unknown or there is no choice); for
// all displays, the height of a 16:9 picture with as many pixels as the
// desktop scaled into 3840 × 2160. None for an empty list.
std::optional<std::uint32_t> source_height(std::optional<Choice> choice,
                                           std::span<const protocol::MonitorInfo> monitors);

// The choice after `current` in the cycle: each monitor in list order, then
// all displays when allowed (two monitors or more and a desktop of at most
// 8192 × 8192 pixels). None when the cycle has fewer than two entries.
std::optional<Choice> next(std::optional<Choice> current, std::span<const protocol::MonitorInfo> monitors,
                           bool all_allowed);

// "all displays", or "Display N" with N the monitor's 1-based place in the
// list (index + 1 when it is not listed), followed by " · " and its name
// when it has one that says more than that.
std::string label(Choice choice, std::span<const protocol::MonitorInfo> monitors);

}  // namespace qs::viewer::displays
