// Game-controller layer (the game-controller library over IOKit HID as the
// viewer uses it): a context that may fail to start, pumping its pending
// events, the connected controllers with stable identifiers, and per
// controller its name, optional USB vendor, buttons (0 … 1) and axes
// (−1 … 1, up positive) by the standard gamepad names.
//
// The Linux implementation (platform/linux/evdev_game_controllers.h) reads
// evdev devices through libevdev; the fake (platform/fake/
// game_controllers.h) plays scripted controllers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qs::platform {

// The buttons of the standard gamepad mapping, in its index order.
enum class PadButton : std::uint8_t {
  South,          // bottom face
  East,           // right face
  West,           // left face
  North,          // top face
  LeftShoulder,   // left trigger (shoulder)
  RightShoulder,  // right trigger (shoulder)
  LeftTrigger,    // left trigger 2 (analog)
  RightTrigger,   // right trigger 2 (analog)
  Select,
  Start,
  LeftStick,   // left stick press
  RightStick,  // right stick press
  DpadUp,
  DpadDown,
  DpadLeft,
  DpadRight,
  Mode,  // home
};
inline constexpr std::size_t kPadButtons = 17;

// Stick axes; Y is positive up.
enum class PadAxis : std::uint8_t { LeftX, LeftY, RightX, RightY };
inline constexpr std::size_t kPadAxes = 4;

using PadId = std::uint64_t;

// Not thread-safe: one thread (the viewer's controller thread) drives it.
class GameControllers {
 public:
  virtual ~GameControllers() = default;

  // Takes every pending event, bringing the view of the controllers up to
  // date (controllers appear, change and leave only here).
  virtual void pump() = 0;
  // The connected controllers in the library's order; an identifier stays
  // the same while its controller stays connected.
  virtual std::vector<PadId> connected() const = 0;
  // The controller's name (empty for an unknown identifier).
  virtual std::string name(PadId id) const = 0;
  virtual std::optional<std::uint16_t> vendor(PadId id) const = 0;
  // 0 … 1; none when the controller has no such button.
  virtual std::optional<double> button(PadId id, PadButton button) const = 0;
  // −1 … 1; none when the controller has no such axis.
  virtual std::optional<double> axis(PadId id, PadAxis axis) const = 0;
};

}  // namespace qs::platform
