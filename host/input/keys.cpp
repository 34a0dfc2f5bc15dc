/*
 * Turns a DOM key code and its key text into a press or release on the platform injector, and
 * remembers what was pressed so that the release matches. key_down resolves the pair through
 * key_from_code and stores the result in held_keys under the code; key_up takes that entry out
 * again, so it releases the same key even if the key text has changed in between, as when Shift is
 * let go first. key_event picks the injector call by the kind of key. The bulk releases work from
 * the held sets, and the clipboard shortcut starts with one so that no held modifier joins its
 * chord.
 */
#include "host/input/keys.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "host/input/pointer.h"

namespace qs::host::input {

namespace {

constexpr std::string_view kTarget = "quillstone_host::input";
// The code the table gives MetaLeft, so the shortcut holds the left Command key.
constexpr std::uint16_t kCommand = 55;

using platform::MediaKey;

struct Entry {
  std::string_view code;
  MappedKey key;
};

// DOM code → virtual key code (ANSI positions) or media key.
const std::array<Entry, 109> kTable = {{
    {"KeyA", std::uint16_t{0}},     {"KeyS", std::uint16_t{1}},       {"KeyD", std::uint16_t{2}},
    {"KeyF", std::uint16_t{3}},     {"KeyH", std::uint16_t{4}},       {"KeyG", std::uint16_t{5}},
    {"KeyZ", std::uint16_t{6}},     {"KeyX", std::uint16_t{7}},       {"KeyC", std::uint16_t{8}},
    {"KeyV", std::uint16_t{9}},     {"KeyB", std::uint16_t{11}},      {"KeyQ", std::uint16_t{12}},
    {"KeyW", std::uint16_t{13}},    {"KeyE", std::uint16_t{14}},      {"KeyR", std::uint16_t{15}},
    {"KeyY", std::uint16_t{16}},    {"KeyT", std::uint16_t{17}},      {"KeyO", std::uint16_t{31}},
    {"KeyU", std::uint16_t{32}},    {"KeyI", std::uint16_t{34}},      {"KeyP", std::uint16_t{35}},
    {"KeyL", std::uint16_t{37}},    {"KeyJ", std::uint16_t{38}},      {"KeyK", std::uint16_t{40}},
    {"KeyN", std::uint16_t{45}},    {"KeyM", std::uint16_t{46}},      {"Digit1", std::uint16_t{18}},
    {"Digit2", std::uint16_t{19}},  {"Digit3", std::uint16_t{20}},    {"Digit4", std::uint16_t{21}},
    {"Digit5", std::uint16_t{23}},  {"Digit6", std::uint16_t{22}},    {"Digit7", std::uint16_t{26}},
    {"Digit8", std::uint16_t{28}},  {"Digit9", std::uint16_t{25}},    {"Digit0", std::uint16_t{29}},
    {"Equal", std::uint16_t{24}},   {"Minus", std::uint16_t{27}},     {"BracketRight", std::uint16_t{30}},
    {"BracketLeft", std::uint16_t{33}}, {"Quote", std::uint16_t{39}}, {"Semicolon", std::uint16_t{41}},
    {"Backslash", std::uint16_t{42}}, {"Comma", std::uint16_t{43}},   {"Slash", std::uint16_t{44}},
    {"Period", std::uint16_t{47}},  {"Backquote", std::uint16_t{50}}, {"IntlBackslash", std::uint16_t{10}},
    {"Enter", std::uint16_t{36}},   {"Tab", std::uint16_t{48}},       {"Space", std::uint16_t{49}},
    {"Backspace", std::uint16_t{51}}, {"Escape", std::uint16_t{53}},  {"Delete", std::uint16_t{117}},
    {"MetaLeft", std::uint16_t{55}}, {"MetaRight", std::uint16_t{54}}, {"OSLeft", std::uint16_t{55}},
    {"OSRight", std::uint16_t{54}}, {"ShiftLeft", std::uint16_t{56}}, {"ShiftRight", std::uint16_t{60}},
    {"CapsLock", std::uint16_t{57}}, {"AltLeft", std::uint16_t{58}},  {"AltRight", std::uint16_t{61}},
    {"ControlLeft", std::uint16_t{59}}, {"ControlRight", std::uint16_t{62}}, {"F1", std::uint16_t{122}},
    {"F2", std::uint16_t{120}},     {"F3", std::uint16_t{99}},        {"F4", std::uint16_t{118}},
    {"F5", std::uint16_t{96}},      {"F6", std::uint16_t{97}},        {"F7", std::uint16_t{98}},
    {"F8", std::uint16_t{100}},     {"F9", std::uint16_t{101}},       {"F10", std::uint16_t{109}},
    {"F11", std::uint16_t{103}},    {"F12", std::uint16_t{111}},      {"Home", std::uint16_t{115}},
    {"End", std::uint16_t{119}},    {"PageUp", std::uint16_t{116}},   {"PageDown", std::uint16_t{121}},
    {"ArrowLeft", std::uint16_t{123}}, {"ArrowRight", std::uint16_t{124}}, {"ArrowDown", std::uint16_t{125}},
    {"ArrowUp", std::uint16_t{126}}, {"NumLock", std::uint16_t{71}},  {"NumpadDecimal", std::uint16_t{65}},
    {"NumpadMultiply", std::uint16_t{67}}, {"NumpadAdd", std::uint16_t{69}}, {"NumpadDivide", std::uint16_t{75}},
    {"NumpadEnter", std::uint16_t{76}}, {"NumpadSubtract", std::uint16_t{78}}, {"NumpadEqual", std::uint16_t{81}},
    {"Numpad0", std::uint16_t{82}}, {"Numpad1", std::uint16_t{83}},   {"Numpad2", std::uint16_t{84}},
    {"Numpad3", std::uint16_t{85}}, {"Numpad4", std::uint16_t{86}},   {"Numpad5", std::uint16_t{87}},
    {"Numpad6", std::uint16_t{88}}, {"Numpad7", std::uint16_t{89}},   {"Numpad8", std::uint16_t{91}},
    {"Numpad9", std::uint16_t{92}}, {"MediaPlayPause", MediaKey::PlayPause},
    {"MediaTrackNext", MediaKey::NextTrack}, {"MediaTrackPrevious", MediaKey::PreviousTrack},
    {"AudioVolumeUp", MediaKey::VolumeUp}, {"AudioVolumeDown", MediaKey::VolumeDown},
    {"AudioVolumeMute", MediaKey::Mute},
}};

// The code point of `text` when it is exactly one well-formed character.
std::optional<char32_t> single_character(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const Utf8Sequence seq = utf8_decode(text, 0);
  // The decoded character must span the whole text. A key name such as "Shift" decodes to one byte
  // out of five and is refused, rather than being typed as its first letter.
  if (seq.length == 0 || seq.length != text.size()) return std::nullopt;
  return seq.code_point;
}

std::u16string utf16(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  // A surrogate pair for characters above the 16-bit range: U+1F600 leaves 0xF600, whose upper
  // bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
  char32_t v = c - 0x10000;
  return {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
}

}  // namespace

// The table is searched first, so KeyA gives key code 0 whatever its key text says; the text
// counts only for codes the table lacks.
std::optional<MappedKey> key_from_code(std::string_view code, std::string_view key) {
  for (const auto& e : kTable)
    if (e.code == code) return e.key;
  auto c = single_character(key);
  // Control characters are not typed: those below the space, and 127 to 159 (DEL and the C1
  // range).
  if (!c || *c < 32 || (*c >= 127 && *c <= 159)) return std::nullopt;
  return MappedKey{*c};
}

// Exactly one alternative is set; after the first two tests the key can only be a character, so
// the last std::get cannot throw.
Result<void> key_event(InjectorState& s, const MappedKey& key, bool press) {
  if (auto* code = std::get_if<std::uint16_t>(&key)) return s.injector.key(*code, press);
  if (auto* media = std::get_if<MediaKey>(&key)) return s.injector.media_key(*media, press);
  return s.injector.unicode(utf16(std::get<char32_t>(key)), press);
}

Result<void> key_down(InjectorState& s, std::string_view code, std::string_view key) {
  auto mapped = key_from_code(code, key);
  if (!mapped) {
    // Key text can be what the user types: only at debug level.
    QS_DEBUG(kTarget, "no mapping for key {} ({})", code, key);
    return {};
  }
  auto held = s.held_keys.find(std::string(code));
  // A repeated key down presses the stored key again. Mapping it afresh could press something else
  // that the single stored entry would then fail to release.
  if (held != s.held_keys.end()) return key_event(s, held->second, true);
  // With the table full the key is not pressed at all: a press without an entry would be missed by
  // release_held_keys and could stay down.
  if (s.held_keys.size() >= kMaxHeldKeys) return {};
  // Recorded before it is sent, so a press that reports an error is still released later.
  s.held_keys.emplace(std::string(code), *mapped);
  return key_event(s, *mapped, true);
}

Result<void> key_up(InjectorState& s, std::string_view code, std::string_view key) {
  auto held = s.held_keys.find(std::string(code));
  if (held != s.held_keys.end()) {
    MappedKey k = held->second;
    // The entry goes before the release is sent, so an error here leaves nothing held under this
    // code. The copy in k is needed because erase destroys the entry.
    s.held_keys.erase(held);
    return key_event(s, k, false);
  }
  // A release without an entry is still sent, for example when a reset has emptied the table while
  // the viewer's key was down.
  auto mapped = key_from_code(code, key);
  if (!mapped) return {};
  return key_event(s, *mapped, false);
}

void release_held_keys(InjectorState& s) {
  // The table is emptied before the releases go out, so modifier_flags already sees no held keys.
  auto held = std::exchange(s.held_keys, {});
  for (const auto& [code, key] : held) (void)key_event(s, key, false);
}

void reset_input_state(InjectorState& s) {
  // Keys go first: the button releases below take their flags from held_keys, which is now empty,
  // so they carry no modifiers.
  release_held_keys(s);
  auto buttons = std::exchange(s.held_buttons, {});
  for (std::uint8_t b : buttons) (void)post_mouse_button(s, b, false, std::nullopt);
  // Must come last, since each button release posted above stores a new last_posted.
  forget_pointer_caches(s);
}

Result<void> press_clipboard_shortcut(InjectorState& s, bool copy) {
  reset_input_state(s);
  if (auto r = s.injector.key(kCommand, true); !r) return r;
  auto click = s.injector.click_character(copy ? U'c' : U'v');
  // Command is let go before the click's result is looked at, so a failed click does not leave it
  // down. It is not in held_keys, so no later reset would release it.
  auto release = s.injector.key(kCommand, false);
  if (!click) return click;
  return release;
}

}  // namespace qs::host::input
