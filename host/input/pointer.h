// Pointer injection: absolute and relative moves, button presses with click
// counting, scrolling, the modifier flags of pointer events and the display
// geometry absolute positions map onto. Runs on the input thread.
//
// Every number from the viewer becomes an integer through the saturating
// conversions of base/numbers.h: NaN gives 0, infinities clamp.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/result.h"
#include "host/input/state.h"

namespace qs::host::input {

// Recomputes the geometry from the displays and the target; never fails.
void refresh_pointer_geometry(InjectorState& s);

// Maps fractions (0..1, clamped; non-finite → 0) of the target onto global
// coordinates, and gives the rectangle relative motion is clamped to.
struct Mapped {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
Mapped map_absolute(const Geometry& g, double x, double y);
Rect motion_bounds(const Geometry& g);

// The modifier flags of a pointer event for the held DOM key codes.
std::uint64_t modifier_flags(const InjectorState& s);

Result<Point> mouse_position(InjectorState& s, Instant now);

struct AbsoluteMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct RelativeMove {
  double dx = 0;
  double dy = 0;
};
Result<void> post_mouse_move(InjectorState& s, std::variant<AbsoluteMove, RelativeMove> request, Rect bounds);
Result<void> post_mouse_button(InjectorState& s, std::uint8_t b, bool pressed,
                               std::optional<AbsoluteMove> position);

// The viewer's messages.
Result<void> absolute_move(InjectorState& s, double x, double y);
Result<void> relative_move(InjectorState& s, double dx, double dy);
// `md`/`mu`: updates the held set, then posts.
Result<void> button(InjectorState& s, std::uint8_t b, bool pressed, double x, double y);
Result<void> scroll(InjectorState& s, double dx, double dy);

// Forgets the last posted and virtual positions, the remainder and the
// cached visibility (new target, or everything released).
void forget_pointer_caches(InjectorState& s);

}  // namespace qs::host::input
