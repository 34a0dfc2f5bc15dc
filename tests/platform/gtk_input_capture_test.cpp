// The GTK window's input under an Xvfb server of the test's own, typed and
// clicked with XTest: every key of a US keyboard reaches the core with its
// virtual key code (modifier keys as modifier changes with their left and
// right masks) and with its characters (level 0, the keypad's digits, the
// function keys' private-use characters, Print, Scroll Lock and F13 to F20
// typed by key code); buttons,
// motion and the wheel arrive at picture coordinates. Captured motion takes
// the raw devices' deltas once their directions are learned; full screen
// grabs the keyboard for the system's shortcuts.
#include "platform/linux/gtk_input_capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/gtk_window_shell.h"
#include "platform/fake/user_defaults.h"
#include "platform/linux/xtest_injector.h"
#include "platform/png.h"
#include "tests/platform/gtk_main_thread.h"
#include "tests/platform/gtk_shell_suite.h"
#include "tests/platform/us_keys.h"
#include "tests/support/eventually.h"
#include "tests/support/gtk_main.h"

namespace qs::platform::linux_impl {
namespace {

using linux_x11::XTestInjector;

// The callbacks as lines: "key CODE DOWN FLAGS CHARS", "flags CODE
// FLAGS", "move X Y", "button B DOWN X Y", "wheel DX DY"; the keyboard
// capture's state as "capture STATE".
class Recorder final : public WindowCore {
 public:
  // Command-Tab and Command-Q are the system's.
  bool qs_rs_is_system_key(std::uint16_t code, bool command_held) override {
    return command_held && (code == 48 || code == 12);
  }
  void qs_rs_keyboard_capture(std::int32_t state) override { add(fmt::format("capture {}", state)); }
  // The zoomed view pans while `panning` is set, taking the pointer;
  // Escape ("escape") ends the panning.
  bool qs_rs_pan_view() override { return panning; }
  bool qs_rs_view_pointer(std::uint32_t, std::uint32_t, double, double) override { return panning; }
  bool qs_rs_view_escape() override {
    add("escape");
    panning = false;
    return true;
  }
  std::atomic<bool> panning = false;
  // With `resting` set, where the pointer rests is "rest BUTTONS X Y", the
  // first answered with a dwell check 5 ms later ("dwell"); its leaving
  // is "gone".
  double qs_rs_pointer(bool buttons_down, bool relative, double x, double y) override {
    if (!resting) return 0;
    add(fmt::format("rest {} {} {} {}", buttons_down ? 1 : 0, relative ? 1 : 0, x, y));
    return dwell_asked.exchange(true) ? 0 : 6;
  }
  void qs_rs_pointer_gone() override {
    if (resting) add("gone");
  }
  void qs_rs_dwell_check() override { add("dwell"); }
  // With `presses` set, each press on the stream is "pressed".
  void qs_rs_stream_pressed() override {
    if (presses) add("pressed");
  }
  std::atomic<bool> presses = false;
  std::atomic<bool> resting = false;
  std::atomic<bool> dwell_asked = false;
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // Waits for `count` lines and takes them.
  std::vector<std::string> take(std::size_t count) {
    (void)test::eventually([&] {
      std::lock_guard lock(mu_);
      return lines_.size() >= count;
    });
    return take();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

QSCallbacks recording(Recorder& r) {
  QSCallbacks cb;
  cb.context = &r;
  cb.on_key = [](void* c, std::uint16_t code, bool down, std::uint64_t flags, const char* chars) {
    static_cast<Recorder*>(c)->add(fmt::format("key {} {} {:#x} {}", code, down ? 1 : 0, flags, chars));
  };
  cb.on_flags = [](void* c, std::uint16_t code, std::uint64_t flags) {
    static_cast<Recorder*>(c)->add(fmt::format("flags {} {:#x}", code, flags));
  };
  cb.on_mouse_move = [](void* c, double x, double y) { static_cast<Recorder*>(c)->add(fmt::format("move {} {}", x, y)); };
  cb.on_mouse_button = [](void* c, std::int32_t b, bool down, double x, double y) {
    static_cast<Recorder*>(c)->add(fmt::format("button {} {} {} {}", b, down ? 1 : 0, x, y));
    return 0;
  };
  cb.on_mouse_delta = [](void* c, double dx, double dy) {
    static_cast<Recorder*>(c)->add(fmt::format("delta {} {}", dx, dy));
  };
  cb.on_wheel = [](void* c, double dx, double dy) { static_cast<Recorder*>(c)->add(fmt::format("wheel {} {}", dx, dy)); };
  cb.on_menu = [](void* c, std::uint32_t tag, bool on) {
    static_cast<Recorder*>(c)->add(fmt::format("menu {} {}", tag, on ? 1 : 0));
  };
  return cb;
}

struct OtherClient;

// Captured after a click on the picture until released, while nothing
// blocks the pointer.
bool click_captures(const PointerState& s) {
  return s.key_window && !s.ui_blocks && (s.locked || s.right_drag) && !s.mouse_paused;
}

class GtkInput : public GtkShellSuite {
 protected:
  // A 400 x 300 window at the screen's origin with the capture on it;
  // `body` runs on a thread of its own with the pointer over the content,
  // then the window ends.
  void run(std::function<void(GtkWindowShell&, XTestInjector&)> body) {
    GtkWindowShell shell(core_, places);
    QSCallbacks shell_cb = recording(core_);
    if (record_shell_focus_) shell_cb.on_focus_lost = [](void* c) { static_cast<Recorder*>(c)->add("focus lost"); };
    run_shell(
        shell, shell_cb,
        [&] {
          // The capture's own release of the host is "focus lost" (the
          // shell's, on focus changes, is not recorded).
          QSCallbacks cb = recording(core_);
          cb.on_focus_lost = [](void* c) { static_cast<Recorder*>(c)->add("focus lost"); };
          capture_ = std::make_unique<GtkInputCapture>(shell, core_, cb, rule_);
          if (raw_) capture_->use_raw_motion(raw_);
        },
        [&] {
          auto injector = XTestInjector::open(xvfb_->display());
          ASSERT_TRUE(injector) << injector.error().to_string();
          // The pointer over the content gives it the keyboard (no window manager).
          ASSERT_TRUE(test::eventually(
              [&] { return test::on_main([&] { return shell.placed().picture.width == 400; }); }));
          ASSERT_TRUE((*injector)->post_mouse(MouseEvent{.x = 200, .y = 150}));
          (void)test::eventually([&] { return !core_.take().empty(); });
          body(shell, **injector);
        });
    capture_.reset();
  }

  // The content's origin on the screen.
  static std::pair<int, int> content_origin(GtkWindowShell& shell) {
    return test::on_main([&] {
      int x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(shell.content()), &x, &y);
      return std::pair(x, y);
    });
  }
  // The "relative" mouse mode, and a click at the content's centre that
  // captures the pointer (with the `click_captures` rule).
  void capture_by_click(GtkWindowShell& shell, XTestInjector& injector) {
    test::on_main([&] {
      shell.qs_set_input(true, false, true);
      return 0;
    });
    const auto [ox, oy] = content_origin(shell);
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::LeftDown, .x = ox + 200.0, .y = oy + 150.0}));
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::LeftUp, .x = ox + 200.0, .y = oy + 150.0}));
    ASSERT_TRUE(test::eventually([&] { return test::on_main([&] { return capture_->relative(); }); }));
  }
  Window captured_in_full_screen(GtkWindowShell& shell, XTestInjector& injector, OtherClient& other);
  static Window window_id(GtkWindowShell& shell) {
    return test::on_main([&] { return gdk_x11_window_get_xid(gtk_widget_get_window(shell.window())); });
  }

  GtkInputCapture::RelativeRule rule_ = nullptr;
  // The shell's release of the host on focus changes is "focus lost" too.
  bool record_shell_focus_ = false;
  RawMotion* raw_ = nullptr;
  std::unique_ptr<GtkInputCapture> capture_;

  Recorder core_;
};

using test::us_keys;

TEST_F(GtkInput, EveryKeyArrivesWithItsVirtualKeyCode) {
  run([&](GtkWindowShell&, XTestInjector& injector) {
    std::vector<std::string> wrong;
    for (const std::uint16_t v : us_keys()) {
      ASSERT_TRUE(injector.key(v, true));
      ASSERT_TRUE(injector.key(v, false));
      const auto lines = core_.take(2);
      const std::uint64_t mask = device_mask(v);
      const bool right =
          lines.size() == 2 &&
          (mask ? lines[0] == fmt::format("flags {} {:#x}", v, mask | flags_of_devices(mask)) &&
                      lines[1] == fmt::format("flags {} 0x0", v)
                : lines[0].rfind(fmt::format("key {} 1 ", v), 0) == 0 &&
                      lines[1].rfind(fmt::format("key {} 0 ", v), 0) == 0);
      if (!right) wrong.push_back(fmt::format("{}: {}", v, testing::PrintToString(lines)));
    }
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
  });
}

TEST_F(GtkInput, CharactersAreTheKeysOwnWithoutModifiers) {
  struct Case {
    std::uint16_t v;
    std::string chars;
  };
  const std::vector<Case> cases{{0, "a"},           {18, "1"},           {27, "-"},          {49, " "},
                                {36, "\r"},         {48, "\t"},          {51, "\x7f"},       {53, "\x1b"},
                                {126, "\uF700"},    {125, "\uF701"},     {123, "\uF702"},    {124, "\uF703"},
                                {122, "\uF704"},    {111, "\uF70F"},     {117, "\uF728"},    {115, "\uF729"}};
  run([&](GtkWindowShell&, XTestInjector& injector) {
    for (const Case& c : cases) {
      ASSERT_TRUE(injector.key(c.v, true));
      ASSERT_TRUE(injector.key(c.v, false));
      const auto lines = core_.take(2);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], fmt::format("key {} 1 0x0 {}", c.v, c.chars));
    }
    // With Shift held, the characters stay the unshifted ones and the flags
    // carry Shift with the left key's mask.
    ASSERT_TRUE(injector.key(56, true));
    ASSERT_TRUE(injector.key(0, true));
    ASSERT_TRUE(injector.key(0, false));
    ASSERT_TRUE(injector.key(56, false));
    EXPECT_EQ(core_.take(4), (std::vector<std::string>{"flags 56 0x20002", "key 0 1 0x20002 a", "key 0 0 0x20002 a",
                                                       "flags 56 0x0"}));
    // Right Command (Super) and right Option (Alt).
    ASSERT_TRUE(injector.key(54, true));
    ASSERT_TRUE(injector.key(61, true));
    ASSERT_TRUE(injector.key(61, false));
    ASSERT_TRUE(injector.key(54, false));
    EXPECT_EQ(core_.take(4), (std::vector<std::string>{"flags 54 0x100010", "flags 61 0x180050", "flags 61 0x100010",
                                                       "flags 54 0x0"}));
  });
}

// The characters of every key of a US keyboard but the modifier keys, by
// virtual key code: a key's own character at level 0 (whatever Shift, Caps
// Lock or Num Lock say), the keypad's digits and operators, macOS's control
// characters and the private-use characters of the function keys.
const std::map<std::uint16_t, std::string>& us_characters() {
  static const std::map<std::uint16_t, std::string> table{
      {0, "a"},        {1, "s"},        {2, "d"},        {3, "f"},        {4, "h"},        {5, "g"},
      {6, "z"},        {7, "x"},        {8, "c"},        {9, "v"},        {10, "<"},       {11, "b"},
      {12, "q"},       {13, "w"},       {14, "e"},       {15, "r"},       {16, "y"},       {17, "t"},
      {18, "1"},       {19, "2"},       {20, "3"},       {21, "4"},       {22, "6"},       {23, "5"},
      {24, "="},       {25, "9"},       {26, "7"},       {27, "-"},       {28, "8"},       {29, "0"},
      {30, "]"},       {31, "o"},       {32, "u"},       {33, "["},       {34, "i"},       {35, "p"},
      {36, "\r"},      {37, "l"},       {38, "j"},       {39, "'"},       {40, "k"},       {41, ";"},
      {42, "\\"},      {43, ","},       {44, "/"},       {45, "n"},       {46, "m"},       {47, "."},
      {48, "\t"},      {49, " "},       {50, "`"},       {51, "\x7f"},    {53, "\x1b"},
      // The keypad.
      {65, "."},       {67, "*"},       {69, "+"},       {71, "\uF739"},  {75, "/"},       {76, "\x03"},
      {78, "-"},       {81, "="},       {82, "0"},       {83, "1"},       {84, "2"},       {85, "3"},
      {86, "4"},       {87, "5"},       {88, "6"},       {89, "7"},       {91, "8"},       {92, "9"},
      // F1 to F20.
      {122, "\uF704"}, {120, "\uF705"}, {99, "\uF706"},  {118, "\uF707"}, {96, "\uF708"},  {97, "\uF709"},
      {98, "\uF70A"},  {100, "\uF70B"}, {101, "\uF70C"}, {109, "\uF70D"}, {103, "\uF70E"}, {111, "\uF70F"},
      {105, "\uF710"}, {107, "\uF711"}, {113, "\uF712"}, {106, "\uF713"}, {64, "\uF714"},  {79, "\uF715"},
      {80, "\uF716"},  {90, "\uF717"},
      // The editing and arrow keys.
      {114, "\uF727"}, {117, "\uF728"}, {115, "\uF729"}, {119, "\uF72B"}, {116, "\uF72C"}, {121, "\uF72D"},
      {123, "\uF702"}, {124, "\uF703"}, {125, "\uF701"}, {126, "\uF700"},
      // The menu key and the volume keys (no characters).
      {110, "\uF735"}, {72, ""},       {73, ""},        {74, ""},
  };
  return table;
}

// A key the injector cannot type by keysym, typed by its X key code: its
// virtual key code and characters (none: as the table says).
struct ByCode {
  std::uint8_t x_code;
  std::uint16_t virtual_code;
  std::optional<std::string> chars;
};

TEST_F(GtkInput, EveryKeyOfAUsKeyboardCarriesItsCharacters) {
  run([&](GtkWindowShell&, XTestInjector& injector) {
    test::KeyCodeTypist typist(xvfb_->display());
    ASSERT_TRUE(typist.ok());
    std::vector<std::string> wrong;
    const auto expect_key = [&](std::uint16_t v, const std::string& chars, const std::string& typed) {
      const auto lines = core_.take(2);
      const std::vector<std::string> want{fmt::format("key {} 1 0x0 {}", v, chars),
                                          fmt::format("key {} 0 0x0 {}", v, chars)};
      if (lines != want) wrong.push_back(fmt::format("{}: {}", typed, testing::PrintToString(lines)));
    };
    for (const std::uint16_t v : us_keys()) {
      if (device_mask(v) != 0) continue;  // modifier changes carry no characters
      const auto it = us_characters().find(v);
      ASSERT_NE(it, us_characters().end()) << "no characters listed for key " << v;
      ASSERT_TRUE(injector.key(v, true));
      ASSERT_TRUE(injector.key(v, false));
      expect_key(v, it->second, fmt::format("key {}", v));
    }
    // Print (its own character chooses "PrintScreen", as F13 shares its
    // key code), Scroll Lock, Pause (F15's code), Insert, the menu key,
    // the volume keys, the keypad's decimal point and Num Lock (pressed
    // twice: its state stays as it was).
    const std::vector<ByCode> by_code{{107, 105, "\uF72E"}, {78, 107, "\uF72F"}, {127, 113, "\uF730"},
                                      {118, 114, {}},       {135, 110, {}},       {121, 74, {}},
                                      {122, 73, {}},        {123, 72, {}},        {91, 65, {}},
                                      {77, 71, {}},         {77, 71, {}}};
    for (const ByCode& k : by_code) {
      ASSERT_TRUE(typist.key(k.x_code, true));
      ASSERT_TRUE(typist.key(k.x_code, false));
      expect_key(k.virtual_code, k.chars.value_or(us_characters().at(k.virtual_code)),
                 fmt::format("X key {}", k.x_code));
    }
    // F13 to F20 where a keyboard with them has them (this server's keymap
    // gets them first).
    const std::uint8_t f13_to_f20[] = {191, 192, 193, 194, 195, 196, 197, 198};
    const std::uint16_t f13_codes[] = {105, 107, 113, 106, 64, 79, 80, 90};
    for (std::uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(typist.set_keysym(f13_to_f20[i], GDK_KEY_F13 + i));
    ASSERT_TRUE(test::eventually([&] {
      return test::on_main([&] {
        guint keyval = 0;
        GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
        return gdk_keymap_translate_keyboard_state(keymap, 198, GdkModifierType(0), 0, &keyval, nullptr, nullptr,
                                                   nullptr) &&
               keyval == GDK_KEY_F20;
      });
    }));
    for (std::uint32_t i = 0; i < 8; ++i) {
      ASSERT_TRUE(typist.key(f13_to_f20[i], true));
      ASSERT_TRUE(typist.key(f13_to_f20[i], false));
      expect_key(f13_codes[i], us_characters().at(f13_codes[i]), fmt::format("F{}", 13 + i));
    }
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
  });
}

TEST_F(GtkInput, ButtonsMotionAndTheWheelArriveAtPictureCoordinates) {
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    // The picture fills the 400 x 300 content when nothing is shown (a 16:9 fit).
    const NSRect picture = test::on_main([&] { return shell.placed().picture; });
    const double x = picture.x + picture.width / 4, y = picture.y + picture.height / 2;
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.x = x, .y = y}));
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"move 0.25 0.5"});
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::RightDown, .x = x, .y = y, .button = MouseButton::Right, .button_number = 1}));
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::RightUp, .x = x, .y = y, .button = MouseButton::Right, .button_number = 1}));
    // Each press or release comes with a move to its point first.
    auto lines = core_.take(5);
    ASSERT_GE(lines.size(), 2u);
    const auto down = std::find(lines.begin(), lines.end(), "button 2 1 0.25 0.5");
    ASSERT_NE(down, lines.begin()) << testing::PrintToString(lines);
    EXPECT_EQ(*(down - 1), "move 0.25 0.5");
    std::erase(lines, "move 0.25 0.5");
    EXPECT_EQ(lines, (std::vector<std::string>{"button 2 1 0.25 0.5", "button 2 0 0.25 0.5"}));
    ASSERT_TRUE(injector.post_scroll(ScrollEvent{.wheel1 = 1}));
    ASSERT_TRUE(injector.post_scroll(ScrollEvent{.wheel1 = -1}));
    EXPECT_EQ(core_.take(2), (std::vector<std::string>{"wheel 0 -40", "wheel 0 40"}));
  });
}

// The page's pointer events reach the stream as the picture's own: a move
// at its picture coordinates, a press (kind 1) or a release (any other
// kind) as a click there, which in the "relative" mouse mode locks the
// pointer; while captured a move goes nowhere and a release is at "where
// the pointer is". Points that are not finite go nowhere.
TEST_F(GtkInput, ThePagesPointerEventsReachTheStreamAsThePicturesOwn) {
  rule_ = click_captures;
  run([&](GtkWindowShell& shell, XTestInjector&) {
    core_.presses = true;
    const NSRect picture = test::on_main([&] { return shell.placed().picture; });
    const double x = picture.x + picture.width / 4, y = picture.y + picture.height / 2;
    const auto page = [&](std::int32_t kind, std::int32_t button, double px, double py) {
      test::on_main([&] {
        shell.qs_page_pointer(kind, button, px, py);
        return 0;
      });
    };
    page(0, 0, x, y);
    page(1, 2, x, y);
    page(2, 2, x, y);
    page(1, 1, picture.x, picture.y + picture.height);
    page(7, 1, picture.x, picture.y + picture.height);
    page(0, 0, std::nan(""), y);
    page(1, 0, x, std::numeric_limits<double>::infinity());
    EXPECT_EQ(core_.take(), (std::vector<std::string>{"move 0.25 0.5", "pressed", "move 0.25 0.5",
                                                      "button 2 1 0.25 0.5", "button 2 0 0.25 0.5", "pressed",
                                                      "move 0 1", "button 1 1 0 1", "button 1 0 0 1"}));
    EXPECT_FALSE(test::on_main([&] { return capture_->relative(); }));

    // A press of the page on the picture locks the pointer in the
    // "relative" mouse mode.
    test::on_main([&] {
      shell.qs_set_input(true, false, true);
      return 0;
    });
    page(1, 0, x, y);
    EXPECT_TRUE(test::on_main([&] { return capture_->relative(); }));
    page(0, 0, x + 10, y);
    page(2, 0, x + 10, y);
    EXPECT_EQ(core_.take(), (std::vector<std::string>{"pressed", "move 0.25 0.5", "button 0 1 0.25 0.5",
                                                      "button 0 0 -1 -1"}));
    core_.presses = false;
  });
}

// In the "relative" mouse mode a click on the picture captures the pointer:
// the click itself is at its point, then motion goes as deltas, buttons at
// "where the pointer is", until the capture is released.
TEST_F(GtkInput, AClickInRelativeModeCapturesThePointer) {
  rule_ = [](const PointerState& s) { return s.key_window && (s.locked || s.right_drag) && !s.mouse_paused; };
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    test::on_main([&] {
      shell.qs_set_input(true, false, true);
      return 0;
    });
    const auto [ox, oy] = test::on_main([&] {
      int x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(shell.content()), &x, &y);
      return std::pair(x, y);
    });
    const double cx = ox + 200, cy = oy + 150;  // the content's centre
    const NSRect picture = test::on_main([&] { return shell.placed().picture; });
    const double x = ox + picture.x + picture.width / 4, y = oy + picture.y + picture.height / 2;
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::LeftDown, .x = x, .y = y}));
    ASSERT_TRUE(test::eventually([&] { return test::on_main([&] { return capture_->relative(); }); }));
    auto lines = core_.take(3);
    std::erase(lines, "move 0.25 0.5");
    EXPECT_EQ(lines, std::vector<std::string>{"button 0 1 0.25 0.5"});
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::LeftUp, .x = cx, .y = cy}));
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"button 0 0 -1 -1"});
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.x = cx + 10, .y = cy - 5}));
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"delta 10 -5"});
    // Held at the centre again: the next move is measured from there.
    ASSERT_TRUE(test::eventually([&] {
      auto at = injector.pointer_location();
      return at && at->x == cx && at->y == cy;
    }));
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.x = cx + 3, .y = cy}));
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"delta 3 0"});

    test::on_main([&] {
      shell.qs_release_mouse();
      return 0;
    });
    EXPECT_FALSE(test::on_main([&] { return capture_->relative(); }));
    (void)core_.take();
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.x = x, .y = y}));
    // A motion where the released pointer stood may still come first.
    std::vector<std::string> after;
    ASSERT_TRUE(test::eventually([&] {
      for (auto& line : core_.take()) after.push_back(std::move(line));
      return !after.empty() && after.back() == "move 0.25 0.5";
    })) << ::testing::PrintToString(after);
    std::erase(after, "move 0.5 0.5");
    EXPECT_EQ(after, std::vector<std::string>{"move 0.25 0.5"});
  });
}

// What the capture last asked its rule (main thread), and that rule
// (`click_captures`).
PointerState g_last_asked;
bool asked_captures(const PointerState& s) {
  g_last_asked = s;
  return click_captures(s);
}

// The file panel lets go of a pointer that a click locked, without pausing
// capture as a release of the mouse does (a pause would also hold off the
// capture the host's hidden cursor asks for in the "auto" mode).
TEST_F(GtkInput, TheFilePanelLetsGoOfALockedPointerWithoutPausingCapture) {
  rule_ = asked_captures;
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    capture_by_click(shell, injector);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(test::on_main([] { return g_last_asked.locked; }));
    auto chosen = choose_files_later(shell);
    ASSERT_TRUE(test::eventually([&] { return test::on_main([&] { return shell.file_panel() != nullptr; }); }));
    const PointerState asked = test::on_main([] { return g_last_asked; });
    EXPECT_FALSE(asked.locked);
    EXPECT_FALSE(asked.mouse_paused);
    EXPECT_FALSE(test::on_main([&] { return capture_->relative(); }));
    test::on_main([&] { return shell.answer_file_panel(std::nullopt); });
    EXPECT_EQ(chosen.get(), std::nullopt);
    EXPECT_FALSE(test::on_main([] { return g_last_asked.mouse_paused; }));
    // A release of the mouse pauses it, for comparison.
    test::on_main([&] {
      shell.qs_release_mouse();
      return 0;
    });
    EXPECT_TRUE(test::on_main([] { return g_last_asked.mouse_paused; }));
  });
}

// The cursor on the content now, as "arrow", "image", "blank" or "other"
// (from another thread).
std::string cursor_kind(GtkInputCapture& capture) {
  return test::on_main([&] {
    GdkCursor* c = capture.cursor();
    if (!c) return std::string("arrow");
    const GdkCursorType type = gdk_cursor_get_cursor_type(c);
    return std::string(type == GDK_CURSOR_IS_PIXMAP ? "image" : type == GDK_BLANK_CURSOR ? "blank" : "other");
  });
}

// The local cursor over the picture is the host's image (blank while the
// host paints its pointer into the picture), the arrow elsewhere; bytes
// that are no image keep the previous one. The shell's cursor and pointer
// operations reach the capture.
TEST_F(GtkInput, TheHostsCursorShowsOverThePicture) {
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    const auto [ox, oy] = test::on_main([&] {
      int x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(shell.content()), &x, &y);
      return std::pair(x, y);
    });
    const NSRect picture = test::on_main([&] { return shell.placed().picture; });
    ASSERT_GT(picture.y, 20);  // black bars above and below the 16:9 picture
    std::vector<std::uint8_t> rgba(16 * 16 * 4, 0xff);
    auto png = encode_png(16, 16, rgba.data());
    ASSERT_TRUE(png);
    shell.qs_set_cursor(png->data(), png->size(), true, 2, 3, 24, 24);
    // The pointer moved to a content point, and the cursor the content has
    // then (once the move arrived: callers wait for what they expect).
    const auto cursor_at = [&](double x, double y) {
      EXPECT_TRUE(injector.post_mouse(MouseEvent{.x = ox + x, .y = oy + y}));
      return cursor_kind(*capture_);
    };
    const double px = picture.x + picture.width / 2, py = picture.y + picture.height / 2;
    EXPECT_TRUE(test::eventually([&] { return cursor_at(px, py) == "image"; }));
    GdkCursor* image = test::on_main([&] { return capture_->cursor(); });
    EXPECT_TRUE(test::eventually([&] { return cursor_at(px, picture.y / 2) == "arrow"; }));
    const std::string junk = "not a picture";
    shell.qs_set_cursor(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size(), true, 0, 0, 24, 24);
    EXPECT_TRUE(test::eventually([&] { return cursor_at(px + 1, py) == "image"; }));
    EXPECT_EQ(test::on_main([&] { return capture_->cursor(); }), image);
    shell.qs_set_local_cursor(false);
    EXPECT_TRUE(test::eventually([&] { return cursor_at(px, py) == "blank"; }));
    shell.qs_set_local_cursor(true);
    EXPECT_TRUE(test::eventually([&] { return cursor_at(px + 1, py) == "image"; }));
  });
}

// A connection of the test's own to the server, for what the injector does
// not offer: relative motion, the window manager's full-screen state, a
// keyboard grab of another client.
struct OtherClient {
  Display* display = XOpenDisplay(nullptr);
  ~OtherClient() {
    if (display) XCloseDisplay(display);
  }
  void move_by(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display, dx, dy, CurrentTime);
    XSync(display, False);
  }
  // What a window manager sets when the window enters or leaves full screen.
  void full_screen(Window window, bool on) {
    Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom full = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&full),
                    on ? 1 : 0);
    XSync(display, False);
  }
  // The grab's status (GrabSuccess, AlreadyGrabbed, ...), on `on` (the
  // root window when none).
  int grab_keyboard(Window on = None) {
    const int status = XGrabKeyboard(display, on == None ? DefaultRootWindow(display) : on, False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    XSync(display, False);
    return status;
  }
  void ungrab_keyboard() {
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
  }
  // The keyboard's focus: None, PointerRoot or a window.
  void focus(Window to) {
    XSetInputFocus(display, to, RevertToNone, CurrentTime);
    XSync(display, False);
  }
  // What iconifying does to a window (and showing it again).
  void map(Window window, bool on) {
    if (on) {
      XMapWindow(display, window);
    } else {
      XUnmapWindow(display, window);
    }
    XSync(display, False);
  }
};

// The window put in full screen as a window manager would, once the
// capture grabbed the keyboard and told the core; 0 when it did not.
Window enter_full_screen(GtkWindowShell& shell, OtherClient& other, GtkInputCapture& capture, Recorder& core) {
  if (!other.display) return 0;
  const Window window = test::on_main([&] { return gdk_x11_window_get_xid(gtk_widget_get_window(shell.window())); });
  other.full_screen(window, true);
  if (!test::eventually([&] { return test::on_main([&] { return capture.system_keys_grabbed(); }); })) return 0;
  return core.take(1) == std::vector<std::string>{"capture 1"} ? window : 0;
}

// While the window has not the keyboard the cursor over the picture is
// the arrow; with the keyboard back it is the host's image again.
TEST_F(GtkInput, TheCursorIsTheArrowWhileTheWindowHasNotTheKeyboard) {
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    OtherClient other;
    ASSERT_TRUE(other.display);
    std::vector<std::uint8_t> rgba(16 * 16 * 4, 0xff);
    auto png = encode_png(16, 16, rgba.data());
    ASSERT_TRUE(png);
    shell.qs_set_cursor(png->data(), png->size(), true, 2, 3, 24, 24);
    const auto [ox, oy] = content_origin(shell);
    ASSERT_TRUE(test::eventually([&] {
      EXPECT_TRUE(injector.post_mouse(MouseEvent{.x = ox + 200.0, .y = oy + 150.0}));
      return cursor_kind(*capture_) == "image";
    }));
    other.focus(None);
    EXPECT_TRUE(test::eventually([&] { return cursor_kind(*capture_) == "arrow"; }));
    other.focus(PointerRoot);  // the pointer rests on the window
    EXPECT_TRUE(test::eventually([&] { return cursor_kind(*capture_) == "image"; }));
  });
}

// Giving the page the keyboard lets go of a pointer that a click locked,
// even while no page shows; it is not captured again when the keyboard
// comes back to the stream.
TEST_F(GtkInput, GivingThePageTheKeyboardLetsGoOfALockedPointer) {
  rule_ = click_captures;
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    capture_by_click(shell, injector);
    if (HasFatalFailure()) return;
    test::on_main([&] {
      shell.qs_ui_focus(true);
      return 0;
    });
    EXPECT_FALSE(test::on_main([&] { return capture_->relative(); }));
    test::on_main([&] {
      shell.qs_ui_focus(false);
      return 0;
    });
    EXPECT_FALSE(test::on_main([&] { return capture_->relative(); }));
  });
}

// Captured motion: the window's own deltas while the raw directions are
// unknown; once learned (and kept in the defaults), the raw deltas alone,
// each move once.
TEST_F(GtkInput, CapturedMotionTakesTheRawDeltasOnceTheirDirectionsAreLearned) {
  VirtualClock clock;  // stands still: a raw delta always came just now
  fake::MemoryDefaults defaults;
  RawMotion raw(&defaults, clock);
  raw_ = &raw;
  rule_ = [](const PointerState& s) { return s.key_window && (s.locked || s.right_drag) && !s.mouse_paused; };
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    OtherClient other;
    ASSERT_TRUE(other.display);
    capture_by_click(shell, injector);
    if (HasFatalFailure()) return;
    const auto [ox, oy] = content_origin(shell);
    (void)core_.take();
    // Moves right and down until both directions are known.
    ASSERT_TRUE(test::eventually([&] {
      other.move_by(15, 15);
      return test::on_main([&] { return raw.sign_x() != 0 && raw.sign_y() != 0; });
    }));
    EXPECT_EQ(raw.sign_x(), 1);
    EXPECT_EQ(raw.sign_y(), 1);
    EXPECT_EQ(defaults.get(RawMotion::kSignXKey), std::optional<DefaultsValue>(1.0));
    EXPECT_EQ(defaults.get(RawMotion::kSignYKey), std::optional<DefaultsValue>(1.0));
    for (const std::string& line : core_.take()) EXPECT_EQ(line, "delta 15 15");
    // From now on each move arrives once, from the raw path (the raw delta
    // of the last learning move may still come).
    other.move_by(7, -4);
    other.move_by(-3, 9);
    std::vector<std::string> moved;
    (void)test::eventually([&] {
      for (std::string& line : core_.take()) {
        if (line != "delta 15 15") moved.push_back(std::move(line));
      }
      return moved.size() >= 2;
    });
    EXPECT_EQ(moved, (std::vector<std::string>{"delta 7 -4", "delta -3 9"}));
    // Nothing more comes of those moves (the window's own deltas dropped):
    // a release of the mouse is the next thing the core hears of.
    test::on_main([&] {
      shell.qs_release_mouse();
      return 0;
    });
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.x = ox + 10.0, .y = oy + 10.0}));
    const auto after = core_.take(1);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].rfind("move ", 0), 0u) << after[0];
  });
}

// In full screen the keyboard is grabbed: Command-Tab reaches the core as
// a key of its own (no characters), and Tab's release follows it after
// Command went up; other clients cannot take the keyboard meanwhile.
// The open session menu and leaving full screen let go.
TEST_F(GtkInput, FullScreenGrabsTheKeyboardForTheSystemsShortcuts) {
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    OtherClient other;
    const Window window = enter_full_screen(shell, other, *capture_, core_);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(other.grab_keyboard(), AlreadyGrabbed);

    ASSERT_TRUE(injector.key(55, true));
    ASSERT_TRUE(injector.key(48, true));
    ASSERT_TRUE(injector.key(55, false));
    ASSERT_TRUE(injector.key(48, false));
    EXPECT_EQ(core_.take(4), (std::vector<std::string>{"flags 55 0x100008", "key 48 1 0x100008 ", "flags 55 0x0",
                                                       "key 48 0 0x0 "}));
    // Not while the session menu is open.
    test::on_main([&] {
      capture_->set_menu_open(true);
      return 0;
    });
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"capture 0"});
    EXPECT_EQ(other.grab_keyboard(), GrabSuccess);
    other.ungrab_keyboard();
    test::on_main([&] {
      capture_->set_menu_open(false);
      return 0;
    });
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"capture 1"});
    EXPECT_TRUE(test::on_main([&] { return capture_->system_keys_grabbed(); }));

    // Tab without Command is the host's ordinary key.
    ASSERT_TRUE(injector.key(48, true));
    ASSERT_TRUE(injector.key(48, false));
    EXPECT_EQ(core_.take(2), (std::vector<std::string>{"key 48 1 0x0 \t", "key 48 0 0x0 \t"}));

    other.full_screen(window, false);
    ASSERT_TRUE(test::eventually([&] { return test::on_main([&] { return !capture_->system_keys_grabbed(); }); }));
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"capture 0"});
    // The server sees the let-go a moment after the window does.
    EXPECT_TRUE(test::eventually([&] { return other.grab_keyboard() == GrabSuccess; }));
    other.ungrab_keyboard();
  });
}

// The session menu popped up over a full-screen window: the keyboard grab
// lets go while it is open (another client can take the keyboard) and comes
// back once it closes.
TEST_F(GtkInput, TheOpenSessionMenuLetsTheFullScreenGrabGo) {
  run([&](GtkWindowShell& shell, XTestInjector&) {
    OtherClient other;
    const Window window = enter_full_screen(shell, other, *capture_, core_);
    ASSERT_NE(window, 0u);

    shell.qs_show_menu();
    ASSERT_TRUE(test::eventually([&] { return test::on_main([&] { return shell.menu_open(); }); }));
    EXPECT_FALSE(test::on_main([&] { return capture_->system_keys_grabbed(); }));
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"capture 0"});

    test::on_main([&] {
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(shell.menu_widget()));
      return 0;
    });
    ASSERT_TRUE(test::eventually([&] { return test::on_main([&] { return !shell.menu_open(); }); }));
    // Taken back once the menu's own grab has ended, without another event.
    EXPECT_TRUE(test::eventually([&] { return test::on_main([&] { return capture_->system_keys_grabbed(); }); }));
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"capture 1"});
    EXPECT_EQ(other.grab_keyboard(), AlreadyGrabbed);
    other.full_screen(window, false);
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"capture 0"});
  });
}

// Another client holds the keyboard when the window enters full screen:
// the grab is refused and the core hears a refused capture; leaving full
// screen makes it inactive. (The other client's grab is on the window
// itself: a grab elsewhere takes the focus from the window, which then
// does not try.)
TEST_F(GtkInput, AKeyboardHeldByAnotherClientRefusesTheFullScreenGrab) {
  run([&](GtkWindowShell& shell, XTestInjector&) {
    OtherClient other;
    ASSERT_TRUE(other.display);
    const Window window = window_id(shell);
    ASSERT_EQ(other.grab_keyboard(window), GrabSuccess);
    other.full_screen(window, true);
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"capture 2"});
    EXPECT_FALSE(test::on_main([&] { return capture_->system_keys_grabbed(); }));
    other.ungrab_keyboard();
    other.full_screen(window, false);
    EXPECT_EQ(core_.take(1), std::vector<std::string>{"capture 0"});
  });
}

// Lines taken until `want` are all among them (in any order, with others).
std::vector<std::string> take_until(Recorder& core, const std::vector<std::string>& want) {
  std::vector<std::string> seen;
  (void)test::eventually([&] {
    for (std::string& line : core.take()) seen.push_back(std::move(line));
    return std::ranges::all_of(want, [&](const std::string& w) { return std::ranges::find(seen, w) != seen.end(); });
  });
  return seen;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

// The pointer captured by a click and the window in full screen with the
// keyboard grabbed; the window's id.
Window GtkInput::captured_in_full_screen(GtkWindowShell& shell, XTestInjector& injector, OtherClient& other) {
  capture_by_click(shell, injector);
  const Window window = window_id(shell);
  other.full_screen(window, true);
  EXPECT_TRUE(contains(take_until(core_, {"capture 1"}), "capture 1"));
  return window;
}

// The server ends the window's grabs when it is unmapped (iconified): the
// host is told to let go of everything held (the window's focus going
// with them or the grab's end, whichever comes first), the capture reads
// inactive and the pointer is no longer captured. Shown again, the window
// grabs the keyboard again; the pointer waits for the next click.
TEST_F(GtkInput, GrabsEndedByTheServerReleaseTheHost) {
  record_shell_focus_ = true;
  rule_ = click_captures;
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    OtherClient other;
    ASSERT_TRUE(other.display);
    const Window window = captured_in_full_screen(shell, injector, other);
    if (HasFatalFailure()) return;
    const auto [ox, oy] = content_origin(shell);
    // Command-Tab held, taken from the system.
    ASSERT_TRUE(injector.key(55, true));
    ASSERT_TRUE(injector.key(48, true));
    EXPECT_EQ(core_.take(2), (std::vector<std::string>{"flags 55 0x100008", "key 48 1 0x100008 "}));

    other.map(window, false);
    const auto lines = take_until(core_, {"focus lost", "capture 0"});
    EXPECT_TRUE(contains(lines, "focus lost")) << testing::PrintToString(lines);
    EXPECT_TRUE(contains(lines, "capture 0")) << testing::PrintToString(lines);
    EXPECT_FALSE(test::on_main([&] { return capture_->relative() || capture_->system_keys_grabbed(); }));
    EXPECT_EQ(other.grab_keyboard(), GrabSuccess);
    other.ungrab_keyboard();
    ASSERT_TRUE(injector.key(48, false));
    ASSERT_TRUE(injector.key(55, false));

    other.map(window, true);
    (void)injector.post_mouse(MouseEvent{.x = ox + 210.0, .y = oy + 150.0});
    ASSERT_TRUE(test::eventually([&] { return test::on_main([&] { return capture_->system_keys_grabbed(); }); }));
    EXPECT_TRUE(contains(take_until(core_, {"capture 1"}), "capture 1"));
    EXPECT_FALSE(test::on_main([&] { return capture_->relative(); }));
  });
}

// Another window of this program takes the keyboard and the pointer (a
// pop-up's grab): the window's grabs end, the host lets go of everything
// held, the capture reads inactive and the pointer is let go, and the
// pop-up's grab stays. When the pop-up lets go, the window has the
// keyboard again and grabs it.
TEST_F(GtkInput, AGrabTakenByAnotherWindowOfTheProgramReleasesTheHost) {
  record_shell_focus_ = true;
  rule_ = click_captures;
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    OtherClient other;
    ASSERT_TRUE(other.display);
    (void)captured_in_full_screen(shell, injector, other);
    if (HasFatalFailure()) return;
    const auto [ox, oy] = content_origin(shell);

    GtkWidget* popup = test::on_main([&] {
      GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
      gtk_window_move(GTK_WINDOW(w), 10, 10);
      gtk_window_resize(GTK_WINDOW(w), 50, 50);
      gtk_widget_show(w);
      return w;
    });
    // The pop-up lets go and goes, whatever the test does.
    struct PopupEnds {
      GtkWidget*& popup;
      void end() {
        if (!popup) return;
        test::on_main([&] {
          gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(popup)));
          gtk_widget_destroy(popup);
          return 0;
        });
        popup = nullptr;
      }
      ~PopupEnds() { end(); }
    } popup_ends{popup};
    ASSERT_TRUE(test::eventually([&] { return test::on_main([&] { return gtk_widget_get_mapped(popup) != 0; }); }));
    const GdkGrabStatus grabbed = test::on_main([&] {
      GdkWindow* w = gtk_widget_get_window(popup);
      return gdk_seat_grab(gdk_display_get_default_seat(gdk_window_get_display(w)), w, GDK_SEAT_CAPABILITY_ALL,
                           TRUE, nullptr, nullptr, nullptr, nullptr);
    });
    ASSERT_EQ(grabbed, GDK_GRAB_SUCCESS);
    const auto lines = take_until(core_, {"focus lost", "capture 0"});
    EXPECT_TRUE(contains(lines, "focus lost")) << testing::PrintToString(lines);
    EXPECT_TRUE(contains(lines, "capture 0")) << testing::PrintToString(lines);
    EXPECT_FALSE(test::on_main([&] { return capture_->relative() || capture_->system_keys_grabbed(); }));
    // The pop-up keeps its grab: no other client can take the devices.
    EXPECT_EQ(other.grab_keyboard(), AlreadyGrabbed);
    EXPECT_EQ(XGrabPointer(other.display, DefaultRootWindow(other.display), False, 0, GrabModeAsync, GrabModeAsync,
                           None, None, CurrentTime),
              AlreadyGrabbed);

    popup_ends.end();
    // Taken again once the window hears from the pointer.
    double x = 210;
    ASSERT_TRUE(test::eventually([&] {
      (void)injector.post_mouse(MouseEvent{.x = ox + (x += 1), .y = oy + 150.0});
      return test::on_main([&] { return capture_->system_keys_grabbed(); });
    }));
    EXPECT_TRUE(contains(take_until(core_, {"capture 1"}), "capture 1"));
    EXPECT_FALSE(test::on_main([&] { return capture_->relative(); }));
  });
}

// Each move over the content tells the core where the pointer rests (with
// whether a button is down); the core's dwell check runs when it asks for
// it, and leaving the content tells it the pointer is gone.
TEST_F(GtkInput, MovesTellTheCoreWhereThePointerRestsAndWhenItLeaves) {
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    const auto [ox, oy] = content_origin(shell);
    core_.resting = true;
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.x = ox + 30.0, .y = oy + 40.0}));
    auto lines = core_.take(3);
    std::erase_if(lines, [](const std::string& l) { return l.rfind("move ", 0) == 0; });
    EXPECT_EQ(lines, (std::vector<std::string>{"rest 0 0 30 40", "dwell"}));
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::LeftDown, .x = ox + 30.0, .y = oy + 40.0}));
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::LeftDragged, .x = ox + 31.0, .y = oy + 40.0}));
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::LeftUp, .x = ox + 31.0, .y = oy + 40.0}));
    ASSERT_TRUE(test::eventually([&] {
      for (std::string& l : core_.take()) lines.push_back(std::move(l));
      return contains(lines, "rest 1 0 31 40");
    })) << testing::PrintToString(lines);
    // Out of the window: the pointer is gone.
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.x = ox + 600.0, .y = oy + 150.0}));
    ASSERT_TRUE(test::eventually([&] {
      for (std::string& l : core_.take()) lines.push_back(std::move(l));
      return contains(lines, "gone");
    })) << testing::PrintToString(lines);
    core_.resting = false;
  });
}

// While the zoomed view pans: Escape goes to the view, no other key
// reaches the host, a click does not capture the pointer (a captured one
// is let go) and the cursor is the open hand.
TEST_F(GtkInput, WhileTheZoomedViewPansNoKeyReachesTheHost) {
  rule_ = click_captures;
  run([&](GtkWindowShell& shell, XTestInjector& injector) {
    capture_by_click(shell, injector);
    if (HasFatalFailure()) return;
    const auto [ox, oy] = content_origin(shell);
    core_.panning = true;
    test::on_main([&] {
      shell.qs_view_changed();
      return 0;
    });
    EXPECT_FALSE(test::on_main([&] { return capture_->relative(); }));
    (void)core_.take();

    // A click on the picture is the view's to take; it does not capture.
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::LeftDown, .x = ox + 190.0, .y = oy + 150.0}));
    ASSERT_TRUE(injector.post_mouse(MouseEvent{.type = MouseEventType::LeftUp, .x = ox + 190.0, .y = oy + 150.0}));
    const auto cursor_type = [&] {
      return test::on_main([&] {
        GdkCursor* c = capture_->cursor();
        return c ? gdk_cursor_get_cursor_type(c) : GDK_ARROW;
      });
    };
    EXPECT_TRUE(test::eventually([&] {
      const GdkCursorType t = cursor_type();
      return t == GDK_HAND1 || t == GDK_CURSOR_IS_PIXMAP;
    })) << cursor_type();
    // A, left Shift and Caps Lock (on and off again) go nowhere; Escape
    // ends the panning, so that its release and B are the host's again.
    for (const std::uint16_t v : {0, 56, 57, 57, 53}) {
      ASSERT_TRUE(injector.key(v, true));
      ASSERT_TRUE(injector.key(v, false));
    }
    ASSERT_TRUE(injector.key(11, true));
    ASSERT_TRUE(injector.key(11, false));
    EXPECT_EQ(core_.take(4),
              (std::vector<std::string>{"escape", "key 53 0 0x0 \x1b", "key 11 1 0x0 b", "key 11 0 0x0 b"}));
    EXPECT_FALSE(test::on_main([&] { return capture_->relative(); }));
  });
}

}  // namespace
}  // namespace qs::platform::linux_impl
