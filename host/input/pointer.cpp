/*
 * Turns the viewer's fractions, deltas and wheel amounts into platform mouse and scroll events.
 * Absolute positions go through map_absolute and the cached Geometry; both kinds of move meet in
 * post_mouse_move and buttons in post_mouse_button, and both end in post, whose last_posted feeds
 * the next mouse_position. Fractions of a pixel or wheel step are carried in remainder and
 * scroll_remainder, so slow motion adds up instead of being lost. pressed_order decides whether a
 * move is sent as a plain move or a drag, so moves and buttons must share one state.
 */
#include "host/input/pointer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numbers.h"

namespace qs::host::input {

namespace {

using platform::MouseButton;
using platform::MouseEventType;

constexpr auto kPositionCache = std::chrono::milliseconds(60);
constexpr auto kVisibilityCache = std::chrono::milliseconds(4);
constexpr double kDoubleClickDistance = 4.0;

// The event kinds and platform number of one DOM button. The numbers differ from the DOM's: middle
// is 1 there and 2 here, right the reverse. Back and forward share the middle button's kinds and
// differ in the number alone.
struct ButtonKinds {
  MouseEventType down, up, drag;
  MouseButton cg;
  std::int64_t number;
};

// DOM button 0 left, 1 middle, 2 right, 3 back, 4 forward.
constexpr ButtonKinds kButtons[5] = {
    {MouseEventType::LeftDown, MouseEventType::LeftUp, MouseEventType::LeftDragged, MouseButton::Left, 0},
    {MouseEventType::OtherDown, MouseEventType::OtherUp, MouseEventType::OtherDragged, MouseButton::Center, 2},
    {MouseEventType::RightDown, MouseEventType::RightUp, MouseEventType::RightDragged, MouseButton::Right, 1},
    {MouseEventType::OtherDown, MouseEventType::OtherUp, MouseEventType::OtherDragged, MouseButton::Center, 3},
    {MouseEventType::OtherDown, MouseEventType::OtherUp, MouseEventType::OtherDragged, MouseButton::Center, 4},
};

// Onto a target display a non-finite fraction counts as 0; onto the main
// display only NaN does, and infinities clamp.
double unit(double v, bool onto_target) {
  if (std::isnan(v) || (onto_target && !std::isfinite(v))) return 0.0;
  return std::clamp(v, 0.0, 1.0);
}

// Integer part toward zero, saturated to 64 bits.
std::int64_t truncate64(double v) { return round_saturating<std::int64_t>(std::trunc(v)); }

bool cursor_visible(InjectorState& s, Instant now) {
  if (s.visibility) {
    auto [answer, at] = *s.visibility;
    // A clock that stepped back counts as a fresh answer, here and in mouse_position.
    if (now < at || now - at < kVisibilityCache) return answer;
  }
  bool answer = s.env.cursor_visible();
  s.visibility = {answer, now};
  return answer;
}

Result<void> post(InjectorState& s, const platform::MouseEvent& e, Instant now) {
  // Stored before sending and whatever the result, so quick relative moves build on the point just
  // posted without asking the system for it.
  s.last_posted = {{e.x, e.y}, now};
  return s.injector.post_mouse(e);
}

}  // namespace

void forget_pointer_caches(InjectorState& s) {
  s.last_posted.reset();
  s.virtual_position.reset();
  s.remainder = {};
  s.visibility.reset();
}

void refresh_pointer_geometry(InjectorState& s) {
  Geometry& g = s.geometry;
  g.refreshed = s.clock.now();
  // Cleared first, so a chosen display that is no longer listed leaves no target and positions
  // fall back to the main display.
  g.target.reset();
  // While a virtual display is in use its size stands for the main display and the chosen target
  // is ignored. The upper 32 bits are the width, the lower 32 the height.
  if (std::uint64_t v = s.env.virtual_display_size(); v != 0) {
    g.main_width = clamp_to<std::int32_t>(v >> 32);
    g.main_height = clamp_to<std::int32_t>(v & 0xffffffffu);
    return;
  }
  if (auto main = s.displays.main_display_pixels()) {
    g.main_width = clamp_to<std::int32_t>(main->width);
    g.main_height = clamp_to<std::int32_t>(main->height);
  } else {
    g.main_width = g.main_height = 0;
  }
  if (s.target.kind == TargetDisplay::Kind::Main) return;

  std::vector<platform::DisplayBounds> listed;
  // With synthetic capture the list stays empty, so neither target kind finds a rectangle and the
  // main display is used.
  if (!s.env.synthetic) {
    if (auto displays = s.displays.active_displays()) listed = std::move(*displays);
  }
  struct Rounded {
    Rect r;
    std::uint32_t id;
    bool main;
  };
  std::vector<Rounded> rects;
  for (const auto& d : listed) {
    Rect r{round_saturating<std::int32_t>(d.x), round_saturating<std::int32_t>(d.y),
           round_saturating<std::uint32_t>(d.width), round_saturating<std::uint32_t>(d.height)};
    rects.push_back({r, d.id, d.main});
  }
  std::optional<Rect> bounding;
  {
    // Edges are kept in 64 bits, because a 32-bit origin plus a 32-bit width can exceed either
    // type.
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool any = false;
    for (const auto& d : rects) {
      // An empty display must not stretch the union toward its origin.
      if (d.r.width == 0 || d.r.height == 0) continue;
      std::int64_t l = d.r.x, t = d.r.y, r = l + d.r.width, b = t + d.r.height;
      if (!any) {
        x0 = l, y0 = t, x1 = r, y1 = b;
        any = true;
      } else {
        x0 = std::min(x0, l), y0 = std::min(y0, t), x1 = std::max(x1, r), y1 = std::max(y1, b);
      }
    }
    // Displays at x -1920 (1920 wide) and x 0 (2560 wide) give edges -1920 and 2560, so a width of
    // 4480. A union too large for 32 bits yields no rectangle.
    auto w = narrow<std::uint32_t>(x1 - x0), h = narrow<std::uint32_t>(y1 - y0);
    if (any && w && h) bounding = Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), *w, *h};
  }
  if (s.target.kind == TargetDisplay::Kind::AllDisplays) {
    g.target = bounding;
    return;
  }
  for (const auto& d : rects) {
    // Choosing the main display by its id leaves the target unset; map_absolute then uses the main
    // size.
    if (d.id == s.target.display_id && !d.main) g.target = d.r;
  }
}

Mapped map_absolute(const Geometry& g, double x, double y) {
  x = unit(x, g.target.has_value()), y = unit(y, g.target.has_value());
  if (g.target) {
    const Rect& r = *g.target;
    // Fraction 1 must land on the last pixel: 1919 for a width of 1920. The lower bound keeps a
    // zero width from giving -1.
    double w = std::max(static_cast<double>(r.width) - 1.0, 0.0);
    double h = std::max(static_cast<double>(r.height) - 1.0, 0.0);
    // The offset is rounded before the origin is added, so half pixels behave alike on displays
    // left of the main one: 959.5 becomes 960 and, with origin -1920, -960, where rounding the sum
    // would give -961.
    return {round_saturating<std::int32_t>(std::round(x * w) + r.x),
            round_saturating<std::int32_t>(std::round(y * h) + r.y)};
  }
  double w = std::max(static_cast<double>(g.main_width) - 1.0, 0.0);
  double h = std::max(static_cast<double>(g.main_height) - 1.0, 0.0);
  return {round_saturating<std::int32_t>(x * w), round_saturating<std::int32_t>(y * h)};
}

Rect motion_bounds(const Geometry& g) {
  if (g.target) return *g.target;
  // An unknown main size (0) still gives a one-pixel rectangle, so the clamp range in
  // post_mouse_move is valid.
  return {0, 0, static_cast<std::uint32_t>(std::max(g.main_width, 1)),
          static_cast<std::uint32_t>(std::max(g.main_height, 1))};
}

std::uint64_t modifier_flags(const InjectorState& s) {
  namespace f = platform::flags;
  std::uint64_t out = f::kNonCoalesced;
  for (const auto& [code, key] : s.held_keys) {
    if (code == "ShiftLeft" || code == "ShiftRight") out |= f::kShift;
    else if (code == "ControlLeft" || code == "ControlRight") out |= f::kControl;
    else if (code == "AltLeft" || code == "AltRight") out |= f::kOption;
    else if (code == "MetaLeft" || code == "MetaRight" || code == "OSLeft" || code == "OSRight") out |= f::kCommand;
    else if (code == "Fn") out |= f::kSecondaryFn;
  }
  return out;
}

Result<Point> mouse_position(InjectorState& s, Instant now) {
  if (s.last_posted) {
    auto [at, when] = *s.last_posted;
    if (now < when || now - when < kPositionCache) return at;
  }
  auto loc = s.injector.pointer_location();
  if (!loc) return fail("could not read mouse position");
  return Point{loc->x, loc->y};
}

Result<void> post_mouse_move(InjectorState& s, std::variant<AbsoluteMove, RelativeMove> request, Rect bounds) {
  const Instant now = s.clock.now();
  Point to, delta;
  if (auto* rel = std::get_if<RelativeMove>(&request)) {
    if (!std::isfinite(rel->dx) || !std::isfinite(rel->dy)) return fail("non-finite mouse delta");
    double sx = rel->dx + s.remainder.x, sy = rel->dy + s.remainder.y;
    // Deltas of 0.4 three times give 0, then 1 (0.8 rounds up and -0.2 is carried), then 0 with
    // 0.2 carried. A sum that rounds to nothing posts no event, but its remainder is already
    // stored.
    double rx = std::round(sx), ry = std::round(sy);
    // Sums of huge finite deltas may overflow to infinity: carry nothing then.
    s.remainder = {std::isfinite(sx - rx) ? sx - rx : 0.0, std::isfinite(sy - ry) ? sy - ry : 0.0};
    if (rx == 0 && ry == 0) return {};
    delta = {rx, ry};
    // With a visible cursor the point moves and stops at the bounds, while delta keeps the full
    // step, so pushing against an edge still reports motion.
    if (cursor_visible(s, now)) {
      s.virtual_position.reset();
      auto cur = mouse_position(s, now);
      if (!cur) return fail(cur.error());
      double right = static_cast<double>(bounds.x) + std::max(static_cast<double>(bounds.width) - 1.0, 0.0);
      double bottom = static_cast<double>(bounds.y) + std::max(static_cast<double>(bounds.height) - 1.0, 0.0);
      to = {std::clamp(cur->x + rx, static_cast<double>(bounds.x), right),
            std::clamp(cur->y + ry, static_cast<double>(bounds.y), bottom)};
    } else {
      // With a hidden cursor the point stays where it was first read and the deltas alone carry
      // the motion. It holds until the cursor is seen visible again, an absolute move arrives or
      // the caches are forgotten.
      if (!s.virtual_position) {
        auto cur = mouse_position(s, now);
        if (!cur) return fail(cur.error());
        s.virtual_position = *cur;
      }
      to = *s.virtual_position;
    }
  } else {
    const auto& abs = std::get<AbsoluteMove>(request);
    auto cur = mouse_position(s, now);
    if (!cur) return fail(cur.error());
    to = {static_cast<double>(abs.x), static_cast<double>(abs.y)};
    delta = {to.x - cur->x, to.y - cur->y};
    // An absolute position makes the carried fraction and the pinned point meaningless.
    s.remainder = {};
    s.virtual_position.reset();
  }

  platform::MouseEvent e;
  e.x = to.x, e.y = to.y;
  if (s.pressed_order.empty()) {
    e.type = MouseEventType::Moved;
  } else {
    // With several buttons down, the one pressed first names the drag; when it is released the
    // next in order takes over.
    std::uint8_t b = s.pressed_order.front();
    const auto& k = kButtons[b];
    e.type = k.drag;
    e.button = k.cg;
    e.button_number = k.number;
    e.click_state = s.clicks[b].time ? s.clicks[b].count : 0;
  }
  e.flags = modifier_flags(s);
  e.delta_x = truncate64(delta.x);
  e.delta_y = truncate64(delta.y);
  return post(s, e, now);
}

Result<void> post_mouse_button(InjectorState& s, std::uint8_t b, bool pressed, std::optional<AbsoluteMove> position) {
  if (b > 4) return {};
  const Instant now = s.clock.now();
  Point at;
  if (position) {
    at = {static_cast<double>(position->x), static_cast<double>(position->y)};
    s.remainder = {};
  } else {
    auto cur = mouse_position(s, now);
    if (!cur) return fail(cur.error());
    // Without a position the button acts where the pointer is.
    at = *cur;
  }
  ClickRecord& rec = s.clicks[b];
  std::int64_t count;
  if (pressed) {
    count = 1;
    if (rec.time) {
      Duration since = now < *rec.time ? Duration::zero() : now - *rec.time;
      double dist = std::hypot(at.x - rec.at.x, at.y - rec.at.y);
      // Measured from the previous press of the same button. With a 500 ms interval, a second
      // press after 300 ms and 3 units away counts 2; after 600 ms it counts 1 again.
      if (since <= s.double_click_interval && dist <= kDoubleClickDistance) count = saturating_add<std::int64_t>(rec.count, 1);
    }
    rec = {at, count, now};
  } else {
    // A release repeats the count of its press, so both halves of a double click carry 2.
    count = rec.time ? rec.count : 1;
  }
  const auto& k = kButtons[b];
  platform::MouseEvent e;
  e.type = pressed ? k.down : k.up;
  e.x = at.x, e.y = at.y;
  e.button = k.cg;
  e.button_number = k.number;
  e.click_state = count;
  e.flags = modifier_flags(s);

  auto listed = std::find(s.pressed_order.begin(), s.pressed_order.end(), b);
  // A repeated press must not add a second entry: the release erases one, and the other would keep
  // later moves as drags.
  if (pressed && listed == s.pressed_order.end()) s.pressed_order.push_back(b);
  if (!pressed && listed != s.pressed_order.end()) s.pressed_order.erase(listed);
  // A click can make an application show or hide the cursor, so the next relative move asks again.
  s.visibility.reset();
  return post(s, e, now);
}

Result<void> absolute_move(InjectorState& s, double x, double y) {
  Mapped m = map_absolute(s.geometry, x, y);
  return post_mouse_move(s, AbsoluteMove{m.x, m.y}, motion_bounds(s.geometry));
}

Result<void> relative_move(InjectorState& s, double dx, double dy) {
  return post_mouse_move(s, RelativeMove{dx, dy}, motion_bounds(s.geometry));
}

Result<void> button(InjectorState& s, std::uint8_t b, bool pressed, double x, double y) {
  if (b > 4) return {};
  // The held set changes before posting, so reset_input_state still releases a button whose press
  // reported an error.
  if (pressed) s.held_buttons.insert(b);
  else s.held_buttons.erase(b);
  std::optional<AbsoluteMove> at;
  // Negative or non-finite coordinates mean no position, and the click lands at the current
  // pointer. Values above 1 are pulled back to the far edge.
  if (std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0) {
    Mapped m = map_absolute(s.geometry, std::min(x, 1.0), std::min(y, 1.0));
    at = AbsoluteMove{m.x, m.y};
  }
  return post_mouse_button(s, b, pressed, at);
}

Result<void> scroll(InjectorState& s, double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return fail("non-finite scroll delta");
  double sx = dx + s.scroll_remainder.x, sy = dy + s.scroll_remainder.y;
  // Truncated, unlike pointer motion, so a step is sent once it is complete: 0.6 twice gives 0,
  // then 1 with 0.2 carried.
  double tx = std::trunc(sx), ty = std::trunc(sy);
  s.scroll_remainder = {std::isfinite(sx - tx) ? sx - tx : 0.0, std::isfinite(sy - ty) ? sy - ty : 0.0};
  if (tx == 0 && ty == 0) return {};
  // Clamped to 32 bits before the sign change; the negation saturates, so
  // the most negative value cannot overflow.
  platform::ScrollEvent e;
  e.wheel1 = saturating_sub<std::int32_t>(0, round_saturating<std::int32_t>(ty));
  e.wheel2 = saturating_sub<std::int32_t>(0, round_saturating<std::int32_t>(tx));
  e.flags = modifier_flags(s);
  return s.injector.post_scroll(e);
}

}  // namespace qs::host::input
