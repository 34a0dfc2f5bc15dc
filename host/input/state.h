// The input thread's injection state: the platform layers it posts through,
// the held keys and buttons, the pointer caches and the display geometry that
// absolute positions map onto. Owned by the input thread; the pointer and
// keyboard operations (pointer.h, keys.h) take it by reference.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "platform/display.h"
#include "platform/input_injector.h"

namespace qs::host::input {

// Which part of the desktop absolute pointer positions map onto.
struct TargetDisplay {
  enum class Kind { Main, Display, AllDisplays };
  Kind kind = Kind::Main;
  std::uint32_t display_id = 0;  // with Kind::Display
  static TargetDisplay main() { return {}; }
  static TargetDisplay display(std::uint32_t id) { return {Kind::Display, id}; }
  static TargetDisplay all_displays() { return {Kind::AllDisplays, 0}; }
  friend bool operator==(const TargetDisplay&, const TargetDisplay&) = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Geometry {
  std::int32_t main_width = 0;
  std::int32_t main_height = 0;
  std::optional<Rect> target;
  Instant refreshed{};
};

struct ClickRecord {
  Point at;
  std::int64_t count = 0;
  std::optional<Instant> time;
};

// What a key down pressed: a virtual key code, a media key, or a character
// typed as text.
struct MappedKey : std::variant<std::uint16_t, platform::MediaKey, char32_t> {
  using variant::variant;
};

// What the injection state reads of the rest of the host.
struct Environment {
  // The cursor module's answer whether the host's cursor is visible.
  std::function<bool()> cursor_visible = [] { return true; };
  // The virtual display's size while one is in use (width << 32 | height),
  // 0 otherwise.
  std::function<std::uint64_t()> virtual_display_size = [] { return std::uint64_t{0}; };
  // Synthetic capture: absolute positions map onto the main display.
  bool synthetic = false;
};

inline constexpr std::size_t kMaxHeldKeys = 64;

struct InjectorState {
  InjectorState(platform::InputInjector& injector, platform::DisplayServer& displays, Clock& clock,
                Environment env = {})
      : injector(injector), displays(displays), clock(clock), env(std::move(env)) {}

  platform::InputInjector& injector;
  platform::DisplayServer& displays;
  Clock& clock;
  Environment env;

  Duration double_click_interval = std::chrono::milliseconds(500);

  // Pointer caches.
  std::optional<std::pair<bool, Instant>> visibility;  // cached answer, when taken
  std::optional<std::pair<Point, Instant>> last_posted;
  std::optional<Point> virtual_position;
  Point remainder;
  Point scroll_remainder;

  // Buttons: the order they went down (no duplicates) and the held set.
  std::vector<std::uint8_t> pressed_order;
  std::set<std::uint8_t> held_buttons;
  std::array<ClickRecord, 5> clicks{};
  // A mouse button is held; the right button (DOM button 2) is held.
  bool button_held() const { return !held_buttons.empty(); }
  bool right_button_held() const { return held_buttons.contains(2); }

  Geometry geometry;
  TargetDisplay target;

  // DOM key code → what was pressed for it.
  std::map<std::string, MappedKey> held_keys;
};

}  // namespace qs::host::input
