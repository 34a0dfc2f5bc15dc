// The session menu through the recording window shell: its items with the
// core's check marks, what choosing each sends to the core's `on_menu`, and
// the clipboard shortcuts' hand-over, where the held modifier keys are let
// go on the host and kept to be pressed again.
#include "platform/session_menu.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fake/window_shell.h"
#include "viewer/macos/input.h"

namespace qs::viewer::macos {
namespace {

using platform::QSCallbacks;
using platform::fake::RecordingWindowShell;
namespace tag = platform::menu_tag;

// Checked tags as the test sets them; what `on_menu` was sent, with the
// overlay corner the shell held at that moment.
struct MenuCore final : platform::WindowCore {
  std::set<std::uint32_t> checked;
  std::vector<std::string> heard;
  RecordingWindowShell* shell = nullptr;
  bool qs_rs_menu_checked(std::uint32_t t) override { return checked.contains(t); }
};

QSCallbacks menu_callbacks(MenuCore& core) {
  QSCallbacks cb;
  cb.context = &core;
  cb.on_menu = [](void* c, std::uint32_t t, bool on) {
    auto* core = static_cast<MenuCore*>(c);
    core->heard.push_back(fmt::format("menu {} {} corner {}", t, int(on), core->shell->overlay_position()));
  };
  return cb;
}

class SessionMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    core.shell = &shell;
    shell.qs_run("Quillstone", nullptr, menu_callbacks(core));
  }
  MenuCore core;
  RecordingWindowShell shell;
};

TEST_F(SessionMenu, ListsTheItemsInOrderWithTheCoresCheckMarks) {
  core.checked = {tag::kStatisticsOverlay, tag::kResolution1080, 21, tag::kDisconnect};
  shell.qs_toggle_fullscreen();
  EXPECT_EQ(shell.menu(core), (std::vector<std::string>{
                                  "Session",
                                  "  [x] Full screen (1) ⌃⌥⇧F",
                                  "  Resolution >",
                                  "    [ ] Auto (10)",
                                  "    [ ] Native (14)",
                                  "    [ ] 1440p (13)",
                                  "    [x] 1080p (12)",
                                  "    [ ] 720p (11)",
                                  "  [ ] Match your screen (31)",
                                  "  ---",
                                  "  [ ] Clipboard sync (30)",
                                  "  [x] Statistics overlay (3) ⌃⌥⇧I",
                                  "  Overlay position >",
                                  "    [ ] Top left (20)",
                                  "    [x] Top right (21)",
                                  "    [ ] Bottom left (22)",
                                  "    [ ] Bottom right (23)",
                                  "  ---",
                                  "      Disconnect (50) ⌃⌥⇧Q",  // never checked
                                  "  ---",
                                  "  (Open this menu: ⌃⌥⇧S)",
                              }));
}

TEST_F(SessionMenu, ChoosingAnItemSendsItsTagWithTheNewState) {
  struct Case {
    std::uint32_t tag;
    bool checked;
    std::string heard;  // empty: the core hears nothing
  };
  for (const Case& c : std::vector<Case>{
           {tag::kStatisticsOverlay, true, "menu 3 0 corner 0"},
           {tag::kStatisticsOverlay, false, "menu 3 1 corner 0"},
           {tag::kClipboardSync, true, "menu 30 0 corner 0"},
           {tag::kMatchScreen, true, "menu 31 0 corner 0"},  // the core restarts the session either way
           {tag::kMatchScreen, false, "menu 31 1 corner 0"},
           {tag::kResolution1440, false, "menu 13 0 corner 0"},
           {tag::kResolutionAuto, true, "menu 10 0 corner 0"},
           {tag::kDisconnect, false, "menu 50 0 corner 0"},
           {tag::kFullScreen, false, ""},
       }) {
    core.heard.clear();
    core.checked.clear();
    if (c.checked) core.checked.insert(c.tag);
    ASSERT_TRUE(shell.choose_menu(c.tag, core)) << c.tag;
    EXPECT_EQ(core.heard, c.heard.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.heard}) << c.tag;
  }
  // "Full screen" was toggled by the window alone.
  EXPECT_TRUE(shell.qs_is_fullscreen());
  // Tags that are no item (the shortcuts, "Try Again") cannot be chosen.
  for (std::uint32_t t : {0u, 2u, tag::kPasteShortcut, tag::kTryAgain, tag::kMenuShortcut}) {
    EXPECT_FALSE(shell.choose_menu(t, core)) << t;
  }
}

TEST_F(SessionMenu, ACornerIsSetBeforeTheCoreHearsOfIt) {
  ASSERT_TRUE(shell.choose_menu(21, core));
  ASSERT_TRUE(shell.choose_menu(23, core));
  EXPECT_EQ(core.heard, (std::vector<std::string>{"menu 21 1 corner 1", "menu 23 1 corner 3"}));
}

TEST(SessionMenuPlace, UnderTheButtonWithRightEdgesTogetherNeverLeftOfTheContent) {
  struct Case {
    platform::NSRect button;
    double menu_width;
    std::pair<double, double> origin;
  };
  for (const Case& c : std::vector<Case>{
           {{1210, 8, 62, 30}, 200, {1072, 42}},
           {{340, 8, 40, 30}, 380, {0, 42}},  // exactly as wide as the button's right edge
           {{272, 8, 40, 30}, 330, {0, 42}},  // a window narrower than the menu: at the left edge
           {{0, 0, 0, 0}, 200, {0, 4}},       // no button
       }) {
    EXPECT_EQ(platform::menu_popup_origin(c.button, c.menu_width), c.origin) << c.button.x << " " << c.menu_width;
  }
}

// The core's side of the paste shortcut as the window core wires it: the
// modifiers go up on the host and wait to be pressed again.
TEST(ClipboardShortcut, CommandVWithShiftAndCommandHeldLetsBothGoAndPressesThemAgain) {
  constexpr std::uint16_t kA = 0, kV = 9, kCommandLeft = 55, kShiftLeft = 56;
  constexpr std::uint64_t kCommandLeftMask = 0x8, kShiftLeftMask = 0x2;
  std::vector<std::string> sent;
  Input input([&](protocol::InputMessage m) {
    std::string text;
    m.serialize(text);
    sent.push_back(text);
  });
  RecordingWindowShell shell;
  struct Context {
    Input* input;
    std::vector<std::string>* sent;
  } context{&input, &sent};
  QSCallbacks cb;
  cb.context = &context;
  cb.on_menu = [](void* c, std::uint32_t t, bool) {
    auto* ctx = static_cast<Context*>(c);
    if (t != tag::kPasteShortcut && t != tag::kCopyShortcut) return;
    ctx->input->release_modifiers_for_clipboard();
    ctx->sent->push_back(t == tag::kPasteShortcut ? "paste locally" : "copy locally");
  };
  shell.qs_run("Quillstone", nullptr, cb);

  const std::uint64_t held = kShiftFlag | kCommandFlag | kShiftLeftMask | kCommandLeftMask;
  input.on_flags(kShiftLeft, kShiftFlag | kShiftLeftMask);
  input.on_flags(kCommandLeft, held);
  input.on_key(kA, true, held, "a");  // a key that stays held: not a modifier
  ASSERT_TRUE(qs_rs_clipboard_shortcut(kV, kCommandFlag | kCommandLeftMask));
  sent.clear();

  // The key monitor sends the paste shortcut through `on_menu`.
  const QSCallbacks given = shell.callbacks();
  given.on_menu(given.context, tag::kPasteShortcut, false);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"t":"ku","code":"MetaLeft","key":""})",
                                            R"({"t":"ku","code":"ShiftLeft","key":""})", "paste locally"}));
  EXPECT_EQ(input.held_keys(), (std::set<std::string, std::less<>>{"KeyA"}));

  // Both still held at the next key: pressed again before it.
  sent.clear();
  constexpr std::uint16_t kB = 11;
  input.on_key(kB, true, held, "b");
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"t":"kd","code":"MetaLeft","key":""})",
                                            R"({"t":"kd","code":"ShiftLeft","key":""})",
                                            R"({"t":"kd","code":"KeyB","key":"b"})"}));
}

}  // namespace
}  // namespace qs::viewer::macos
