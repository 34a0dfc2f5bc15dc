// X11 keyboard events in the window layer's terms. Keys are told apart by
// their X key code, the key's position (the evdev numbering every current
// X server uses), whatever the layout; they become the window layer's
// virtual key codes (the kVK numbering keys::dom_code names). The modifier
// state becomes event flags: Shift, Control, Alt as Option and Super as
// Command in bits 17 to 20, Caps Lock in bit 16, and the left and right
// device masks of the modifier keys held. Keys without characters of their
// own (arrows, F-keys, Print, the editing keys) carry the private-use
// function-key characters the core expects; the keypad's keys carry their
// Num Lock characters (a Mac keypad has no Num Lock). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qs::platform::linux_impl {

// The virtual key code of an X key code; none for keys without one.
std::optional<std::uint16_t> virtual_key_code(std::uint32_t x_keycode);

// The private-use character of a function key's keysym (U+F700 up, U+F704
// F1 … U+F71B F24, U+F72E Print, U+F739 Num Lock as the keypad's Clear),
// and macOS's control characters for Return, Enter, Tab, Backspace, Escape
// and Delete; none for other keysyms.
std::optional<char32_t> function_key_character(std::uint32_t keysym);

// Whether a keysym is one of the keypad's (KP_Space to KP_Equal).
bool is_keypad_keysym(std::uint32_t keysym);

// The characters of a key event as UTF-8: a function key's character,
// else the text of `unicode` (the level-0 keysym's character, 0 for none);
// "" when there is none.
std::string key_characters(std::uint32_t keysym, char32_t unicode);

// Bits of event modifier flags.
inline constexpr std::uint64_t kCapsLockFlag = 1ull << 16;
inline constexpr std::uint64_t kShiftFlag = 1ull << 17;
inline constexpr std::uint64_t kControlFlag = 1ull << 18;
inline constexpr std::uint64_t kOptionFlag = 1ull << 19;
inline constexpr std::uint64_t kCommandFlag = 1ull << 20;

// The device mask of a modifier key (by virtual key code): 0x1 left
// Control, 0x2 left Shift, 0x4 right Shift, 0x8 left Command, 0x10 right
// Command, 0x20 left Option, 0x40 right Option, 0x2000 right Control; 0 for
// other keys.
std::uint64_t device_mask(std::uint16_t virtual_code);

// The device-independent bits the held modifier keys (device masks) mean.
std::uint64_t flags_of_devices(std::uint64_t devices);

// The device-independent bits of an X modifier state (ShiftMask,
// LockMask, ControlMask, Mod1Mask as Alt, Mod4Mask as Super).
std::uint64_t flags_of_x_state(std::uint32_t state);

// Which keys are held down, kept from key events: each modifier key's
// device mask, and the flags an event carries.
class ModifierKeys {
 public:
  // A key went down or up; true when it is a modifier key with a mask.
  bool key(std::uint16_t virtual_code, bool down);
  // Flags for an event with X modifier state `state` (before the event):
  // the held modifier keys' devices and bits, with the state's bits for
  // modifiers this tracker has not seen pressed (held since before the
  // window had the keyboard). A modifier key's own event passes its code
  // so that its bit follows its new state, not the one before.
  std::uint64_t flags(std::uint32_t state, std::optional<std::uint16_t> modifier_event = std::nullopt) const;
  void clear() { devices_ = 0; }
  std::uint64_t devices() const { return devices_; }

 private:
  std::uint64_t devices_ = 0;
};

}  // namespace qs::platform::linux_impl
