/*
 * Turns input events into XTest requests on one xcb connection. Opening it checks for XTest, picks
 * the root window and reads the keyboard mapping once; later key calls search that stored copy.
 * Keys, media keys and characters each become a keysym, then a keycode, then a fake key event,
 * with 0 meaning "none" at both lookups. Each posting method and the pointer query hold the mutex
 * for their whole run, so a sequence such as move and press is not interleaved with another call
 * on the same injector.
 */
#include "platform/linux/xtest_injector.h"

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "base/numbers.h"

namespace qs::platform::linux_x11 {

namespace {

// Keysyms of printable Latin-1 characters equal their character codes, which is why the table can
// use character literals for them.
struct VirtualKey {
  std::uint16_t code;
  std::uint32_t keysym;
};

// Window-server virtual key codes (ANSI positions) → X keysyms.
constexpr VirtualKey kVirtualKeys[] = {
    {0, 'a'}, {1, 's'}, {2, 'd'}, {3, 'f'}, {4, 'h'}, {5, 'g'}, {6, 'z'}, {7, 'x'}, {8, 'c'}, {9, 'v'},
    {10, '<'}, {11, 'b'}, {12, 'q'}, {13, 'w'}, {14, 'e'}, {15, 'r'}, {16, 'y'}, {17, 't'}, {18, '1'},
    {19, '2'}, {20, '3'}, {21, '4'}, {22, '6'}, {23, '5'}, {24, '='}, {25, '9'}, {26, '7'}, {27, '-'},
    {28, '8'}, {29, '0'}, {30, ']'}, {31, 'o'}, {32, 'u'}, {33, '['}, {34, 'i'}, {35, 'p'}, {36, 0xff0d},
    {37, 'l'}, {38, 'j'}, {39, '\''}, {40, 'k'}, {41, ';'}, {42, '\\'}, {43, ','}, {44, '/'}, {45, 'n'},
    {46, 'm'}, {47, '.'}, {48, 0xff09}, {49, ' '}, {50, '`'}, {51, 0xff08}, {53, 0xff1b}, {54, 0xffec},
    {55, 0xffeb}, {56, 0xffe1}, {57, 0xffe5}, {58, 0xffe9}, {59, 0xffe3}, {60, 0xffe2}, {61, 0xffea},
    {62, 0xffe4}, {65, 0xffae}, {67, 0xffaa}, {69, 0xffab}, {71, 0xff7f}, {75, 0xffaf}, {76, 0xff8d},
    {78, 0xffad}, {81, 0xffbd}, {82, 0xffb0}, {83, 0xffb1}, {84, 0xffb2}, {85, 0xffb3}, {86, 0xffb4},
    {87, 0xffb5}, {88, 0xffb6}, {89, 0xffb7}, {91, 0xffb8}, {92, 0xffb9}, {96, 0xffc2}, {97, 0xffc3},
    {98, 0xffc4}, {99, 0xffc0}, {100, 0xffc5}, {101, 0xffc6}, {103, 0xffc8}, {109, 0xffc7}, {111, 0xffc9},
    {115, 0xff50}, {116, 0xff55}, {117, 0xffff}, {118, 0xffc1}, {119, 0xff57}, {120, 0xffbf},
    {121, 0xff56}, {122, 0xffbe}, {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52},
};

// A value outside the enum gives 0, which press_keysym reports as a missing key.
std::uint32_t media_keysym(MediaKey k) {
  switch (k) {
    case MediaKey::PlayPause: return 0x1008ff14;
    case MediaKey::NextTrack: return 0x1008ff17;
    case MediaKey::PreviousTrack: return 0x1008ff16;
    case MediaKey::VolumeUp: return 0x1008ff13;
    case MediaKey::VolumeDown: return 0x1008ff11;
    case MediaKey::Mute: return 0x1008ff12;
  }
  return 0;
}

// X button numbers for the event's button-number field (0 left, 1 right,
// 2 middle, 3 back, 4 forward).
std::uint8_t x_button(std::int64_t number) {
  // Buttons 4 to 7 are the wheel directions that post_scroll uses, so back and forward map to 8
  // and 9. The result 0 marks a button without a counterpart.
  switch (number) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 2;
    case 3: return 8;
    case 4: return 9;
    default: return 0;
  }
}

// Event types that are neither press nor release only move the pointer in post_mouse.
bool is_press(MouseEventType t) {
  return t == MouseEventType::LeftDown || t == MouseEventType::RightDown || t == MouseEventType::OtherDown;
}
bool is_release(MouseEventType t) {
  return t == MouseEventType::LeftUp || t == MouseEventType::RightUp || t == MouseEventType::OtherUp;
}

// Pixels of continuous scrolling per wheel click.
constexpr std::int32_t kPixelsPerClick = 40;
// Limits one scroll event per wheel, as every click costs two checked requests; the cap is reached
// above 760 pixels.
constexpr std::int32_t kMaxClicks = 20;

}  // namespace

struct XTestInjector::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::mutex mu;
  xcb_keycode_t min_keycode = 0;
  std::vector<xcb_keysym_t> keysyms;  // per keycode, `per_keycode` entries
  std::uint8_t per_keycode = 0;

  ~Impl() {
    // Also runs when opening fails halfway. A connection in the error state must still be released
    // with xcb_disconnect.
    if (conn) xcb_disconnect(conn);
  }

  void load_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    min_keycode = setup->min_keycode;
    // X keycodes lie between 8 and 255, so the count is at most 248 and fits in eight bits.
    auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, min_keycode, count), nullptr);
    // Without a mapping per_keycode stays 0, which keycode_for takes as "no keys"; mouse events
    // still work.
    if (!reply) return;
    per_keycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    // Copied before the reply is freed, because syms points into the reply's memory.
    keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
  }

  // The keycode whose first (unshifted) or any keysym is `sym`; 0 for none.
  xcb_keycode_t keycode_for(std::uint32_t sym) const {
    // Keysym 0 fills the unused slots of the mapping, so searching for it would match an arbitrary
    // key. A zero per_keycode would divide by zero below.
    if (sym == 0 || per_keycode == 0) return 0;
    // The first pass accepts only column 0, so a key that carries the symbol unshifted wins over a
    // lower keycode that has it in another column. With min_keycode 8 and 4 entries per keycode,
    // index 121 is column 1 of keycode 8 + 30 = 38.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < keysyms.size(); ++i) {
        std::size_t column = i % per_keycode;
        if ((pass == 0 && column != 0) || keysyms[i] != sym) continue;
        return static_cast<xcb_keycode_t>(min_keycode + i / per_keycode);
      }
    }
    return 0;
  }

  Result<void> fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    // The checked request waits for the server's answer, so a refusal comes back from this very
    // call. The root window matters only for motion, where detail 0 makes x and y absolute.
    auto cookie = xcb_test_fake_input_checked(conn, type, detail, XCB_CURRENT_TIME,
                                              type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y, 0);
    if (xcb_generic_error_t* err = xcb_request_check(conn, cookie)) {
      int code = err->error_code;
      std::free(err);
      return fail(fmt::format("the X server refused the input event (error {})", code));
    }
    return {};
  }

  // `what` serves only the error text.
  Result<void> press_keysym(std::uint32_t sym, bool press, const char* what) {
    xcb_keycode_t code = keycode_for(sym);
    if (code == 0) return fail(fmt::format("no key for {} on this keyboard", what));
    return fake(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
  }
};

// Code 0 is a valid key ('a'), so an unknown code shows only in a result of 0.
std::uint32_t keysym_for_virtual_code(std::uint16_t code) {
  for (const auto& k : kVirtualKeys)
    if (k.code == code) return k.keysym;
  return 0;
}

std::uint32_t keysym_for_character(char32_t c) {
  // Latin-1 characters are their own keysyms, such as 0xe9 for U+00E9. Control characters,
  // surrogates and values past U+10FFFF give 0. Others get the Unicode flag, so U+20AC becomes
  // 0x010020ac.
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  if (c < 0x100 || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return 0x01000000u | c;
}

Result<std::unique_ptr<XTestInjector>> XTestInjector::open(std::optional<std::string> display) {
  auto impl = std::make_unique<Impl>();
  int screen_number = 0;
  impl->conn = xcb_connect(display ? display->c_str() : nullptr, &screen_number);
  // xcb_connect returns an object even when connecting failed, so the error state has to be asked
  // for.
  if (!impl->conn || xcb_connection_has_error(impl->conn)) return fail("no X display");
  auto* version = xcb_test_get_version_reply(impl->conn, xcb_test_get_version(impl->conn, 2, 2), nullptr);
  if (!version) return fail("the X server has no XTest extension");
  std::free(version);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  // Steps to the screen that the display name selected; `rem` reaches 0 if the server has fewer
  // screens.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("the X display has no screen");
  impl->root = it.data->root;
  impl->load_keyboard();
  return std::unique_ptr<XTestInjector>(new XTestInjector(std::move(impl)));
}

XTestInjector::XTestInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestInjector::~XTestInjector() = default;

// Opening has already shown that XTest answers, so there is no grant to ask for and the prompt
// flag is ignored.
bool XTestInjector::accessibility_trusted(bool) { return true; }

Result<void> XTestInjector::post_mouse(const MouseEvent& e) {
  std::lock_guard lock(impl_->mu);
  // X coordinates are 16-bit and start at the root window's corner.
  auto x = clamp_to<std::int16_t>(round_saturating<std::int32_t>(e.x));
  auto y = clamp_to<std::int16_t>(round_saturating<std::int32_t>(e.y));
  // The move goes first so that a press or release lands at the event's own position.
  if (auto r = impl_->fake(XCB_MOTION_NOTIFY, 0, x, y); !r) return r;
  if (!is_press(e.type) && !is_release(e.type)) return {};
  std::uint8_t b = x_button(e.button_number);
  if (b == 0) return fail("no X button for this mouse button");
  return impl_->fake(is_press(e.type) ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b);
}

Result<void> XTestInjector::post_scroll(const ScrollEvent& e) {
  std::lock_guard lock(impl_->mu);
  auto clicks = [](std::int32_t pixels) {
    // Widened before negating, since the lowest 32-bit value has no positive counterpart.
    std::int64_t magnitude = pixels < 0 ? -static_cast<std::int64_t>(pixels) : pixels;
    // Rounds up so that a small scroll still gives a click: 1 and 40 pixels give 1, 41 gives 2,
    // and 0 gives none.
    return static_cast<int>(std::min<std::int64_t>((magnitude + kPixelsPerClick - 1) / kPixelsPerClick, kMaxClicks));
  };
  // Wheel 1 positive scrolls up (button 4), wheel 2 positive scrolls left (6).
  const std::pair<std::int32_t, std::pair<std::uint8_t, std::uint8_t>> wheels[] = {
      {e.wheel1, {4, 5}}, {e.wheel2, {6, 7}}};
  for (const auto& [pixels, buttons] : wheels) {
    // Zero picks the second button, but then the click count is 0 and nothing is sent.
    std::uint8_t b = pixels > 0 ? buttons.first : buttons.second;
    for (int i = 0; i < clicks(pixels); ++i) {
      if (auto r = impl_->fake(XCB_BUTTON_PRESS, b); !r) return r;
      if (auto r = impl_->fake(XCB_BUTTON_RELEASE, b); !r) return r;
    }
  }
  return {};
}

Result<void> XTestInjector::key(std::uint16_t virtual_code, bool press) {
  std::lock_guard lock(impl_->mu);
  std::uint32_t sym = keysym_for_virtual_code(virtual_code);
  // Kept apart from the error in press_keysym, which means the code is known but the current
  // layout has no such key.
  if (sym == 0) return fail(fmt::format("unknown virtual key code {}", virtual_code));
  return impl_->press_keysym(sym, press, fmt::format("virtual key {}", virtual_code).c_str());
}

Result<void> XTestInjector::media_key(MediaKey key, bool press) {
  std::lock_guard lock(impl_->mu);
  return impl_->press_keysym(media_keysym(key), press, "the media key");
}

Result<void> XTestInjector::unicode(const std::u16string& text, bool press) {
  char32_t c = 0;
  // Takes one UTF-16 unit or one surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
  // U+1F600. Empty or longer text leaves c at 0 and is refused. A lone surrogate gets through here
  // but has no keysym, so it fails in press_keysym.
  if (text.size() == 1) c = text[0];
  else if (text.size() == 2 && text[0] >= 0xd800 && text[0] <= 0xdbff && text[1] >= 0xdc00 && text[1] <= 0xdfff)
    c = 0x10000 + ((static_cast<char32_t>(text[0]) - 0xd800) << 10) + (text[1] - 0xdc00);
  if (c == 0) return fail("text events carry one character");
  std::lock_guard lock(impl_->mu);
  return impl_->press_keysym(keysym_for_character(c), press, fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)).c_str());
}

Result<void> XTestInjector::click_character(char32_t c) {
  std::lock_guard lock(impl_->mu);
  auto what = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
  // If the press fails, no release is sent.
  if (auto r = impl_->press_keysym(keysym_for_character(c), true, what.c_str()); !r) return r;
  return impl_->press_keysym(keysym_for_character(c), false, what.c_str());
}

Result<PointerLocation> XTestInjector::pointer_location() {
  std::lock_guard lock(impl_->mu);
  auto* reply = xcb_query_pointer_reply(impl_->conn, xcb_query_pointer(impl_->conn, impl_->root), nullptr);
  if (!reply) return fail("could not ask the X server for the pointer");
  PointerLocation at{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
  std::free(reply);
  return at;
}

// X has no system-wide double-click setting; the common toolkit default.
Duration XTestInjector::double_click_interval() { return std::chrono::milliseconds(400); }

}  // namespace qs::platform::linux_x11
