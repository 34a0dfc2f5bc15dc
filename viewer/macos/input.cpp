/*
 * Turns the window shell's key, modifier, pointer and wheel events into protocol messages for the
 * host. The on_key, on_flags and on_mouse_button handlers record what is held under a lock, then
 * hand messages to Input::input, which remaps key codes, scales relative motion and calls send_.
 * The held set keeps key names from before remapping, so a key must go up under the mapping it
 * went down with; apply_input_settings therefore releases everything before it changes the
 * mapping. Modifiers let go for a clipboard shortcut wait in represses_ until the next key press,
 * and device_ tells which of them are still down.
 */
#include "viewer/macos/input.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/utf8.h"
#include "viewer/macos/pacing.h"
#include "viewer/media/keys.h"
#include "viewer/shell/held_input.h"
#include "viewer/shell/setting_read.h"

namespace qs::viewer::macos {
namespace {

// Ties a modifier's virtual key code to its code name and its device bit. Left and right keys have
// separate bits, so device_ can show both Shift keys down at once as 0x6.
struct MaskedKey {
  std::uint16_t key_code;
  std::string_view code;
  std::uint64_t mask;
};
constexpr std::array<MaskedKey, 8> kMasks = {{
    {59, "ControlLeft", 0x1},
    {56, "ShiftLeft", 0x2},
    {60, "ShiftRight", 0x4},
    {55, "MetaLeft", 0x8},
    {54, "MetaRight", 0x10},
    {58, "AltLeft", 0x20},
    {61, "AltRight", 0x40},
    {62, "ControlRight", 0x2000},
}};

// The code points of a text, invalid bytes each one U+FFFD.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence s = utf8_decode(text, i);
    // A length of 0 marks an invalid sequence. The index then moves on by s.subpart, since adding
    // the length would loop forever.
    if (s.length == 0) {
      out.push_back(U'\uFFFD');
      i += s.subpart;
    } else {
      out.push_back(s.code_point);
      i += s.length;
    }
  }
  return out;
}

bool printable(char32_t c) { return c >= 32 && !(c >= 127 && c <= 159); }

}  // namespace

std::optional<std::uint64_t> modifier_mask_of(std::uint16_t key_code) {
  for (const MaskedKey& k : kMasks) {
    if (k.key_code == key_code) return k.mask;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> modifier_mask_of_code(std::string_view code) {
  for (const MaskedKey& k : kMasks) {
    if (k.code == code) return k.mask;
  }
  return std::nullopt;
}

std::string typed_text(std::string_view characters) {
  const std::u32string points = code_points(characters);
  // Counts code points, not bytes: a precomposed accented letter passes although it takes two
  // bytes, while a letter followed by a combining accent is two points and gives an empty text.
  if (points.size() != 1 || !printable(points[0])) return {};
  return utf8_lossy(characters);
}

std::optional<std::string> key_code_name(std::uint16_t key_code, std::string_view characters) {
  const std::u32string points = code_points(characters);
  // Only the first character is looked at, and a match wins over the key code. Empty characters,
  // as when on_key gets a null pointer, go straight to the key code.
  if (!points.empty()) {
    switch (points[0]) {
      case 0xF718: return "F21";
      case 0xF719: return "F22";
      case 0xF71A: return "F23";
      case 0xF71B: return "F24";
      case 0xF72E: return "PrintScreen";
      case 0xF72F: return "ScrollLock";
      default: break;
    }
  }
  if (auto code = keys::dom_code(key_code)) return std::string(*code);
  return std::nullopt;
}

bool qs_rs_clipboard_shortcut(std::uint16_t key_code, std::uint64_t flags) {
  const auto code = keys::dom_code(key_code);
  if (!code || (*code != "KeyC" && *code != "KeyV")) return false;
  // Flag bits outside these four, such as the one for Caps Lock, do not affect the answer.
  return (flags & kCommandFlag) && !(flags & (kShiftFlag | kOptionFlag | kControlFlag));
}

bool qs_rs_is_system_key(std::uint16_t key_code, bool command_held) {
  if (!command_held) return false;
  switch (key_code) {
    case 4: case 12: case 46: case 48: case 49: case 50: return true;
    default: return false;
  }
}

bool qs_pointer_relative(const PointerState& s) {
  // In these cases capture needs the key window and no interface in the way. A right drag then
  // captures even while the mouse is paused; a lock captures too, but not while paused.
  if (s.locked || s.right_drag || s.mouse_paused || !s.key_window || s.ui_blocks)
    return s.key_window && !s.ui_blocks && (s.right_drag || !s.mouse_paused);
  // Entering capture in auto mode waits until seconds_since_hidden_move reaches 0.3. Once
  // relative, the last line keeps it while auto mode and the hidden host cursor last, even outside
  // the picture.
  if (s.in_picture && !s.relative && s.auto_mode && s.host_hidden) return s.seconds_since_hidden_move >= 0.3;
  return s.relative && s.auto_mode && s.host_hidden;
}

Input::Input(Send send, ViewWheel view_wheel) : send_(std::move(send)), view_wheel_(std::move(view_wheel)) {}

void Input::on_key(std::uint16_t key_code, bool down, std::uint64_t flags, const char* characters) {
  const std::string_view chars = characters ? characters : "";
  const auto code = key_code_name(key_code, chars);
  if (!code) return;
  const std::string text = typed_text(chars);
  if (!down) {
    {
      // An up goes out only for a key still in held_, so a key that release_all already let go
      // does not go up twice.
      std::lock_guard lock(keys_mu_);
      if (held_.erase(*code) == 0) return;  // never sent down
    }
    input(protocol::input::KeyUp{*code, text});
    return;
  }
  // Modifiers let go for a clipboard shortcut and still held come back.
  std::vector<std::pair<std::string, std::uint64_t>> pending;
  std::uint64_t device = 0;
  {
    std::lock_guard lock(device_mu_);
    // The swap empties the list, so these modifiers get one chance to come back, with this key
    // press. Those whose bit has left device_ are dropped below.
    pending.swap(represses_);
    device = device_;
  }
  for (auto& [pressed, mask] : pending) {
    if (!(mask & device)) continue;
    {
      std::lock_guard lock(keys_mu_);
      // The name must be in held_ before synthetic_modifiers reads the set, or the same modifier
      // could be pressed again around the key.
      held_.insert(pressed);
    }
    input(protocol::input::KeyDown{pressed, ""});
  }
  std::vector<std::string_view> synthetic;
  {
    std::lock_guard lock(keys_mu_);
    synthetic = keys::synthetic_modifiers(
        *code,
        {.shift = (flags & kShiftFlag) != 0,
         .control = (flags & kControlFlag) != 0,
         .alt = (flags & kOptionFlag) != 0,
         .meta = (flags & kCommandFlag) != 0},
        held_);
    held_.insert(*code);
  }
  // Synthetic modifiers wrap this one key press and never enter held_. With Shift in the flags but
  // not held, KeyA goes out as Shift down, KeyA down, Shift up; KeyA itself stays down until its
  // own up event.
  for (const auto m : synthetic) input(protocol::input::KeyDown{std::string(m), ""});
  input(protocol::input::KeyDown{*code, text});
  for (auto m = synthetic.rbegin(); m != synthetic.rend(); ++m) input(protocol::input::KeyUp{std::string(*m), ""});
}

void Input::on_flags(std::uint16_t key_code, std::uint64_t flags) {
  const auto name = keys::dom_code(key_code);
  if (!name) return;
  const std::string code(*name);
  // Without a mask there is no telling down from up, so each event becomes a full press and
  // nothing is left in held_.
  if (key_code == kCapsLockKey) {
    input(protocol::input::KeyDown{code, ""});
    input(protocol::input::KeyUp{code, ""});
    return;
  }
  const auto mask = modifier_mask_of(key_code);
  if (!mask) return;
  bool changed = false, pressed = false;
  {
    std::lock_guard lock(device_mu_);
    // Takes this key's bit from the event and the other bits from device_. With both Shift keys
    // down device_ is 0x6; when the left one goes up the flags carry 0x4, so next is 0x4 and only
    // ShiftLeft has changed.
    const std::uint64_t next = (flags & *mask) | (device_ & ~*mask);
    changed = (next & *mask) != (device_ & *mask);
    pressed = (next & *mask) != 0;
    device_ = next;
    // A modifier the user has let go must not be pressed again by the next on_key.
    if (changed && !pressed) std::erase_if(represses_, [&](const auto& e) { return e.first == code; });
  }
  if (!changed) return;
  {
    std::lock_guard lock(keys_mu_);
    if (pressed) {
      held_.insert(code);
    } else {
      held_.erase(code);
    }
  }
  if (pressed) {
    input(protocol::input::KeyDown{code, ""});
  } else {
    input(protocol::input::KeyUp{code, ""});
  }
}

void Input::on_mouse_move(double x, double y) { input(protocol::input::MouseMove{x, y}); }

void Input::on_mouse_delta(double dx, double dy) { input(protocol::input::MouseRelative{dx, dy}); }

std::int32_t Input::on_mouse_button(std::int32_t button, bool down, double x, double y) {
  // Out-of-range numbers fold into 0..4, so 7 counts as the same button as 4.
  const auto b = static_cast<std::uint8_t>(std::clamp(button, 0, 4));
  bool changed = false, drag = false;
  {
    std::lock_guard lock(buttons_mu_);
    if (down) {
      // Whether the set changed decides if a message is sent: a repeated down, or an up without a
      // down, sends nothing.
      changed = buttons_.insert(b).second;
      right_drag_ = right_drag_ || b == 2;
    } else {
      changed = buttons_.erase(b) != 0;
      // A drag begun with button 2 ends when the last button is up, not when button 2 is.
      if (buttons_.empty()) right_drag_ = false;
    }
    drag = right_drag_;
  }
  if (changed) {
    if (down) {
      input(protocol::input::MouseDown{b, x, y});
    } else {
      input(protocol::input::MouseUp{b, x, y});
    }
  }
  return drag ? 1 : 0;
}

void Input::on_wheel(double dx, double dy) {
  if (view_wheel_ && view_wheel_(dx, dy)) return;
  input(protocol::input::Wheel{dx, dy});
}

void Input::input(protocol::InputMessage message) {
  auto remap = [&](std::string& code) {
    bool swap = false, alt = false;
    {
      std::lock_guard lock(remap_mu_);
      swap = swap_ctrl_cmd_;
      alt = alt_cmd_;
    }
    if (auto to = shell::remap_key(code, swap, alt)) code = std::string(*to);
  };
  if (auto* d = std::get_if<protocol::input::KeyDown>(&message)) remap(d->code);
  if (auto* u = std::get_if<protocol::input::KeyUp>(&message)) remap(u->code);
  if (auto* r = std::get_if<protocol::input::MouseRelative>(&message)) {
    std::lock_guard lock(motion_mu_);
    // At speed 0.5 a dx of 3 gives 1.5: 1 is sent and 0.5 kept, so the next 3 gives 2.0 and sends
    // 2. Truncation goes toward zero, so -1.5 sends -1 and keeps -0.5.
    const double gx = residue_x_ + r->dx * speed_, gy = residue_y_ + r->dy * speed_;
    const double tx = std::trunc(gx), ty = std::trunc(gy);
    residue_x_ = gx - tx;
    residue_y_ = gy - ty;
    // The fractions are already stored, so slow motion adds up until it makes a whole point.
    if (tx == 0 && ty == 0) return;
    r->dx = tx;
    r->dy = ty;
  }
  if (send_) send_(std::move(message));
}

void Input::release_all() {
  std::set<std::string, std::less<>> keys;
  {
    std::lock_guard lock(keys_mu_);
    keys.swap(held_);
  }
  for (const auto& code : keys) input(protocol::input::KeyUp{code, ""});
  release_buttons();
  std::lock_guard lock(device_mu_);
  // With device_ cleared, the later release of a modifier the user still holds finds no change in
  // on_flags and sends no second KeyUp.
  device_ = 0;
  represses_.clear();
}

void Input::release_buttons() {
  std::set<std::uint8_t> buttons;
  {
    std::lock_guard lock(buttons_mu_);
    right_drag_ = false;
    buttons.swap(buttons_);
  }
  for (const auto b : buttons) input(protocol::input::MouseUp{b, -1, -1});
  // Runs even when no button was held.
  if (cancel_drag_) cancel_drag_();
}

void Input::release_modifiers_for_clipboard() {
  std::vector<std::string> released;
  {
    // In the held set's order (by code name), as they were held.
    std::lock_guard lock(keys_mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (modifier_mask_of_code(*it)) {
        released.push_back(*it);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& code : released) input(protocol::input::KeyUp{code, ""});
  std::lock_guard lock(device_mu_);
  // These codes passed the same lookup above, so the dereference has a value. device_ is left as
  // it is, because on_key reads it to see whether the modifier is still down.
  for (const auto& code : released) represses_.emplace_back(code, *modifier_mask_of_code(code));
}

void Input::set_remapping(bool swap_ctrl_cmd, bool alt_cmd) {
  std::lock_guard lock(remap_mu_);
  swap_ctrl_cmd_ = swap_ctrl_cmd;
  alt_cmd_ = alt_cmd;
}

std::pair<bool, bool> Input::remapping() const {
  std::lock_guard lock(remap_mu_);
  return {swap_ctrl_cmd_, alt_cmd_};
}

void Input::set_mouse_speed(double speed) {
  std::lock_guard lock(motion_mu_);
  speed_ = speed;
}

void Input::change_mouse_speed(double speed) {
  std::lock_guard lock(motion_mu_);
  if (speed == speed_) return;  // a NaN on either side is a change
  speed_ = speed;
  // The kept fractions were scaled by the old speed.
  residue_x_ = residue_y_ = 0;
}

KeyboardCaptureReport keyboard_capture_report(std::int32_t state) {
  switch (state) {
    case 1: return {"active", std::nullopt};
    case 2:
      return {"refused",
              "Allow Quillstone in System Settings → Privacy & Security → Accessibility to send system keys "
              "in full screen."};
    default: return {"inactive", std::nullopt};
  }
}

void apply_input_settings(Input& input, platform::WindowShell& shell, const Viewer* viewer) {
  using viewer::shell::detail::flag;
  using viewer::shell::detail::text_is;
  const Viewer none;
  const Viewer& v = viewer ? *viewer : none;
  const std::pair<bool, bool> keys{flag(v, "swapCtrlCmd", false), flag(v, "altCmd", false)};
  if (keys != input.remapping()) {
    input.release_all();  // up under the mapping they went down with
    input.set_remapping(keys.first, keys.second);
  }
  shell.qs_set_input(text_is(v, "mouseMode", "relative"), text_is(v, "mouseMode", "auto"),
                     flag(v, "remoteCursor", false));
  // A speed that is missing, not a number or not above 0 would stop
  // relative motion altogether (a fresh settings file has none): it counts
  // as the normal speed.
  const JsonValue* speed = v.find("mouseSpeed");
  const bool usable = speed && speed->is_number() && speed->get<double>() > 0;
  input.change_mouse_speed(usable ? speed->get<double>() : 1.0);
  pacing::set_even(!text_is(v, "motion", "instant"));
}

std::set<std::string, std::less<>> Input::held_keys() const {
  std::lock_guard lock(keys_mu_);
  return held_;
}

std::set<std::uint8_t> Input::held_buttons() const {
  std::lock_guard lock(buttons_mu_);
  return buttons_;
}

}  // namespace qs::viewer::macos
