// The window's input as the host receives it: the messages sent for keys,
// modifier changes, buttons, motion and the wheel, what is held and let go,
// and the pure decisions (clipboard and system keys, pointer capture); the
// input settings applied to the window, and the keyboard capture's report.
#include "viewer/macos/input.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/fake/window_shell.h"
#include "viewer/macos/pacing.h"

namespace qs::viewer::macos {
namespace {

using protocol::InputMessage;
namespace in = protocol::input;

// A key code of 0 is a real key here (kA), so zero can't stand for "no key" in code that handles
// these values.
constexpr std::uint16_t kA = 0, kC = 8, kV = 9, kF = 3, kTab = 48, kCommandLeft = 55, kShiftLeft = 56,
                        kControlLeft = 59, kShiftRight = 60;
// One bit for each side of a modifier, set beside the flag shared by both sides. With both Shifts
// down the bits are 0x2 | 0x4 = 0x6. When the left one goes up, kShiftFlag stays set and only the
// drop to 0x4 shows which key moved.
constexpr std::uint64_t kCommandLeftMask = 0x8, kShiftLeftMask = 0x2, kShiftRightMask = 0x4, kControlLeftMask = 0x1;

// The callback inside input holds this, so a Recorded must stay where it was built. sent is
// declared before input so that it exists before the callback can run and outlives input on
// destruction.
struct Recorded {
  std::vector<std::string> sent;
  // Messages are kept as their serialized text, so a comparison also fixes the field order and the
  // number format: a motion of one point must read 1.0, not 1.
  Input input{[this](InputMessage m) {
    std::string text;
    m.serialize(text);
    sent.push_back(text);
  }};
  // Leaves an empty list behind, so each expectation covers just the messages since the last take,
  // and a bare call throws away those of the set-up.
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

TEST(Input, ShiftPressedAndReleasedAlone) {
  Recorded r;
  r.input.on_flags(kShiftLeft, kShiftFlag | kShiftLeftMask);
  // With no flags left, the same key code that meant a press now means a release: on_flags tells
  // the two apart by the flags, as it gets no up or down argument.
  r.input.on_flags(kShiftLeft, 0);
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"kd","code":"ShiftLeft","key":""})",
                                                R"({"t":"ku","code":"ShiftLeft","key":""})"}));
}

TEST(Input, SwappedControlGoesOutRemappedWhileTheHeldKeyKeepsItsOwnCode) {
  Recorded r;
  // Mapping is applied on the way out, while the held set stores the key's own code. The release
  // therefore starts from ControlLeft and is mapped again to MetaLeft. Sending the stored code
  // unmapped would leave MetaLeft down on the host.
  r.input.set_remapping(true, false);
  r.input.on_flags(kControlLeft, kControlFlag | kControlLeftMask);
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"kd","code":"MetaLeft","key":""})"}));
  EXPECT_TRUE(r.input.held_keys().contains("ControlLeft"));
  r.input.release_all();
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"ku","code":"MetaLeft","key":""})"}));
}

TEST(Input, CommandHeldBeforeTheWindowHadTheKeyboardIsPressedAroundTheKey) {
  Recorded r;
  // No on_flags came first, so Command is known just from the key event's flags. on_key has to
  // send MetaLeft down before KeyA, or the host would see a plain "a".
  r.input.on_key(kA, true, kCommandFlag | kCommandLeftMask, "a");
  r.input.on_key(kA, false, kCommandFlag | kCommandLeftMask, "a");
  EXPECT_EQ(r.take(), (std::vector<std::string>{
                          R"({"t":"kd","code":"MetaLeft","key":""})", R"({"t":"kd","code":"KeyA","key":"a"})",
                          R"({"t":"ku","code":"MetaLeft","key":""})", R"({"t":"ku","code":"KeyA","key":"a"})"}));
  // The press made up for the key must not linger in the held set, or a later release_all would
  // send a second release for it.
  EXPECT_TRUE(r.input.held_keys().empty());
}

TEST(Input, ModifiersLetGoForAPasteArePressedAgainWithTheNextKey) {
  Recorded r;
  r.input.on_flags(kCommandLeft, kCommandFlag | kCommandLeftMask);
  // This is a decision from key code and flags alone. The caller acts on it, here by the hand-over
  // below, and V itself is not passed to on_key as a press.
  ASSERT_TRUE(qs_rs_clipboard_shortcut(kV, kCommandFlag | kCommandLeftMask));
  r.take();
  r.input.release_modifiers_for_clipboard();  // the paste's hand-over
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"ku","code":"MetaLeft","key":""})"}));
  // The user still lets go of V after the paste. Its code isn't in the held set, so the release is
  // dropped and the host gets no "ku" without a "kd".
  r.input.on_key(kV, false, kCommandFlag | kCommandLeftMask, "v");  // never sent down
  EXPECT_TRUE(r.take().empty());
  // Command is still physically down according to the flags, though the host was told it is up.
  // Its press is sent again first, so the host sees Command+A.
  r.input.on_key(kA, true, kCommandFlag | kCommandLeftMask, "a");
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"kd","code":"MetaLeft","key":""})",
                                                R"({"t":"kd","code":"KeyA","key":"a"})"}));
}

// Every held modifier is let go, in the held set's order; other keys stay.
TEST(Input, AClipboardHandOverLetsGoOfTheModifiersOnly) {
  Recorded r;
  r.input.on_flags(kShiftLeft, kShiftFlag | kShiftLeftMask);
  r.input.on_flags(kCommandLeft, kShiftFlag | kCommandFlag | kShiftLeftMask | kCommandLeftMask);
  r.input.on_flags(kControlLeft,
                   kShiftFlag | kCommandFlag | kControlFlag | kShiftLeftMask | kCommandLeftMask | kControlLeftMask);
  r.input.on_key(kA, true, kShiftFlag | kCommandFlag | kControlFlag, "a");
  r.take();
  r.input.release_modifiers_for_clipboard();
  // Pressed as Shift, Command, Control but released as ControlLeft, MetaLeft, ShiftLeft: the held
  // set is sorted by code name, not by time.
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"ku","code":"ControlLeft","key":""})",
                                                R"({"t":"ku","code":"MetaLeft","key":""})",
                                                R"({"t":"ku","code":"ShiftLeft","key":""})"}));
  // KeyA has to stay held, or its real release later would be dropped as unknown and the key would
  // stay down on the host.
  EXPECT_EQ(r.input.held_keys(), (std::set<std::string, std::less<>>{"KeyA"}));
}

TEST(Input, AModifierReleasedBeforeTheNextKeyIsNotPressedAgain) {
  Recorded r;
  r.input.on_flags(kCommandLeft, kCommandFlag | kCommandLeftMask);
  r.input.release_modifiers_for_clipboard();
  // The user lets go of Command after the hand-over already released it. This must also cancel the
  // pending press, or the next plain "a" would reach the host as Command+A.
  r.input.on_flags(kCommandLeft, 0);
  r.take();
  r.input.on_key(kA, true, 0, "a");
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"kd","code":"KeyA","key":"a"})"}));
}

TEST(Input, LeftAndRightModifiersHaveTheirOwnBits) {
  Recorded r;
  r.input.on_flags(kShiftLeft, kShiftFlag | kShiftLeftMask);
  r.input.on_flags(kShiftRight, kShiftFlag | kShiftLeftMask | kShiftRightMask);
  // kShiftFlag is still set because the right key is down. Only the missing left bit shows that
  // this is a release, so testing the shared flag alone would lose it.
  r.input.on_flags(kShiftLeft, kShiftFlag | kShiftRightMask);
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"kd","code":"ShiftLeft","key":""})",
                                                R"({"t":"kd","code":"ShiftRight","key":""})",
                                                R"({"t":"ku","code":"ShiftLeft","key":""})"}));
  // Shift is carried by the event but the right key is held: no synthetic press.
  r.input.on_key(kA, true, kShiftFlag | kShiftRightMask, "a");
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"kd","code":"KeyA","key":"a"})"}));
}

TEST(Input, CapsLockSendsAPressAndReleaseOnEachChange) {
  Recorded r;
  // The flag follows the lock's state, not the key's position: one change sets it and the next
  // clears it. Each change therefore sends a full press and release, four messages in all, and
  // nothing stays held.
  r.input.on_flags(kCapsLockKey, 1ull << 16);
  r.input.on_flags(kCapsLockKey, 0);
  const std::string down = R"({"t":"kd","code":"CapsLock","key":""})", up = R"({"t":"ku","code":"CapsLock","key":""})";
  EXPECT_EQ(r.take(), (std::vector<std::string>{down, up, down, up}));
  r.input.on_flags(kA, kShiftFlag);  // not a modifier key: ignored
  EXPECT_TRUE(r.take().empty());
}

TEST(Input, TypedTextIsOnePrintableCharacter) {
  struct Case {
    std::string characters;
    std::string key;
  };
  // Control characters give no text, including U+007F and the two-byte U+0085, and so do empty
  // strings and strings of more than one character. U+00A0, just past the control range, is kept.
  // A byte that isn't valid UTF-8 becomes the replacement character U+FFFD instead of being
  // dropped.
  for (const Case& c : std::vector<Case>{{"a", "a"},
                                         {"\r", ""},
                                         {"\t", ""},
                                         {"\x7f", ""},
                                         {"ab", ""},
                                         {"", ""},
                                         {"\xc2\x85", ""},        // U+0085
                                         {"\xc2\xa0", "\xc2\xa0"},  // U+00A0
                                         {"\xef\x9c\x80", "\xef\x9c\x80"},  // U+F700, an arrow
                                         {"\xff", "\xef\xbf\xbd"}}) {
    EXPECT_EQ(typed_text(c.characters), c.key) << c.characters;
  }
}

TEST(Input, FunctionKeyCharactersChooseTheCode) {
  struct Case {
    std::uint16_t key_code;
    std::string characters;
    std::optional<std::string> code;
  };
  // The character is looked at before the key code: U+F72E gives PrintScreen on key 105 and on key
  // 0, which would otherwise be KeyA. An ordinary "a" falls back to the key code. Codes 52 and 200
  // have no name, and a plain character doesn't give them one.
  for (const Case& c : std::vector<Case>{{105, "\xef\x9c\xae", "PrintScreen"},  // U+F72E on F13's key
                                         {0, "\xef\x9c\xae", "PrintScreen"},
                                         {107, "\xef\x9c\xaf", "ScrollLock"},
                                         {0, "\xef\x9c\x98", "F21"},
                                         {0, "\xef\x9c\x9b", "F24"},
                                         {0, "a", "KeyA"},
                                         {52, "", std::nullopt},
                                         {200, "x", std::nullopt}}) {
    EXPECT_EQ(key_code_name(c.key_code, c.characters), c.code) << c.key_code;
  }
  Recorded r;
  r.input.on_key(52, true, 0, "x");  // no code: dropped
  EXPECT_TRUE(r.take().empty());
}

TEST(Input, CapturedMotionGoesOutInWholePoints) {
  Recorded r;
  // The sums run 0.4, 0.8, 1.2. Nothing goes out until the third move, which sends 1 and keeps
  // 0.2.
  for (int i = 0; i < 3; ++i) r.input.on_mouse_delta(0.4, 0);
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"mr","dx":1.0,"dy":0.0})"}));
  // The kept 0.2 adds to the next moves; the speed scales them.
  r.input.set_mouse_speed(2);
  // Across, 0.4 * 2 + 0.2 reaches 1, so set_mouse_speed by itself keeps the remainder. Along y,
  // -0.75 * 2 = -1.5 sends -1 and keeps -0.5: the cut is toward zero, not down to -2.
  r.input.on_mouse_delta(0.4, -0.75);
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"mr","dx":1.0,"dy":-1.0})"}));
  r.input.on_mouse_delta(-0.1, 0.1);  // 0 + -0.2 and -0.5 + 0.2: still nothing whole
  EXPECT_TRUE(r.take().empty());
}

TEST(Input, ButtonsAreSentOnceAndARightDragLastsUntilEveryButtonIsUp) {
  Recorded r;
  // The result is 1 while a right drag lasts. Button 2 starts it, and the calls below go on
  // returning 1 because another button is still down.
  EXPECT_EQ(r.input.on_mouse_button(2, true, 0.5, 0.5), 1);
  EXPECT_EQ(r.input.on_mouse_button(0, true, -1, -1), 1);
  EXPECT_EQ(r.input.on_mouse_button(0, true, -1, -1), 1);  // a repeat: nothing sent
  // The right button is up but button 0 is still held, so the drag goes on.
  EXPECT_EQ(r.input.on_mouse_button(2, false, -1, -1), 1);
  EXPECT_EQ(r.input.on_mouse_button(2, false, -1, -1), 1);  // not held: nothing sent
  EXPECT_EQ(r.input.on_mouse_button(9, true, 0.25, 0.75), 1);  // clamped to 4
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"md","b":2,"x":0.5,"y":0.5})",
                                                R"({"t":"md","b":0,"x":-1.0,"y":-1.0})",
                                                R"({"t":"mu","b":2,"x":-1.0,"y":-1.0})",
                                                R"({"t":"md","b":4,"x":0.25,"y":0.75})"}));
  int cancelled = 0;
  r.input.set_cancel_drag([&] { ++cancelled; });
  // Losing focus releases the buttons still held, 0 and 4, at -1, -1 since there is no pointer
  // position to report, and runs the cancel callback once. Button 2 was already up and gets no
  // second release.
  r.input.on_focus_lost();
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"mu","b":0,"x":-1.0,"y":-1.0})",
                                                R"({"t":"mu","b":4,"x":-1.0,"y":-1.0})"}));
  EXPECT_EQ(cancelled, 1);
  // The left button alone doesn't start a drag, so a result of 1 here would mean the old drag
  // survived the loss of focus.
  EXPECT_EQ(r.input.on_mouse_button(0, true, 0.1, 0.1), 0);
}

TEST(Input, FocusLostLetsGoOfEveryKeyInOrder) {
  Recorded r;
  r.input.on_flags(kShiftLeft, kShiftFlag | kShiftLeftMask);
  r.input.on_key(kTab, true, kShiftFlag | kShiftLeftMask, "\t");
  r.input.on_key(kA, true, kShiftFlag | kShiftLeftMask, "A");
  r.take();
  r.input.on_focus_lost();
  // Sorted by code name again, so Shift goes up between the two other keys. The held set stores
  // codes only, which is why KeyA's release has an empty key although its press carried "A".
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"ku","code":"KeyA","key":""})",
                                                R"({"t":"ku","code":"ShiftLeft","key":""})",
                                                R"({"t":"ku","code":"Tab","key":""})"}));
  // The device modifiers were cleared: Shift pressed again is a new press.
  r.input.on_flags(kShiftLeft, kShiftFlag | kShiftLeftMask);
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"kd","code":"ShiftLeft","key":""})"}));
}

TEST(Input, TheWheelGoesToTheViewFirst) {
  std::vector<std::string> sent;
  bool zooming = true;
  // The second callback is asked first, and a true result uses up the wheel event. Both callbacks
  // capture by reference, so changing zooming below changes the answer without a new Input.
  Input input(
      [&](InputMessage m) {
        std::string text;
        m.serialize(text);
        sent.push_back(text);
      },
      [&](double, double) { return zooming; });
  input.on_wheel(0, -40);
  EXPECT_TRUE(sent.empty());
  zooming = false;
  input.on_wheel(0, -40);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"t":"mw","dx":0.0,"dy":-40.0})"}));
}

TEST(Input, ClipboardAndSystemKeys) {
  struct Case {
    std::uint16_t key_code;
    std::uint64_t flags;
    bool clipboard;
  };
  // Command must be the only modifier: adding Shift, Option or Control turns the shortcut off. The
  // bit for the left key doesn't count as another modifier, so real events that carry it still
  // match.
  for (const Case& c : std::vector<Case>{{kC, kCommandFlag, true},
                                         {kV, kCommandFlag | kCommandLeftMask, true},
                                         {kV, kCommandFlag | kShiftFlag, false},
                                         {kV, kCommandFlag | kOptionFlag, false},
                                         {kV, kCommandFlag | kControlFlag, false},
                                         {kV, kControlFlag, false},
                                         {kA, kCommandFlag, false}}) {
    EXPECT_EQ(qs_rs_clipboard_shortcut(c.key_code, c.flags), c.clipboard) << c.key_code << " " << c.flags;
  }
  // Walks all codes from 0 to 255, so a code added to the system keys by mistake fails too. With
  // false as the second argument none of them counts.
  for (std::uint16_t code = 0; code < 256; ++code) {
    const bool system = code == 4 || code == 12 || code == 46 || code == 48 || code == 49 || code == 50;
    EXPECT_EQ(qs_rs_is_system_key(code, true), system) << code;
    EXPECT_FALSE(qs_rs_is_system_key(code, false)) << code;
  }
  EXPECT_FALSE(qs_rs_is_system_key(kF, true));
}

TEST(Input, PointerCaptureDecision) {
  struct Case {
    PointerState s;
    bool captured;
  };
  const PointerState key{.key_window = true};
  // Each row starts from a fresh copy of key, a key window with nothing else set, and names just
  // the fields it changes. Changes can't leak from one row to the next.
  auto with = [&](auto change) {
    PointerState s = key;
    change(s);
    return s;
  };
  // A lock captures only in the key window, with no blocking UI and no pause, while a right drag
  // captures even when paused. Auto mode needs the host's cursor hidden and, for a first capture,
  // the picture under the pointer for long enough: 0.29 fails, 0.3 passes, and an unset time
  // fails.
  const std::vector<Case> cases = {
      {key, false},
      {with([](auto& s) { s.locked = true; }), true},
      {with([](auto& s) { s.locked = true; s.ui_blocks = true; }), false},
      {with([](auto& s) { s.locked = true; s.key_window = false; }), false},
      {with([](auto& s) { s.locked = true; s.mouse_paused = true; }), false},
      {with([](auto& s) { s.right_drag = true; s.mouse_paused = true; }), true},
      {with([](auto& s) { s.right_drag = true; }), true},
      {with([](auto& s) { s.mouse_paused = true; s.auto_mode = true; s.host_hidden = true; s.relative = true; }),
       false},
      // Auto mode: over the picture for 0.3 s since the host hid its cursor.
      {with([](auto& s) { s.auto_mode = s.host_hidden = s.in_picture = true; s.seconds_since_hidden_move = 0.29; }),
       false},
      {with([](auto& s) { s.auto_mode = s.host_hidden = s.in_picture = true; s.seconds_since_hidden_move = 0.3; }),
       true},
      {with([](auto& s) { s.auto_mode = s.host_hidden = s.in_picture = true; }), false},
      // Once captured it stays while the host hides its cursor, in the picture or not.
      {with([](auto& s) { s.auto_mode = s.host_hidden = s.relative = true; }), true},
      {with([](auto& s) { s.auto_mode = s.relative = true; }), false},
      {with([](auto& s) { s.host_hidden = s.relative = true; }), false},
      {with([](auto& s) { s.auto_mode = s.host_hidden = s.in_picture = true; s.key_window = false;
                          // One second is well past the 0.3 limit, so the missing key window is
                          // the one thing that refuses this row.
                          s.seconds_since_hidden_move = 1; }),
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(qs_pointer_relative(cases[i].s), cases[i].captured) << i;
}

// Takes JSON text and not a null pointer, so callers with optional settings must test for null
// first.
Viewer viewer_of(const char* json) { return Viewer::parse(JsonValue::parse(json)); }

// The mouse mode and the host's cursor shape reach the window; an absent
// settings object turns everything off.
TEST(Input, InputSettingsSetTheMouseMode) {
  const struct {
    const char* settings;  // nullptr: none
    // The three digits are relative mode, auto mode and the host's cursor shape. Absolute mode has
    // no digit of its own: it shows as 0 0 in the first two.
    const char* shell;
  } cases[] = {
      {R"({"mouseMode":"relative","remoteCursor":true})", "set_input 1 0 1"},
      {R"({"mouseMode":"auto","remoteCursor":false})", "set_input 0 1 0"},
      {R"({"mouseMode":"absolute","remoteCursor":true})", "set_input 0 0 1"},
      {nullptr, "set_input 0 0 0"},
  };
  for (const auto& c : cases) {
    Recorded r;
    platform::fake::RecordingWindowShell shell;
    // Holds the Viewer for as long as apply_input_settings uses the pointer to it. An empty
    // optional becomes the null pointer that means no settings.
    const std::optional<Viewer> v = c.settings ? std::optional(viewer_of(c.settings)) : std::nullopt;
    apply_input_settings(r.input, shell, v ? &*v : nullptr);
    EXPECT_EQ(shell.calls(), std::vector<std::string>{c.shell}) << (c.settings ? c.settings : "none");
  }
}

// A change of the remapping lets go of every key under the old mapping
// before the new one applies; the same mapping again lets go of nothing.
TEST(Input, InputSettingsRemapAfterLettingGo) {
  Recorded r;
  platform::fake::RecordingWindowShell shell;
  r.input.on_flags(kControlLeft, kControlFlag | kControlLeftMask);
  (void)r.take();
  const Viewer swapped = viewer_of(R"({"swapCtrlCmd":true})");
  // ControlLeft went down unmapped, so its release must go out unmapped as well. Changing the
  // mapping first would send MetaLeft up and leave ControlLeft stuck on the host.
  apply_input_settings(r.input, shell, &swapped);
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"ku","code":"ControlLeft","key":""})"}));
  r.input.on_flags(kControlLeft, kControlFlag | kControlLeftMask);
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"kd","code":"MetaLeft","key":""})"}));
  apply_input_settings(r.input, shell, &swapped);
  EXPECT_TRUE(r.take().empty());
  // Absent settings turn the swap off, which is a change like any other: the held key is released
  // as MetaLeft, the code its press was sent with.
  apply_input_settings(r.input, shell, nullptr);
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"ku","code":"MetaLeft","key":""})"}));
  EXPECT_EQ(r.input.remapping(), std::pair(false, false));
}

// The speed setting scales captured motion; 2 and 2.0 are one speed (the
// kept fraction stays), a real change drops it; none is the normal speed.
TEST(Input, InputSettingsSetTheMouseSpeed) {
  Recorded r;
  platform::fake::RecordingWindowShell shell;
  const Viewer two = viewer_of(R"({"mouseSpeed":2})"), two_float = viewer_of(R"({"mouseSpeed":2.0})"),
               one = viewer_of(R"({"mouseSpeed":1})");
  // Speed 2 is set before any motion, so there is no remainder yet for the change to drop.
  apply_input_settings(r.input, shell, &two);
  r.input.on_mouse_delta(0.75, 0);  // 1.5: 1 sent, 0.5 kept
  apply_input_settings(r.input, shell, &two_float);
  r.input.on_mouse_delta(0.25, 0);  // 0.5 + 0.5
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"mr","dx":1.0,"dy":0.0})",
                                                R"({"t":"mr","dx":1.0,"dy":0.0})"}));
  apply_input_settings(r.input, shell, &two);
  r.input.on_mouse_delta(0.75, 0);  // 0.5 kept
  apply_input_settings(r.input, shell, &one);
  // Had the 0.5 been kept, 0.5 + 0.75 = 1.25 would send another 1. Dropping it keeps motion scaled
  // at the old speed from mixing with the new.
  r.input.on_mouse_delta(0.75, 0);  // the 0.5 is gone: nothing whole
  EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"mr","dx":1.0,"dy":0.0})"}));
  // A missing, zero or non-numeric speed means 1, so a move of 3 sends 3. Any fraction left from
  // before is under 1 and can't add another whole point.
  for (const char* unusable : {"{}", R"({"mouseSpeed":0})", R"({"mouseSpeed":"fast"})"}) {
    const Viewer v = viewer_of(unusable);
    apply_input_settings(r.input, shell, &v);
    r.input.on_mouse_delta(3, 0);
    EXPECT_EQ(r.take(), (std::vector<std::string>{R"({"t":"mr","dx":3.0,"dy":0.0})"})) << unusable;
  }
}

TEST(Input, InputSettingsChooseEvenOrInstantMotion) {
  Recorded r;
  platform::fake::RecordingWindowShell shell;
  const Viewer instant = viewer_of(R"({"motion":"instant"})"), even = viewer_of(R"({"motion":"even"})");
  apply_input_settings(r.input, shell, &instant);
  // The motion choice goes to shared state in pacing, not into r.input, so it outlasts this test's
  // objects.
  EXPECT_FALSE(pacing::EVEN.load());
  EXPECT_EQ(pacing::EXTRA_US.load(), std::numeric_limits<std::uint64_t>::max());
  apply_input_settings(r.input, shell, &even);
  EXPECT_TRUE(pacing::EVEN.load());
  // Instant is set again so that the null settings have something to undo. Without it, the value
  // left by "even" would pass the last check. Ending on even also leaves that state for tests that
  // run later.
  apply_input_settings(r.input, shell, &instant);
  apply_input_settings(r.input, shell, nullptr);
  EXPECT_TRUE(pacing::EVEN.load());
}

TEST(Input, KeyboardCaptureReport) {
  EXPECT_EQ(keyboard_capture_report(1).state, "active");
  EXPECT_FALSE(keyboard_capture_report(1).reason);
  EXPECT_EQ(keyboard_capture_report(2).state, "refused");
  // The whole sentence is compared, so a change to the wording or its punctuation has to be made
  // here too. Only a refusal carries a reason.
  EXPECT_EQ(keyboard_capture_report(2).reason,
            "Allow Quillstone in System Settings → Privacy & Security → Accessibility to send system keys in full "
            "screen.");
  // States other than 1 and 2, negative ones included, fall back to inactive rather than being
  // reported as a refusal.
  for (const std::int32_t state : {0, 3, -1}) {
    EXPECT_EQ(keyboard_capture_report(state).state, "inactive");
    EXPECT_FALSE(keyboard_capture_report(state).reason);
  }
}

}  // namespace
}  // namespace qs::viewer::macos
