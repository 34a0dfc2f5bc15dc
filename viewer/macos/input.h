// The window's input as the host receives it: key, modifier, button,
// motion and wheel events from the window shell (virtual key codes and
// event modifier flags) become "kd", "ku", "md", "mu", "mm", "mr" and "mw"
// messages. The core keeps what it has pressed on the host (keys, buttons,
// the modifiers it let go for a local clipboard shortcut), presses the
// modifiers an event carries that the host does not hold around the key,
// remaps Control, Command and Option as the settings say, sends relative
// motion in whole points keeping the fractions, and lets go of everything
// when the window loses the keyboard.
//
//   macos::Input input([&](protocol::InputMessage m) { connection->input(std::move(m)); });
//   input.on_key(key_code, down, flags, characters);   // from the shell's callbacks
//
// Every operation may run on any thread; each part of the state has its own
// lock, and messages are sent after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window_shell.h"
#include "protocol/input.h"
#include "viewer/app/viewer_settings.h"

namespace qs::viewer::macos {

// Device-independent modifier bits of an event's flags.
inline constexpr std::uint64_t kShiftFlag = 1ull << 17;
inline constexpr std::uint64_t kControlFlag = 1ull << 18;
inline constexpr std::uint64_t kOptionFlag = 1ull << 19;
inline constexpr std::uint64_t kCommandFlag = 1ull << 20;

// The virtual key code of Caps Lock, which has no device mask.
inline constexpr std::uint16_t kCapsLockKey = 57;

// The device-dependent mask of a modifier key (by virtual key code or by
// its code name); none for other keys.
std::optional<std::uint64_t> modifier_mask_of(std::uint16_t key_code);
std::optional<std::uint64_t> modifier_mask_of_code(std::string_view code);

// What "key" carries for the characters of an event: exactly one printable
// character (code point 32 or above, not 127..159), else empty. Invalid
// UTF-8 is read with replacement characters.
std::string typed_text(std::string_view characters);

// The code name of a key event: fixed for the function-key characters
// U+F718..U+F71B (F21..F24), U+F72E (PrintScreen) and U+F72F
// (ScrollLock), else the key code's; none when the key has no name.
std::optional<std::string> key_code_name(std::uint16_t key_code, std::string_view characters);

// Command with C or V (by key position), and no Shift, Option or Control.
bool qs_rs_clipboard_shortcut(std::uint16_t key_code, std::uint64_t modifier_flags);

// The keys the full-screen capture takes from the system: with Command
// held, H, Q, M, Tab, Space and the grave accent.
bool qs_rs_is_system_key(std::uint16_t key_code, bool command_held);

// Whether the pointer is captured (relative motion).
using platform::PointerState;
bool qs_pointer_relative(const PointerState& s);

// What the keyboard capture's state (0 inactive, 1 active, 2 refused)
// shows on the page: "inactive", "active", or "refused" with the text
// that asks for the permission.
struct KeyboardCaptureReport {
  std::string_view state;
  std::optional<std::string> reason;
};
KeyboardCaptureReport keyboard_capture_report(std::int32_t state);

class Input;

// The input settings of a viewer applied to the window (none: all off):
// the key remapping (every key let go first when it changes), the mouse
// mode ("relative" locks on a click, "auto" follows the host's cursor) and
// the host's cursor shape, the mouse speed, and even or instant motion.
void apply_input_settings(Input& input, platform::WindowShell& shell, const Viewer* viewer);

class Input {
 public:
  using Send = std::function<void(protocol::InputMessage)>;
  // Offered the wheel first (zoom and pan); true when it took the deltas.
  using ViewWheel = std::function<bool(double dx, double dy)>;

  explicit Input(Send send, ViewWheel view_wheel = {});

  // The shell's events.
  void on_key(std::uint16_t key_code, bool down, std::uint64_t modifier_flags, const char* characters);
  void on_flags(std::uint16_t key_code, std::uint64_t modifier_flags);
  void on_mouse_move(double x, double y);
  void on_mouse_delta(double dx, double dy);
  // Non-zero while a secondary-button drag is under way.
  std::int32_t on_mouse_button(std::int32_t button, bool down, double x, double y);
  void on_wheel(double dx, double dy);
  void on_focus_lost() { release_all(); }

  // One message to the host: key codes remapped, relative motion scaled
  // and sent in whole points.
  void input(protocol::InputMessage message);
  // Lets go of every key and button held on the host.
  void release_all();
  void release_buttons();
  // Before a local paste or copy: the held modifier keys are let go on the
  // host and pressed again with the next key while the user still holds
  // them.
  void release_modifiers_for_clipboard();

  void set_remapping(bool swap_ctrl_cmd, bool alt_cmd);
  // (swapCtrlCmd, altCmd) as set.
  std::pair<bool, bool> remapping() const;
  void set_mouse_speed(double speed);
  // The speed setting: a speed other than the one in use (or one that is
  // not a number) replaces it and drops the kept fractions.
  void change_mouse_speed(double speed);
  // Runs when the buttons are let go by `release_buttons`.
  void set_cancel_drag(std::function<void()> cancel) { cancel_drag_ = std::move(cancel); }

  std::set<std::string, std::less<>> held_keys() const;
  std::set<std::uint8_t> held_buttons() const;

 private:
  Send send_;
  ViewWheel view_wheel_;
  std::function<void()> cancel_drag_;

  mutable std::mutex keys_mu_;
  std::set<std::string, std::less<>> held_;
  mutable std::mutex buttons_mu_;
  std::set<std::uint8_t> buttons_;
  bool right_drag_ = false;
  std::mutex motion_mu_;
  double residue_x_ = 0, residue_y_ = 0, speed_ = 1.0;
  std::mutex device_mu_;
  std::uint64_t device_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> represses_;
  mutable std::mutex remap_mu_;
  bool swap_ctrl_cmd_ = false, alt_cmd_ = false;
};

}  // namespace qs::viewer::macos
