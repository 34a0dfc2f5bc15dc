// Keys typed on the GTK window under an Xvfb server of the test's own, as
// the host receives them from the core: every key of a US keyboard is a
// press and a release under its DOM code with its text (modifier keys
// without text), Print, Scroll Lock and the keypad's keys go under their own
// codes, the modifiers an event carries are pressed around its key,
// and whatever is held is let go when the window loses the keyboard.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/gtk_input_capture.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/xtest_injector.h"
#include "tests/platform/gtk_shell_suite.h"
#include "tests/platform/us_keys.h"
#include "tests/support/eventually.h"
#include "viewer/macos/input.h"
#include "viewer/media/keys.h"

namespace qs::viewer::macos {
namespace {

using platform::linux_x11::XTestInjector;
namespace input_msg = protocol::input;

// The key messages sent, as "kd CODE KEY" and "ku CODE KEY".
class SentKeys {
 public:
  void add(const protocol::InputMessage& m) {
    std::string line;
    if (const auto* d = std::get_if<input_msg::KeyDown>(&m)) line = fmt::format("kd {} {}", d->code, d->key);
    if (const auto* u = std::get_if<input_msg::KeyUp>(&m)) line = fmt::format("ku {} {}", u->code, u->key);
    if (line.empty()) return;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Waits for `count` lines and takes what came.
  std::vector<std::string> take(std::size_t count) {
    (void)test::eventually([&] {
      std::lock_guard lock(mu_);
      return lines_.size() >= count;
    });
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class WindowKeys : public platform::linux_impl::GtkShellSuite {
 protected:
  // The window with its capture feeding the core's input; `body` runs on a
  // thread of its own once the pointer over the content gave it the
  // keyboard.
  void run(const std::function<void(XTestInjector&)>& body) {
    platform::WindowCore core;
    platform::linux_impl::GtkWindowShell shell(core, places);
    platform::QSCallbacks cb;
    cb.context = this;
    cb.on_key = [](void* c, std::uint16_t code, bool down, std::uint64_t flags, const char* chars) {
      static_cast<WindowKeys*>(c)->input_.on_key(code, down, flags, chars);
    };
    cb.on_flags = [](void* c, std::uint16_t code, std::uint64_t flags) {
      static_cast<WindowKeys*>(c)->input_.on_flags(code, flags);
    };
    cb.on_focus_lost = [](void* c) { static_cast<WindowKeys*>(c)->input_.on_focus_lost(); };
    cb.on_mouse_move = [](void* c, double, double) { static_cast<WindowKeys*>(c)->moved_ = true; };
    std::unique_ptr<platform::linux_impl::GtkInputCapture> capture;
    platform::linux_impl::run_shell(
        shell, cb, [&] { capture = std::make_unique<platform::linux_impl::GtkInputCapture>(shell, core, cb); },
        [&] {
          auto injector = XTestInjector::open(xvfb_->display());
          ASSERT_TRUE(injector) << injector.error().to_string();
          ASSERT_TRUE(test::eventually([&] { return capture != nullptr; }));
          ASSERT_TRUE((*injector)->post_mouse(platform::MouseEvent{.x = 200, .y = 150}));
          ASSERT_TRUE(test::eventually([&] { return moved_.load(); }));
          body(**injector);
        });
    capture.reset();
  }

  SentKeys sent_;
  Input input_{[this](protocol::InputMessage m) { sent_.add(m); }};
  std::atomic<bool> moved_ = false;
};

TEST_F(WindowKeys, EveryKeyOfAUsKeyboardReachesTheHostUnderItsDomCode) {
  run([&](XTestInjector& injector) {
    std::vector<std::string> wrong;
    for (const std::uint16_t v : test::us_keys()) {
      ASSERT_TRUE(injector.key(v, true));
      ASSERT_TRUE(injector.key(v, false));
      const auto lines = sent_.take(2);
      const std::string code(keys::dom_code(v).value_or("?"));
      const bool right = lines.size() == 2 && lines[0].rfind(fmt::format("kd {} ", code), 0) == 0 &&
                         lines[1] == "ku" + lines[0].substr(2);
      if (!right) wrong.push_back(fmt::format("{}: {}", v, testing::PrintToString(lines)));
    }
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
  });
}

TEST_F(WindowKeys, TextIsTheKeysOwnPrintableCharacter) {
  struct Case {
    std::uint16_t v;
    std::string press;
  };
  const std::vector<Case> cases{
      {0, "kd KeyA a"},         {18, "kd Digit1 1"},          {27, "kd Minus -"},          {49, "kd Space  "},
      {36, "kd Enter "},        {48, "kd Tab "},              {51, "kd Backspace "},       {53, "kd Escape "},
      {126, "kd ArrowUp \uF700"}, {123, "kd ArrowLeft \uF702"}, {122, "kd F1 \uF704"},     {111, "kd F12 \uF70F"},
      {56, "kd ShiftLeft "},    {61, "kd AltRight "},         {55, "kd MetaLeft "},        {62, "kd ControlRight "}};
  run([&](XTestInjector& injector) {
    for (const Case& c : cases) {
      ASSERT_TRUE(injector.key(c.v, true)) << c.v;
      ASSERT_TRUE(injector.key(c.v, false)) << c.v;
      const auto lines = sent_.take(2);
      ASSERT_EQ(lines.size(), 2u) << c.v;
      EXPECT_EQ(lines[0], c.press);
    }
  });
}

// Keys typed by their X key code: Print and Scroll Lock go under the codes
// their characters choose (Print shares its key code with F13), the keypad
// types its digits and decimal point whatever Num Lock says.
TEST_F(WindowKeys, PrintScrollLockAndTheKeypadGoUnderTheirCodesWithTheirText) {
  struct Case {
    std::uint8_t x_code;
    std::string press;
  };
  const std::vector<Case> cases{{107, "kd PrintScreen \uF72E"}, {78, "kd ScrollLock \uF72F"},
                                {79, "kd Numpad7 7"},            {91, "kd NumpadDecimal ."},
                                {90, "kd Numpad0 0"},            {106, "kd NumpadDivide /"}};
  run([&](XTestInjector&) {
    test::KeyCodeTypist typist(xvfb_->display());
    ASSERT_TRUE(typist.ok());
    for (const Case& c : cases) {
      ASSERT_TRUE(typist.key(c.x_code, true));
      ASSERT_TRUE(typist.key(c.x_code, false));
      EXPECT_EQ(sent_.take(2), (std::vector<std::string>{c.press, "ku" + c.press.substr(2)})) << int{c.x_code};
    }
  });
}

// Command held, then A: the host hears Command, A with its own text, and
// both released; an A held when the window loses the keyboard (another
// client grabs it) is let go.
TEST_F(WindowKeys, ModifiersGoAroundTheirKeyAndTheHostLetsGoWithTheKeyboard) {
  run([&](XTestInjector& injector) {
    ASSERT_TRUE(injector.key(55, true));
    ASSERT_TRUE(injector.key(0, true));
    ASSERT_TRUE(injector.key(0, false));
    ASSERT_TRUE(injector.key(55, false));
    EXPECT_EQ(sent_.take(4),
              (std::vector<std::string>{"kd MetaLeft ", "kd KeyA a", "ku KeyA a", "ku MetaLeft "}));

    ASSERT_TRUE(injector.key(0, true));
    EXPECT_EQ(sent_.take(1), std::vector<std::string>{"kd KeyA a"});
    xcb_connection_t* other = xcb_connect(xvfb_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    free(xcb_grab_keyboard_reply(other,
                                 xcb_grab_keyboard(other, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC),
                                 nullptr));
    EXPECT_EQ(sent_.take(1), std::vector<std::string>{"ku KeyA "});
    xcb_disconnect(other);
    ASSERT_TRUE(injector.key(0, false));
  });
}

}  // namespace
}  // namespace qs::viewer::macos
