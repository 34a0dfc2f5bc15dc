/*
 * Looks up code names in a fixed table and works out which modifiers must go down before a key.
 * Both functions keep no state, and the names they return point to string literals, so they stay
 * valid after the call.
 */
#include "viewer/media/keys.h"

#include <array>

namespace qs::viewer::keys {
namespace {

// Indexed by virtual key code 0..126; null where the code has no name.
constexpr std::array<const char*, 127> kNames = {
    // 0-9
    "KeyA", "KeyS", "KeyD", "KeyF", "KeyH", "KeyG", "KeyZ", "KeyX", "KeyC", "KeyV",
    // 10-19
    "IntlBackslash", "KeyB", "KeyQ", "KeyW", "KeyE", "KeyR", "KeyY", "KeyT", "Digit1", "Digit2",
    // 20-29
    "Digit3", "Digit4", "Digit6", "Digit5", "Equal", "Digit9", "Digit7", "Minus", "Digit8", "Digit0",
    // 30-39
    "BracketRight", "KeyO", "KeyU", "BracketLeft", "KeyI", "KeyP", "Enter", "KeyL", "KeyJ", "Quote",
    // 40-49
    "KeyK", "Semicolon", "Backslash", "Comma", "Slash", "KeyN", "KeyM", "Period", "Tab", "Space",
    // 50-59
    "Backquote", "Backspace", nullptr, "Escape", "MetaRight", "MetaLeft", "ShiftLeft", "CapsLock", "AltLeft",
    "ControlLeft",
    // 60-69 (63 is fn)
    "ShiftRight", "AltRight", "ControlRight", nullptr, "F17", "NumpadDecimal", nullptr, "NumpadMultiply", nullptr,
    "NumpadAdd",
    // 70-79 (71, the keypad's Clear key, stands where NumLock is)
    nullptr, "NumLock", "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute", "NumpadDivide", "NumpadEnter",
    nullptr, "NumpadSubtract", "F18",
    // 80-89
    "F19", "NumpadEqual", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    // 90-99
    "F20", "Numpad8", "Numpad9", "IntlYen", "IntlRo", nullptr, "F5", "F6", "F7", "F3",
    // 100-109
    "F8", "F9", "NonConvert", "F11", "Convert", "F13", "F16", "F14", nullptr, "F10",
    // 110-119 (114, Help, stands where Insert is)
    "ContextMenu", "F12", nullptr, "F15", "Insert", "Home", "PageUp", "Delete", "F4", "End",
    // 120-126
    "F2", "PageDown", "F1", "ArrowLeft", "ArrowRight", "ArrowDown", "ArrowUp",
};

struct Modifier {
  std::string_view left;
  std::string_view right;
};
// The order must match `flags` in `synthetic_modifiers`, which pairs the two by index, and it sets
// the order of the result.
constexpr std::array<Modifier, 4> kModifiers = {{
    {"ShiftLeft", "ShiftRight"},
    {"ControlLeft", "ControlRight"},
    {"AltLeft", "AltRight"},
    {"MetaLeft", "MetaRight"},
}};

}  // namespace

std::optional<std::string_view> dom_code(std::uint16_t code) {
  // The range test comes first because it guards the index; the null test is needed because a
  // `string_view` cannot be built from a null pointer. Code 0 gives "KeyA", 63 and 127 give none.
  if (code >= kNames.size() || kNames[code] == nullptr) return std::nullopt;
  return std::string_view(kNames[code]);
}

std::vector<std::string_view> synthetic_modifiers(std::string_view code, Modifiers modifiers,
                                                  const std::set<std::string, std::less<>>& held) {
  std::vector<std::string_view> out;
  for (const Modifier& m : kModifiers) {
    // Otherwise "ShiftLeft" arriving with its own flag set would ask for itself first. No other
    // flagged modifier is added either.
    if (code == m.left || code == m.right) return out;
  }
  const std::array<bool, 4> flags = {modifiers.shift, modifiers.control, modifiers.alt, modifiers.meta};
  for (std::size_t i = 0; i < kModifiers.size(); ++i) {
    // Either side counts as held: for "KeyA" with shift and control flagged and "ShiftRight" held,
    // only "ControlLeft" is added.
    if (flags[i] && !held.contains(kModifiers[i].left) && !held.contains(kModifiers[i].right)) {
      out.push_back(kModifiers[i].left);
    }
  }
  return out;
}

}  // namespace qs::viewer::keys
