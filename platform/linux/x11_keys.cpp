/*
 * Translates X keyboard data into the window layer's key codes, characters and modifier flags by
 * table lookup. A key code goes through one table for its virtual code, while its keysym
 * separately gives the characters. Modifiers are described by a second table that joins virtual
 * code, device mask and general flag. The modifier tracker keeps nothing but the device masks of
 * held keys and derives the flags from them and from the X state. An event's key has to be
 * recorded before its flags are asked for, since X reports the state from before the event.
 */
#include "platform/linux/x11_keys.h"

#include <X11/X.h>
#include <X11/keysym.h>
#include <glib.h>

#include <array>
#include <utility>

namespace qs::platform::linux_impl {
namespace {

// Marks a key code without a counterpart. Zero cannot serve, since it is a real virtual code: X
// key 38 maps to 0.
constexpr std::uint16_t kNone = 0xFFFF;

// X key code (evdev numbering: the kernel's key number + 8) → virtual key code.
constexpr auto kVirtualCodes = [] {
  // Filled with kNone before the pairs are applied, so the gaps in the list read as no key. Two X
  // codes may share one virtual code, as 107 and 191 both give 105, so the table cannot be turned
  // around.
  std::array<std::uint16_t, 256> t{};
  for (auto& v : t) v = kNone;
  const std::pair<std::uint8_t, std::uint16_t> pairs[] = {
      {9, 53},    // Escape
      {10, 18}, {11, 19}, {12, 20}, {13, 21}, {14, 23}, {15, 22}, {16, 26}, {17, 28}, {18, 25}, {19, 29},  // 1..0
      {20, 27},   // Minus
      {21, 24},   // Equal
      {22, 51},   // Backspace
      {23, 48},   // Tab
      {24, 12}, {25, 13}, {26, 14}, {27, 15}, {28, 17}, {29, 16}, {30, 32}, {31, 34}, {32, 31}, {33, 35},  // Q..P
      {34, 33},   // BracketLeft
      {35, 30},   // BracketRight
      {36, 36},   // Enter
      {37, 59},   // ControlLeft
      {38, 0}, {39, 1}, {40, 2}, {41, 3}, {42, 5}, {43, 4}, {44, 38}, {45, 40}, {46, 37},  // A..L
      {47, 41},   // Semicolon
      {48, 39},   // Quote
      {49, 50},   // Backquote
      {50, 56},   // ShiftLeft
      {51, 42},   // Backslash
      {52, 6}, {53, 7}, {54, 8}, {55, 9}, {56, 11}, {57, 45}, {58, 46},  // Z..M
      {59, 43},   // Comma
      {60, 47},   // Period
      {61, 44},   // Slash
      {62, 60},   // ShiftRight
      {63, 67},   // NumpadMultiply
      {64, 58},   // AltLeft
      {65, 49},   // Space
      {66, 57},   // CapsLock
      {67, 122}, {68, 120}, {69, 99}, {70, 118}, {71, 96}, {72, 97}, {73, 98}, {74, 100}, {75, 101},
      {76, 109},  // F1..F10
      {77, 71},   // NumLock (where the keypad's Clear key stands)
      {78, 107},  // ScrollLock, on F14's place
      {79, 89}, {80, 91}, {81, 92},  // Numpad7..9
      {82, 78},   // NumpadSubtract
      {83, 86}, {84, 87}, {85, 88},  // Numpad4..6
      {86, 69},   // NumpadAdd
      {87, 83}, {88, 84}, {89, 85},  // Numpad1..3
      {90, 82},   // Numpad0
      {91, 65},   // NumpadDecimal
      {94, 10},   // IntlBackslash
      {95, 103},  // F11
      {96, 111},  // F12
      {97, 94},   // IntlRo
      {100, 104}, // Convert
      {102, 102}, // NonConvert
      {104, 76},  // NumpadEnter
      {105, 62},  // ControlRight
      {106, 75},  // NumpadDivide
      {107, 105}, // Print, on F13's place
      {108, 61},  // AltRight
      {110, 115}, // Home
      {111, 126}, // ArrowUp
      {112, 116}, // PageUp
      {113, 123}, // ArrowLeft
      {114, 124}, // ArrowRight
      {115, 119}, // End
      {116, 125}, // ArrowDown
      {117, 121}, // PageDown
      {118, 114}, // Insert
      {119, 117}, // Delete
      {121, 74},  // AudioVolumeMute
      {122, 73},  // AudioVolumeDown
      {123, 72},  // AudioVolumeUp
      {125, 81},  // NumpadEqual
      {127, 113}, // Pause, on F15's place
      {129, 95},  // the keypad comma (JIS)
      {132, 93},  // IntlYen
      {133, 55},  // MetaLeft
      {134, 54},  // MetaRight
      {135, 110}, // ContextMenu
      {191, 105}, {192, 107}, {193, 113}, {194, 106}, {195, 64}, {196, 79}, {197, 80}, {198, 90},  // F13..F20
  };
  for (const auto& [x, v] : pairs) t[x] = v;
  return t;
}();

// One modifier key: its virtual code, the bit for that very key, and the flag it shares with its
// twin on the other side.
struct Masked {
  std::uint16_t code;
  std::uint64_t mask;
  std::uint64_t flag;
};
// Caps Lock (virtual code 57) has no row, so it is not tracked as held; its flag comes from the X
// state's LockMask.
constexpr std::array<Masked, 8> kDevices = {{
    {59, 0x1, kControlFlag},
    {56, 0x2, kShiftFlag},
    {60, 0x4, kShiftFlag},
    {55, 0x8, kCommandFlag},
    {54, 0x10, kCommandFlag},
    {58, 0x20, kOptionFlag},
    {61, 0x40, kOptionFlag},
    {62, 0x2000, kControlFlag},
}};

// The flag both keys of a pair stand for: 56 and 60 give kShiftFlag, a key outside the table gives
// 0.
std::uint64_t family_flag(std::uint16_t code) {
  for (const auto& d : kDevices) {
    if (d.code == code) return d.flag;
  }
  return 0;
}

}  // namespace

std::optional<std::uint16_t> virtual_key_code(std::uint32_t x_keycode) {
  // The range test comes first and guards the lookup, as the argument is 32 bits wide and the
  // table has 256 entries.
  if (x_keycode >= kVirtualCodes.size() || kVirtualCodes[x_keycode] == kNone) return std::nullopt;
  return kVirtualCodes[x_keycode];
}

std::optional<char32_t> function_key_character(std::uint32_t keysym) {
  // The keysyms of F1 to F24 are consecutive, so the offset carries over: F5 is 4 past F1 and
  // gives 0xF708.
  if (keysym >= XK_F1 && keysym <= XK_F24) return char32_t(0xF704 + (keysym - XK_F1));
  switch (keysym) {
    case XK_Up: case XK_KP_Up: return 0xF700;
    case XK_Down: case XK_KP_Down: return 0xF701;
    case XK_Left: case XK_KP_Left: return 0xF702;
    case XK_Right: case XK_KP_Right: return 0xF703;
    case XK_Insert: case XK_KP_Insert: return 0xF727;
    case XK_Delete: case XK_KP_Delete: return 0xF728;
    case XK_Home: case XK_KP_Home: return 0xF729;
    case XK_End: case XK_KP_End: return 0xF72B;
    case XK_Prior: case XK_KP_Prior: return 0xF72C;
    case XK_Next: case XK_KP_Next: return 0xF72D;
    case XK_Print: return 0xF72E;
    case XK_Scroll_Lock: return 0xF72F;
    // Num Lock stands where a Mac keyboard's keypad has its Clear key.
    case XK_Num_Lock: return 0xF739;
    case XK_Pause: return 0xF730;
    case XK_Menu: return 0xF735;
    case XK_Return: return 0x0D;
    case XK_KP_Enter: return 0x03;
    // X sends ISO_Left_Tab in place of Tab when Shift is held; both become the same character.
    case XK_Tab: case XK_ISO_Left_Tab: return 0x09;
    case XK_BackSpace: return 0x7F;
    case XK_Escape: return 0x1B;
    default: return std::nullopt;
  }
}

bool is_keypad_keysym(std::uint32_t keysym) { return keysym >= XK_KP_Space && keysym <= XK_KP_Equal; }

std::string key_characters(std::uint32_t keysym, char32_t unicode) {
  const char32_t c = function_key_character(keysym).value_or(unicode);
  // Zero, values past the last code point and surrogates have no valid UTF-8 form and give the
  // empty string.
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  char bytes[6];
  // g_unichar_to_utf8 writes up to 6 bytes without a terminator, so the string is built from the
  // returned length. The up arrow, U+F700, becomes the 3 bytes EF 9C 80.
  return std::string(bytes, static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(c), bytes)));
}

std::uint64_t device_mask(std::uint16_t virtual_code) {
  for (const auto& d : kDevices) {
    if (d.code == virtual_code) return d.mask;
  }
  return 0;
}

std::uint64_t flags_of_devices(std::uint64_t devices) {
  std::uint64_t flags = 0;
  // Left and right Shift together (0x2 and 0x4) set kShiftFlag once.
  for (const auto& d : kDevices) {
    if (devices & d.mask) flags |= d.flag;
  }
  return flags;
}

std::uint64_t flags_of_x_state(std::uint32_t state) {
  std::uint64_t flags = 0;
  if (state & ShiftMask) flags |= kShiftFlag;
  if (state & LockMask) flags |= kCapsLockFlag;
  if (state & ControlMask) flags |= kControlFlag;
  if (state & Mod1Mask) flags |= kOptionFlag;
  if (state & Mod4Mask) flags |= kCommandFlag;
  return flags;
}

bool ModifierKeys::key(std::uint16_t virtual_code, bool down) {
  const std::uint64_t mask = device_mask(virtual_code);
  if (mask == 0) return false;
  // Left and right keys have separate bits: with both Shifts down devices_ is 0x6, and releasing
  // the left one leaves 0x4.
  devices_ = down ? (devices_ | mask) : (devices_ & ~mask);
  return true;
}

std::uint64_t ModifierKeys::flags(std::uint32_t state, std::optional<std::uint16_t> modifier_event) const {
  std::uint64_t from_state = flags_of_x_state(state);
  // When the last Shift is released, the X state still has ShiftMask. Dropping the event key's
  // flag from the state lets devices_ decide: 0 gives no Shift, while 0x4, the right one still
  // held, gives it back. Caps Lock has no family flag, so nothing is dropped for it.
  if (modifier_event) from_state &= ~family_flag(*modifier_event);
  return devices_ | flags_of_devices(devices_) | from_state;
}

}  // namespace qs::platform::linux_impl
