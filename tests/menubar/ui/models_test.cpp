// The view models: actions from raw values, raw texts, and member-wise
// equality with texts compared as Unicode texts.
#include <gtest/gtest.h>

#include "menubar/ui/models.h"

namespace qs::menubar {
namespace {

TEST(UIActionRaw, OnlyZeroToTwentyNameAnAction) {
  // The first, a middle and the last value pin the numbering, so inserting an action in the middle
  // breaks this test.
  EXPECT_EQ(ui_action_from_raw(0), UIAction::Open);
  EXPECT_EQ(ui_action_from_raw(12), UIAction::Pair);
  EXPECT_EQ(ui_action_from_raw(20), UIAction::LaterUpdate);
  // Besides the two neighbours of the range, the large values have zero in their low 32 bits.
  // Narrowing them before the range check would turn them into 0, which is Open.
  for (long long raw : {21LL, -1LL, 1LL << 40, -(1LL << 40)}) EXPECT_FALSE(ui_action_from_raw(raw)) << raw;
  // The dereference needs each value below the count to name an action, so the count and the
  // conversion have to change together.
  for (int raw = 0; raw < kUIActionCount; ++raw) EXPECT_EQ(raw_value(*ui_action_from_raw(raw)), raw);
}

TEST(RawTexts, ToneAndKindRoundTripAndUnknownTextsGiveNothing) {
  // Going from value to text and back catches a text that is missing or shared by two values.
  for (auto t : {Tone::Success, Tone::Warning, Tone::Error, Tone::Muted}) EXPECT_EQ(tone_from_raw(raw_value(t)), t);
  for (auto k : {ButtonKind::Primary, ButtonKind::Secondary, ButtonKind::Destructive})
    EXPECT_EQ(button_kind_from_raw(raw_value(k)), k);
  EXPECT_EQ(raw_value(Tone::Muted), "muted");
  EXPECT_EQ(raw_value(ButtonKind::Destructive), "destructive");
  // Matching is exact: a capital letter, an empty text and a trailing space are each refused, not
  // folded or trimmed.
  EXPECT_FALSE(tone_from_raw("Success"));
  EXPECT_FALSE(tone_from_raw(""));
  EXPECT_FALSE(button_kind_from_raw("primary "));
}

TEST(TextEquality, CanonicallyEquivalentTextsAreEqual) {
  // The first text holds one code point for the accented letter, the second a plain e followed by
  // a combining accent. Their bytes differ, so a byte comparison would call them unequal.
  EXPECT_TRUE(same_text("Caf\u00e9", "Cafe\u0301"));
  EXPECT_FALSE(same_text("Caf\u00e9", "Cafe"));
  // A compatibility form is not canonically equivalent.
  EXPECT_FALSE(same_text("\ufb01", "fi"));
  // Bytes that are no UTF-8 equal only themselves.
  EXPECT_TRUE(same_text("\xff", "\xff"));
  // Decoding both bytes to the same replacement character would make these two equal, so invalid
  // input must be compared by its bytes.
  EXPECT_FALSE(same_text("\xff", "\xfe"));
  // The same rule has to reach the models: comparing the titles as plain strings would make these
  // two cards differ.
  CardModel a;
  a.title = "Caf\u00e9";
  CardModel b;
  b.title = "Cafe\u0301";
  EXPECT_EQ(a, b);
}

// The button is set because one of the changes below writes through it. Details, errors, the code
// row and the update card stay unset, so that setting one to an empty value is a real change.
WindowModel base_window() {
  WindowModel m;
  m.this_computer.role = "this-computer";
  m.this_computer.button = ButtonModel{"Stop host", ButtonKind::Secondary, true, UIAction::StopHost};
  m.account.role = "account";
  m.version = "Version 0.1.65";
  m.hint = "Closing this window keeps Quillstone running in the menu bar.";
  return m;
}

TEST(WindowEquality, EveryFieldTakesPart) {
  const WindowModel base = base_window();
  EXPECT_EQ(base, base_window());
  // One named edit of the base window. A plain function pointer is enough because the lambdas
  // capture nothing.
  struct Change {
    const char* what;
    void (*apply)(WindowModel&);
  };
  // Several edits replace "none" with an empty text, false or an empty card. Equality has to keep
  // these apart, since an absent value and an empty one are different models.
  const Change changes[] = {
      {"button enabled", [](WindowModel& m) { m.this_computer.button->enabled = false; }},
      {"empty detail against none", [](WindowModel& m) { m.account.detail = ""; }},
      {"code row false against none", [](WindowModel& m) { m.account.code_row = false; }},
      {"version", [](WindowModel& m) { m.version = "Version 0.1.66"; }},
      {"hint", [](WindowModel& m) { m.hint += " "; }},
      {"setup row added", [](WindowModel& m) { m.setup.push_back({}); }},
      {"update card empty", [](WindowModel& m) { m.update = CardModel{}; }},
      {"options error empty", [](WindowModel& m) { m.options_error = ""; }},
      {"status tone", [](WindowModel& m) { m.this_computer.status = LineModel{Tone::Error, ""}; }},
  };
  for (const auto& change : changes) {
    // A fresh window for each edit keeps the edits from piling up, so the named field is the only
    // difference.
    WindowModel changed = base_window();
    change.apply(changed);
    EXPECT_NE(base, changed) << change.what;
  }
}

TEST(MenuEntryEquality, CaseAndPayloadDecide) {
  const MenuEntry a = MenuItem{"Stop host", true, UIAction::StopHost};
  const MenuEntry b = MenuItem{"Stop host", false, UIAction::StopHost};
  // Title and action agree here, and the enabled flag alone makes the entries unequal.
  EXPECT_NE(a, b);
  EXPECT_EQ(MenuEntry{MenuSeparator{}}, MenuEntry{MenuSeparator{}});
  // The text is the same on both sides, but a status line and an item are different alternatives
  // and so never equal.
  EXPECT_NE(MenuEntry{MenuStatus{"Not linked"}}, MenuEntry(MenuItem{"Not linked", false, UIAction::Open}));
  EXPECT_EQ(MenuEntry{MenuStatus{"Caf\u00e9"}}, MenuEntry{MenuStatus{"Cafe\u0301"}});
}

}  // namespace
}  // namespace qs::menubar
