// The keys of a US keyboard that XTest can type by virtual key code, for
// the window's input tests; and a typist of X key codes for the keys the
// injector cannot reach by keysym.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/xtest_injector.h"

namespace qs::test {

// The keys of a US keyboard (virtual key codes) the core has a name for.
inline std::vector<std::uint16_t> us_keys() {
  std::vector<std::uint16_t> out;
  for (std::uint16_t v = 0; v <= 126; ++v) {
    if (v == 57 || v == 71) continue;  // Caps Lock and Num Lock change the state the rest is typed in
    // The injector finds the keypad's decimal point on the keypad comma's
    // key (it comes first in the server's map), not on its own.
    if (v == 65) continue;
    if (platform::linux_x11::keysym_for_virtual_code(v) != 0) out.push_back(v);
  }
  return out;
}

// Keys typed by their X key code (the evdev numbering every current X
// server uses) with XTest, on a connection of its own: for the keys the
// injector reaches by no keysym (Print, Scroll Lock, Pause, Insert, Menu,
// the volume keys, Num Lock, the keypad's decimal point, F13 to F20). It
// can also give a key code other keysyms for as long as it lives (an Xvfb
// keyboard has no F13 to F20).
class KeyCodeTypist {
 public:
  explicit KeyCodeTypist(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(conn_)) return;
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    first_ = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, first_, count), nullptr);
    if (!reply) return;
    per_code_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    map_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
  }
  ~KeyCodeTypist() {
    for (const auto& [code, syms] : replaced_) change(code, syms);
    xcb_disconnect(conn_);
  }
  KeyCodeTypist(const KeyCodeTypist&) = delete;
  KeyCodeTypist& operator=(const KeyCodeTypist&) = delete;

  bool ok() const { return per_code_ > 0; }

  bool key(std::uint8_t code, bool down) {
    auto cookie = xcb_test_fake_input_checked(conn_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                                              XCB_NONE, 0, 0, 0);
    xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
    std::free(error);
    return error == nullptr;
  }

  // The keysym at level 0 of `code`; 0 for none.
  std::uint32_t keysym(std::uint8_t code) const {
    if (!ok() || code < first_) return 0;
    const std::size_t at = static_cast<std::size_t>(code - first_) * per_code_;
    return at < map_.size() ? map_[at] : 0;
  }

  // `code` types `sym` at every level until the typist goes (its keysyms
  // before are put back then).
  bool set_keysym(std::uint8_t code, std::uint32_t sym) {
    if (!ok() || code < first_) return false;
    const std::size_t at = static_cast<std::size_t>(code - first_) * per_code_;
    if (at + per_code_ > map_.size()) return false;
    if (!replaced_.count(code)) replaced_[code].assign(map_.begin() + at, map_.begin() + at + per_code_);
    std::vector<xcb_keysym_t> syms(per_code_, sym);
    std::copy(syms.begin(), syms.end(), map_.begin() + at);
    return change(code, syms);
  }

 private:
  bool change(std::uint8_t code, const std::vector<xcb_keysym_t>& syms) {
    auto cookie = xcb_change_keyboard_mapping_checked(conn_, 1, code, per_code_, syms.data());
    xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
    std::free(error);
    return error == nullptr;
  }

  xcb_connection_t* conn_;
  std::uint8_t first_ = 0;
  std::uint8_t per_code_ = 0;
  std::vector<xcb_keysym_t> map_;
  std::map<std::uint8_t, std::vector<xcb_keysym_t>> replaced_;
};

}  // namespace qs::test
