// Painted views and controls driven with synthetic events through their
// window: hit testing, press tracking, hover, keyboard focus and presses,
// looks per state, and pixels drawn into image surfaces.
#include <gtest/gtest.h>

#include "menubar/ui/controls.h"
#include "menubar/ui/fields.h"
#include "menubar/ui/view.h"

namespace qs::menubar {
namespace {

// A window of 300 × 200 points with a background and the given views.
struct Scene {
  // The size matches the default size of Image below, so a drawing covers the whole window.
  Window window{{0, 0, 300, 200}};
  std::shared_ptr<WindowBackground> root = std::make_shared<WindowBackground>();
  Scene() { window.set_content(root); }
  // Hands the view to the root and returns a plain pointer for the test to use; it must not be
  // used after the scene has gone. The frame is in the root's coordinates.
  template <class T>
  T* add(std::shared_ptr<T> view, Rect frame) {
    T* raw = root->add(std::move(view));
    raw->set_frame(frame);
    return raw;
  }
};

// The ARGB pixel at (x, y) points of the window drawn at `scale`.
struct Image {
  // Draws the window once, when constructed. A later change of the views or of the appearance
  // needs a new Image.
  cairo_surface_t* surface;
  double scale;
  Image(Window& w, double scale, int width = 300, int height = 200) : scale(scale) {
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width * scale),
                                         static_cast<int>(height * scale));
    cairo_t* cr = cairo_create(surface);
    w.draw(cr, scale);
    cairo_destroy(cr);
    // Cairo requires a flush before the pixels are read directly from the surface's memory.
    cairo_surface_flush(surface);
  }
  ~Image() { cairo_surface_destroy(surface); }
  std::uint32_t at(double x, double y) const {
    const int stride = cairo_image_surface_get_stride(surface);
    // The scaled y is cut to a whole row before it is multiplied by the stride; otherwise a
    // fraction would land in the middle of a row.
    const auto* row = cairo_image_surface_get_data(surface) + static_cast<int>(y * scale) * stride;
    return reinterpret_cast<const std::uint32_t*>(row)[static_cast<int>(x * scale)] & 0xFFFFFF;
  }
};

// A key press with the last field of the event false. The one press that needs it true, Tab going
// backwards, is built by hand.
KeyEvent key(int code, std::string chars = "") { return KeyEvent{code, std::move(chars), false}; }

TEST(HitTesting, TheFocusMarginBelongsToTheViewBeneath) {
  Scene s;
  // The frame runs from (10, 10) to (106, 50), and the 4-point margin leaves (14, 14) to (102, 46)
  // as the part that takes clicks. The points below lie just inside and just outside those edges.
  auto* button = s.add(std::make_shared<PaletteButton>("Update", ButtonKind::Primary), {10, 10, 96, 40});
  EXPECT_EQ(s.window.content()->hit_test({12, 12}), s.root.get());
  EXPECT_EQ(s.window.content()->hit_test({14, 14}), button);
  EXPECT_EQ(s.window.content()->hit_test({101.9, 45.9}), button);
  EXPECT_EQ(s.window.content()->hit_test({103, 30}), s.root.get());
  int presses = 0;
  button->on_press = [&] { ++presses; };
  // This point is inside the frame but in the margin, so the whole click goes to the background.
  s.window.mouse_down({12, 12});
  s.window.mouse_up({12, 12});
  EXPECT_EQ(presses, 0);
}

// A press counts on release, and only if the pointer is then over the painted part. Leaving and
// coming back in between does not cancel it.
TEST(PressTracking, ReleaseInsideCountsOnce) {
  struct Case {
    const char* what;
    std::vector<Point> drags;
    Point release;
    int presses;
  };
  // The margin release at (11, 11) is within the button's frame but outside its painted part, so
  // it counts as a release outside.
  const Case cases[] = {
      {"click", {}, {50, 30}, 1},
      {"out and back", {{200, 150}, {50, 30}}, {50, 30}, 1},
      {"release outside", {{200, 150}}, {200, 150}, 0},
      {"release in the margin", {}, {11, 11}, 0},
  };
  for (const auto& c : cases) {
    Scene s;
    auto* button = s.add(std::make_shared<PaletteButton>("Update", ButtonKind::Primary), {10, 10, 96, 40});
    int presses = 0;
    button->on_press = [&] { ++presses; };
    s.window.mouse_down({50, 30});
    EXPECT_TRUE(button->pressed()) << c.what;
    for (Point p : c.drags) {
      s.window.mouse_dragged(p);
      // visual() is in the button's own coordinates, so the window point is converted first. The
      // pressed look follows the pointer on each drag.
      EXPECT_EQ(button->pressed(), button->visual().contains(button->from_window(p))) << c.what;
    }
    s.window.mouse_up(c.release);
    EXPECT_EQ(presses, c.presses) << c.what;
    // The look is cleared by a release anywhere, also by one that counts no press.
    EXPECT_FALSE(button->pressed()) << c.what;
  }
}

TEST(PressTracking, DisabledControlsIgnoreThePointerAndAccessibilityPress) {
  Scene s;
  auto* button = s.add(std::make_shared<PaletteButton>("Stop host", ButtonKind::Secondary), {10, 10, 96, 40});
  int presses = 0;
  button->on_press = [&] { ++presses; };
  button->set_enabled(false);
  s.window.mouse_down({50, 30});
  EXPECT_FALSE(button->pressed());
  s.window.mouse_up({50, 30});
  EXPECT_FALSE(button->accessibility_press());
  EXPECT_FALSE(button->accessibility()->enabled);
  button->set_enabled(true);
  EXPECT_TRUE(button->accessibility_press());
  // The counter was running while the button was disabled too, so 1 means that neither the click
  // nor the first accessibility press got through.
  EXPECT_EQ(presses, 1);
  // Accessibility is given the painted part, not the frame: 10 + 4 for the origin, 96 - 8 and 40 -
  // 8 for the size.
  EXPECT_EQ(button->accessibility()->frame, (Rect{14, 14, 88, 32}));
  EXPECT_EQ(button->accessibility()->role, "button");
}

// Runs the same keys with the setting off and on. When it is off, Tab gives no button the focus,
// so the keys after it have nothing to press.
TEST(Keyboard, FullKeyboardAccessDecidesFocusAndKeysPress) {
  for (bool access : {false, true}) {
    Scene s;
    s.window.full_keyboard_access = access;
    auto* first = s.add(std::make_shared<PaletteButton>("One", ButtonKind::Primary), {10, 10, 96, 40});
    auto* off = s.add(std::make_shared<PaletteButton>("Off", ButtonKind::Primary), {10, 60, 96, 40});
    auto* link = s.add(std::make_shared<LinkButton>("Two"), {10, 110, 96, 26});
    // The disabled button lies between the other two, so Tab has to step over it in both
    // directions.
    off->set_enabled(false);
    int presses = 0;
    link->on_press = [&] { ++presses; };
    s.window.key_down(key(keys::kTab));
    EXPECT_EQ(s.window.first_responder(), access ? first : nullptr);
    s.window.key_down(key(keys::kTab));
    EXPECT_EQ(s.window.first_responder(), access ? static_cast<PaintedView*>(link) : nullptr);
    for (const KeyEvent& k : {key(keys::kSpace, " "), key(keys::kReturn, "\r"), key(keys::kKeypadEnter, "\x03"),
                              key(0, "a")})
      s.window.key_down(k);
    // Space, Return and the keypad's Enter press once each; the letter does not.
    EXPECT_EQ(presses, access ? 3 : 0);
    // Going back from the link lands on the first button, past the disabled one.
    s.window.key_down(KeyEvent{keys::kTab, "", true});
    EXPECT_EQ(s.window.first_responder(), access ? first : nullptr);
  }
}

// Looks are compared by the names of their colours, which do not depend on the appearance.
TEST(ButtonLooks, ByKindAndState) {
  Scene s;
  auto* secondary = s.add(std::make_shared<PaletteButton>("A", ButtonKind::Secondary), {0, 0, 96, 40});
  auto* primary = s.add(std::make_shared<PaletteButton>("B", ButtonKind::Primary), {0, 50, 96, 40});
  auto* destructive = s.add(std::make_shared<PaletteButton>("C", ButtonKind::Destructive), {0, 100, 96, 40});
  EXPECT_EQ(secondary->look().border->name, "controlBorder");
  secondary->set_enabled(false);
  EXPECT_EQ(secondary->look().border->name, "separator");
  primary->set_enabled(false);
  // A disabled primary button is told by its fill alone, while a disabled secondary one keeps a
  // border in a weaker colour.
  EXPECT_FALSE(primary->look().border);
  EXPECT_EQ(primary->look().fill.name, "disabledFill");
  // Taken before the pointer arrives, to compare with the look while hovered and pressed.
  const auto idle = destructive->look();
  s.window.mouse_moved(Point{50, 120});
  EXPECT_TRUE(destructive->hovered());
  s.window.mouse_down({50, 120});
  // For this kind, hover and press leave the fill as it was.
  EXPECT_EQ(destructive->look().fill.name, idle.fill.name);
  EXPECT_EQ(destructive->look().title.name, "destructiveText");
  s.window.mouse_up({50, 120});
}

TEST(ButtonLooks, PixelsFollowTheAppearanceWithoutRelayout) {
  Scene s;
  auto* card = s.add(std::make_shared<CardView>(), {10, 10, 200, 120});
  card->row_lines = {40, 80};
  auto* button = s.add(std::make_shared<PaletteButton>("Update", ButtonKind::Primary), {220, 10, 70, 40});
  // Kept to show at the end that changing the appearance and drawing moved nothing.
  const Rect before = button->frame();
  for (auto [appearance, bg, fill, rule, primary] :
       {std::tuple{Appearance::Light, 0xFAFAF9u, 0xFFFFFFu, 0xE5E5E5u, 0x0F766Eu},
        std::tuple{Appearance::Dark, 0x0A0A0Au, 0x171717u, 0x2E2E2Eu, 0x14B8A6u}}) {
    // The same views are drawn again; only the window's appearance differs, so colours have to be
    // looked up while drawing.
    s.window.appearance = appearance;
    for (double scale : {1.0, 2.0}) {
      // The sample points below stay the same for both scales because at() takes points.
      Image img(s.window, scale);
      EXPECT_EQ(img.at(5, 150), bg);
      // Row lines at 40 and 80 of the card, which starts at y 10.
      EXPECT_EQ(img.at(100, 30), fill);
      EXPECT_EQ(img.at(100, 50), rule);
      // 10 + 80: the second row line in window coordinates.
      EXPECT_EQ(img.at(100, 90), rule);
      EXPECT_EQ(img.at(100, 70), fill);
      EXPECT_EQ(img.at(10, 70), rule);  // the outline
      // The button paints from (224, 14) to (286, 46), so this point is near its lower left
      // corner, clear of the title.
      EXPECT_EQ(img.at(230, 42), primary);
    }
  }
  EXPECT_EQ(button->frame(), before);
}

TEST(StaticViews, StatusAndReachLines) {
  Scene s;
  auto* narrow = s.add(std::make_shared<StatusLine>(Tone::Success, "Online"), {10, 10, 10, 18});
  // A line too narrow for its dot and gap gives the label no width, not a negative one.
  EXPECT_EQ(narrow->label()->frame().w, 0);
  Image img(s.window, 1);
  // The dot's middle is 4 points in from the left and halfway down the 18-point line: 10 + 4 and
  // 10 + 9.
  EXPECT_EQ(img.at(14, 19), 0x007A55u);  // the dot's middle
  for (auto tone : {Tone::Success, Tone::Error, Tone::Muted})
    EXPECT_EQ(ReachLine::symbol_for(tone), "globe");
  EXPECT_EQ(ReachLine::symbol_for(Tone::Warning), "exclamationmark.triangle");
  // The height is given as 0 to show that the line sets its own, 18.
  auto* reach = s.add(std::make_shared<ReachLine>(Tone::Warning, "Limited reach"), {10, 40, 200, 0});
  EXPECT_EQ(reach->frame().h, 18);
  // The symbol and its gap take 18 points, and the label gets the remaining 182 of 200.
  EXPECT_EQ(reach->label()->frame(), (Rect{18, 0, 182, 18}));
}

TEST(Links, HoverUnderlinesOnlyWhileEnabled) {
  Scene s;
  auto* link = s.add(std::make_shared<LinkButton>("Open the page again"), {10, 10, 160, 26});
  s.window.mouse_moved(Point{40, 20});
  EXPECT_TRUE(link->underlined());
  EXPECT_EQ(s.window.cursor_at({40, 20}), Cursor::PointingHand);
  // The pointer does not move between here and the checks, so the underline and the cursor must
  // follow the enabled state without a mouse event.
  link->set_enabled(false);
  EXPECT_FALSE(link->underlined());
  EXPECT_EQ(s.window.cursor_at({40, 20}), Cursor::Arrow);
  // No point means that the pointer has left the window.
  s.window.mouse_moved(std::nullopt);
  EXPECT_FALSE(link->hovered());
}

TEST(Checkbox, LongTitleIsOneLineCutAtTheEnd) {
  Scene s;
  auto* box = s.add(std::make_shared<CheckboxView>("Start Quillstone when I sign in", true), {10, 10, 120, 40});
  Image img(s.window, 1);
  EXPECT_EQ(box->box().line_count(), 1);
  const std::string line = box->box().line_text(0);
  // The ellipsis is three bytes in UTF-8, so the last three bytes of the line are that one
  // character.
  EXPECT_EQ(line.substr(line.size() - 3), "\u2026");
  EXPECT_EQ(box->accessibility()->value, "1");
  EXPECT_EQ(img.at(16, 30), 0x0F766Eu);  // the ticked square
}

TEST(CodeFieldEditing, UppercasesFiltersAndCuts) {
  struct Case {
    const char* what;
    std::vector<std::string> typed;
    const char* shown;
  };
  // The field keeps ASCII letters and digits, in upper case, up to six. In the first case the
  // hyphen and the spaces are refused without using up a place, and the x comes seventh and is
  // dropped.
  const Case cases[] = {
      {"typed one by one", {"a", "b", "-", "c", " ", "1", "2", " ", "3", "x"}, "ABC123"},
      {"pasted", {"abcdefgh"}, "ABCDEF"},
      {"non-ASCII refused", {"a", "b", "\u00e9"}, "AB"},
      {"sharp s uppercases to SS", {"\u00df"}, "SS"},
  };
  for (const auto& c : cases) {
    Scene s;
    auto* code = s.add(std::make_shared<CodeField>(), {10, 10, 148, 40});
    // Typing and pasting take the same path; a paste is one insertion of a longer text.
    for (const auto& t : c.typed) code->field().insert_text(t);
    EXPECT_EQ(code->field().text(), c.shown) << c.what;
  }
}

TEST(CodeFieldEditing, ClickFocusesReturnSubmitsAndDisablingDrops) {
  Scene s;
  auto* code = s.add(std::make_shared<CodeField>(), {10, 10, 148, 40});
  int submits = 0;
  code->on_submit = [&] { ++submits; };
  s.window.mouse_down({15, 15});  // the margin is the code field's own
  s.window.mouse_up({15, 15});
  // The focus goes to the text field inside, not to the code field around it.
  EXPECT_EQ(s.window.first_responder(), &code->field());
  s.window.key_down(key(0, "k"));
  s.window.key_down(key(keys::kReturn, "\r"));
  EXPECT_EQ(code->field().text(), "K");
  // Return submits with a single character in the field; the length is not checked at this point.
  EXPECT_EQ(submits, 1);
  s.window.key_down(key(keys::kDelete));
  EXPECT_EQ(code->field().text(), "");
  EXPECT_EQ(s.window.cursor_at({30, 30}), Cursor::IBeam);
  // Disabling has to give up the focus as well, or key presses would go on reaching the field.
  code->set_enabled(false);
  EXPECT_EQ(s.window.first_responder(), nullptr);
  EXPECT_EQ(s.window.cursor_at({30, 30}), Cursor::Arrow);
  EXPECT_EQ(code->field().accessibility()->label, "Pairing code");
}

TEST(CodeFieldEditing, TheEditCommandsWorkOnTheWholeTextThroughTheClipboard) {
  Scene s;
  auto* code = s.add(std::make_shared<CodeField>(), {10, 10, 148, 40});
  TextField& f = code->field();
  // Plays the clipboard. No value means an empty clipboard, which is not the same as an empty
  // text.
  std::optional<std::string> board;
  EditClipboard clipboard{[&] { return board; }, [&](const std::string& t) { board = t; }};
  // Without a first responder nobody takes them.
  EXPECT_FALSE(s.window.edit_command(EditCommand::SelectAll, clipboard));
  s.window.make_first_responder(&f);
  f.insert_text("ab12");
  // Nothing selected: Cut and Copy take nothing; Paste inserts at the caret.
  EXPECT_FALSE(s.window.edit_command(EditCommand::Copy, clipboard));
  EXPECT_FALSE(s.window.edit_command(EditCommand::Paste, clipboard));  // an empty clipboard
  // The refused Copy must not have written anything, not even an empty text.
  EXPECT_FALSE(board);
  EXPECT_TRUE(s.window.edit_command(EditCommand::SelectAll, clipboard));
  EXPECT_TRUE(f.all_selected());
  EXPECT_TRUE(s.window.edit_command(EditCommand::Copy, clipboard));
  EXPECT_EQ(board, "AB12");
  // Copy leaves the text in place; only Cut, further down, removes it.
  EXPECT_EQ(f.text(), "AB12");
  // Typing replaces the selection.
  s.window.key_down(key(0, "z"));
  EXPECT_EQ(f.text(), "Z");
  EXPECT_FALSE(f.all_selected());
  // Paste goes through the field's filter.
  board = "x-9 y";
  EXPECT_TRUE(s.window.edit_command(EditCommand::Paste, clipboard));
  // The caret stands after the Z, and the pasted hyphen and space are dropped: Z and X9Y.
  EXPECT_EQ(f.text(), "ZX9Y");
  EXPECT_TRUE(s.window.edit_command(EditCommand::SelectAll, clipboard));
  EXPECT_TRUE(s.window.edit_command(EditCommand::Cut, clipboard));
  EXPECT_EQ(board, "ZX9Y");
  EXPECT_EQ(f.text(), "");
  // Moving the caret or deleting ends a selection; Delete removes it whole.
  f.insert_text("abc");
  s.window.edit_command(EditCommand::SelectAll, clipboard);
  s.window.key_down(key(keys::kLeft));
  EXPECT_FALSE(f.all_selected());
  s.window.edit_command(EditCommand::SelectAll, clipboard);
  s.window.key_down(key(keys::kDelete));
  EXPECT_EQ(f.text(), "");
  // Select All on an empty field selects nothing; a disabled field takes none.
  s.window.edit_command(EditCommand::SelectAll, clipboard);
  // An empty field would otherwise report its whole text as selected.
  EXPECT_FALSE(f.all_selected());
  f.insert_text("q1");
  code->set_enabled(false);
  // Asked directly, since disabling has taken the focus and the window would have no field to pass
  // the command to. The text put in before shows that the refusal is not due to an empty field.
  EXPECT_FALSE(f.edit_command(EditCommand::SelectAll, clipboard));
}

// One row of the commit test: the box's limits, the value it starts from, the text put in and the
// text expected afterwards.
struct NumberCase {
  const char* what;
  double min, max, step;
  int decimals;
  double start;
  const char* typed;  // committed when leaving the field
  const char* shown;
};

TEST(NumberBoxes, CommitRoundsThenLimits) {
  // Rounding comes before limiting: 0.44 becomes 0.4 and is then raised to the minimum 0.5. Halves
  // go away from zero, so 12.35 gives 12.4 and -2.5 gives -3. Text that is no finite number brings
  // back the start value, and a comma counts as a decimal point.
  const NumberCase cases[] = {
      {"above maximum", 1, 120, 10, 0, 60, "130", "120"},
      {"comma decimal", 1, 120, 10, 0, 60, "12,6", "13"},
      {"unreadable restores", 1, 120, 10, 0, 60, "fast", "60"},
      {"spaces trimmed", 1, 120, 10, 0, 60, " \t45 ", "45"},
      {"no inf", 1, 120, 10, 0, 60, "inf", "60"},
      {"below minimum", 0.5, 200, 5, 1, 3, "0.44", "0.5"},
      {"rounds down", 0.5, 200, 5, 1, 3, "12.34", "12.3"},
      {"half rounds up", 0.5, 200, 5, 1, 3, "12.35", "12.4"},
      {"whole shows a digit", 0.5, 200, 5, 1, 3, "3", "3.0"},
      {"negative half away", -10, 10, 1, 0, 0, "-2.5", "-3"},
  };
  for (const auto& c : cases) {
    Scene s;
    auto* box = s.add(std::make_shared<NumberBox>(c.min, c.max, c.step, c.decimals, "Frame rate"), {0, 0, 128, 40});
    box->set(c.start);
    s.window.make_first_responder(&box->field());
    box->field().set_text(c.typed);
    // Losing the focus is what commits. Until then the field holds the text as it was put in.
    s.window.make_first_responder(nullptr);
    EXPECT_EQ(box->field().text(), c.shown) << c.what;
  }
}

TEST(NumberBoxes, ArrowsAndStepperClicks) {
  Scene s;
  auto* box = s.add(std::make_shared<NumberBox>(1, 120, 10, 0, "Frame rate"), {0, 0, 128, 40});
  // 115 plus the step of 10 would be 125, so this Up has to stop at 120. The Down from 1 stops at
  // 1 in the same way.
  box->set(115);
  s.window.make_first_responder(&box->field());
  s.window.key_down(key(keys::kUp));
  EXPECT_EQ(box->value(), 120);
  box->set(1);
  s.window.key_down(key(keys::kDown));
  EXPECT_EQ(box->value(), 1);
  // Drops the focus so that the check after the first click proves the stepper gave it back to the
  // field.
  s.window.make_first_responder(nullptr);
  box->set(50);
  // The stepper column is the rightmost 24 points of V (x 100 to 124).
  s.window.mouse_down({110, 10});
  // The upper half of the column adds a step and the lower half, clicked next at y 30, takes one
  // away.
  EXPECT_EQ(box->value(), 60);
  EXPECT_EQ(s.window.first_responder(), &box->field());
  s.window.mouse_down({110, 30});
  EXPECT_EQ(box->value(), 50);
  // A click in the text part must not step the value.
  s.window.mouse_down({40, 10});
  EXPECT_EQ(box->value(), 50);
  EXPECT_EQ(s.window.cursor_at({40, 20}), Cursor::IBeam);
  EXPECT_EQ(s.window.cursor_at({110, 20}), Cursor::Arrow);
}

TEST(ChoiceBoxes, SelectionStaysWithinTheItems) {
  Scene s;
  s.window.full_keyboard_access = true;
  auto* none = s.add(std::make_shared<ChoiceBox>("Encoder", std::vector<std::string>{}), {0, 0, 200, 40});
  // With no items there is no value to read out, though the index still reads 0.
  EXPECT_FALSE(none->accessibility()->value);
  // An index beyond the items is ignored.
  none->choose(3);
  EXPECT_EQ(none->selected_index(), 0);
  auto* three = s.add(std::make_shared<ChoiceBox>("Encoder", std::vector<std::string>{"Auto", "H.264", "HEVC"}),
                      {0, 50, 200, 40});
  three->choose(1);
  s.window.make_first_responder(three);
  s.window.key_down(key(keys::kDown));
  // The first Down reaches the last item, and this one stays there instead of going round to the
  // first.
  s.window.key_down(key(keys::kDown));
  EXPECT_EQ(three->selected_index(), 2);
  EXPECT_EQ(three->accessibility()->value, "HEVC");
  // Space opens the menu, which the window keeps in last_menu, so the test can look at it and
  // choose without a real one on screen.
  s.window.key_down(key(keys::kSpace, " "));
  ASSERT_TRUE(s.window.last_menu);
  EXPECT_EQ(s.window.last_menu->ticked, 2);
  // The box paints from x 4 to a lower edge at 50 + 40 - 4 = 86, and the menu opens 2 points below
  // that.
  EXPECT_EQ(s.window.last_menu->origin, (Point{4, 88}));
  s.window.last_menu->choose(0);
  EXPECT_EQ(three->selected_index(), 0);
}

}  // namespace
}  // namespace qs::menubar
