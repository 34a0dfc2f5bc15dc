// Input injection layer: what the window server offers for simulating the
// keyboard and mouse (CoreGraphics events and the keyboard and mouse
// simulation layer on macOS). The Linux implementation injects through XTest
// (platform/linux/), the recording fake (platform/fake/) is the test oracle.
//
// The layer only posts what it is given: event types, buttons, click counts,
// deltas and modifier flags are chosen by the input module.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/result.h"

#include "platform/pointer_location.h"

namespace qs::platform {

// Window-server mouse event types.
enum class MouseEventType : std::uint32_t {
  LeftDown = 1,
  LeftUp = 2,
  RightDown = 3,
  RightUp = 4,
  Moved = 5,
  LeftDragged = 6,
  RightDragged = 7,
  OtherDown = 25,
  OtherUp = 26,
  OtherDragged = 27,
};

// Window-server mouse buttons (the event's own button, not the number field).
enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// Modifier flags carried by mouse and scroll events.
namespace flags {
inline constexpr std::uint64_t kNonCoalesced = 0x100;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kSecondaryFn = 0x800000;
}  // namespace flags

struct MouseEvent {
  MouseEventType type = MouseEventType::Moved;
  double x = 0;  // global display coordinates
  double y = 0;
  MouseButton button = MouseButton::Left;
  std::int64_t button_number = 0;  // 0 left, 1 right, 2 middle, 3 back, 4 forward
  std::int64_t delta_x = 0;
  std::int64_t delta_y = 0;
  std::int64_t click_state = 0;
  std::uint64_t flags = 0;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// A continuous pixel scroll: wheel 1 vertical, wheel 2 horizontal.
struct ScrollEvent {
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::uint64_t flags = 0;
  friend bool operator==(const ScrollEvent&, const ScrollEvent&) = default;
};

// System-defined auxiliary keys.
enum class MediaKey : std::uint8_t { PlayPause, NextTrack, PreviousTrack, VolumeUp, VolumeDown, Mute };

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Whether the process may post events; with `prompt` the system is asked
  // to show its permission prompt when it may not.
  virtual bool accessibility_trusted(bool prompt) = 0;

  virtual Result<void> post_mouse(const MouseEvent& event) = 0;
  virtual Result<void> post_scroll(const ScrollEvent& event) = 0;
  // Presses or releases the key with this virtual key code.
  virtual Result<void> key(std::uint16_t virtual_code, bool press) = 0;
  virtual Result<void> media_key(MediaKey key, bool press) = 0;
  // A keyboard event that types `text` (UTF-16 units), with no modifiers.
  virtual Result<void> unicode(const std::u16string& text, bool press) = 0;
  // Presses and releases the key that types `c` in the current layout.
  virtual Result<void> click_character(char32_t c) = 0;

  // Where the pointer is now, in global display coordinates.
  virtual Result<PointerLocation> pointer_location() = 0;
  // The user's double-click interval.
  virtual Duration double_click_interval() = 0;
};

}  // namespace qs::platform
