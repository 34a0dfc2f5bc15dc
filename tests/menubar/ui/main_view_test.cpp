// The main window view: layout from the model, rebuilds only on change, the
// code field's text and focus across rebuilds, presses as actions, dumps.
#include <gtest/gtest.h>

#include "menubar/ui/fixtures.h"
#include "menubar/ui/main_view.h"
#include "menubar/ui/presenter.h"

namespace qs::menubar {
namespace {

// Looks a state up by name and returns a copy of its snapshot, so a test can change it freely. An
// unknown name records a failure and yields an empty snapshot.
Snapshot fixture(const std::string& name) {
  auto states = fixtures::states();
  EXPECT_TRUE(states);
  for (auto& s : *states)
    if (s.name == name) return s.snapshot;
  ADD_FAILURE() << name;
  return {};
}

// Members are built in declaration order, so the view exists before the constructor body hands it
// to the window. The view starts with height 0, and `apply` gives it its real height.
struct Shown {
  std::shared_ptr<MainView> view = MainView::create({0, 0, MainView::kWidth, 0});
  Window window{{0, 0, MainView::kWidth, 800}};
  Shown() { window.set_content(view); }
};

// The card whose dump line is "card <role>": the n-th card view.
CardView* card_at(MainView& view, std::size_t n) {
  // The counter moves only when the cast succeeds, since `&&` stops before `seen++` otherwise;
  // subviews that are not cards never shift the index. For n = 1 the first card compares 0 with 1
  // and the second compares 1 with 1.
  std::size_t seen = 0;
  for (const auto& sub : view.subviews())
    if (auto* card = dynamic_cast<CardView*>(sub.get()); card && seen++ == n) return card;
  return nullptr;
}

TEST(MainViewApply, TheSameModelTwiceChangesNothing) {
  Shown s;
  const WindowModel model = presenter::window(fixture("code-entry"));
  EXPECT_TRUE(s.view->apply(model));
  // Focus is set before the second `apply`, so a needless rebuild could show up as a lost first
  // responder.
  s.view->focus_code();
  const auto dump = s.view->dump();
  const double height = s.view->content_height();
  // The address of the first subview tells a kept view from a new one with the same contents,
  // which the dump alone cannot do.
  const PaintedView* first = s.view->subviews().front().get();
  EXPECT_FALSE(s.view->apply(model));
  EXPECT_EQ(s.view->dump(), dump);
  EXPECT_EQ(s.view->content_height(), height);
  EXPECT_EQ(s.view->subviews().front().get(), first);
  EXPECT_EQ(s.window.first_responder(), &s.view->code_field().field());
  EXPECT_EQ(s.view->frame().w, 600);
  EXPECT_EQ(s.view->frame().h, height);
}

TEST(MainViewApply, TextWidthAndCardHeight) {
  Shown s;
  WindowModel model = presenter::window(fixture("not-linked"));
  // Starting from an empty card leaves just a title and a button, so no detail, status or error
  // line adds to the expected heights.
  model.this_computer = CardModel{};
  model.this_computer.role = "this-computer";
  model.this_computer.title = "Studio";
  model.this_computer.button = ButtonModel{"Update", ButtonKind::Primary, true, UIAction::Update};
  s.view->apply(model);
  CardView* card = card_at(*s.view, 0);
  ASSERT_TRUE(card);
  // The card's title label is its first subview.
  const double b = std::max(text_styles::button().width("Update") + 28, 88.0);
  // The card is 600 - 2 * 20 = 560 wide and its inner width is 560 - 2 * 16 = 528. The title gets
  // what is left after the button's width and a gap of 16. The button is as wide as its text plus
  // 28, but at least 88.
  EXPECT_EQ(card->subviews().front()->frame().w, 528 - b - 16);
  EXPECT_EQ(card->frame().h, 64);  // 16 + 20 + 16 is less than the button's 64
  EXPECT_EQ(card->frame(), (Rect{20, 20, 560, 64}));
  CardView* account = card_at(*s.view, 1);
  EXPECT_EQ(account->subviews().front()->frame().w, 528 - MainView::button_width("Sign in to link\u2026") - 16);
  // With no button the title takes the whole 528, and the height falls to the text's own 16 + 20 +
  // 16 = 52.
  model.this_computer.button.reset();
  s.view->apply(model);
  EXPECT_EQ(card_at(*s.view, 0)->subviews().front()->frame().w, 528);
  EXPECT_EQ(card_at(*s.view, 0)->frame().h, 52);
}

TEST(MainViewApply, TypedCodeAndFocusSurviveAnEnabledRebuildOnly) {
  Shown s;
  Snapshot snap = fixture("code-entry");
  s.view->apply(presenter::window(snap));
  s.view->focus_code();
  s.view->code_field().field().insert_text("ab12");
  // A new error text changes the model, which forces a rebuild while the code field stays enabled.
  snap.account_error = "That code is not valid.";
  EXPECT_TRUE(s.view->apply(presenter::window(snap)));
  // The field turns typed letters into capitals, and the rebuild must carry over that converted
  // text.
  EXPECT_EQ(s.view->code_field().field().text(), "AB12");
  EXPECT_EQ(s.window.first_responder(), &s.view->code_field().field());
  // The dump shows ABC123 while the field holds AB12, so typed text has to be checked on the field
  // itself. Iterators from separate `dump()` calls are combined here, which requires each call to
  // return the same container by reference.
  EXPECT_NE(std::find(s.view->dump().begin(), s.view->dump().end(), "  field: ABC123"), s.view->dump().end());
  // Checking a code disables the field: the rebuild then drops the focus but still keeps the text.
  snap.account = AccountActivity::CheckingCode;
  EXPECT_TRUE(s.view->apply(presenter::window(snap)));
  EXPECT_EQ(s.window.first_responder(), nullptr);
  EXPECT_EQ(s.view->code_field().field().text(), "AB12");
  EXPECT_FALSE(s.view->code_field().is_enabled());
  EXPECT_NE(std::find(s.view->dump().begin(), s.view->dump().end(), "  field[disabled]: ABC123"),
            s.view->dump().end());
}

TEST(MainViewApply, PressesBecomeActions) {
  Shown s;
  s.view->apply(presenter::window(fixture("linked-online")));
  std::vector<UIAction> sent;
  s.view->on_action = [&](UIAction a) { sent.push_back(a); };
  // "Stop host" shows at (544 - b, 16) in the first card at (20, 20).
  const double b = MainView::button_width("Stop host");
  // The button ends 16 before the card's right edge, at 560 - 16 = 544, so it begins at 544 - b.
  // Adding the card's origin of 20 and 10 more lands inside the button. Down and up use the same
  // point to make one complete press.
  s.window.mouse_down({20 + 544 - b + 10, 20 + 16 + 10});
  s.window.mouse_up({20 + 544 - b + 10, 20 + 16 + 10});
  EXPECT_EQ(sent, std::vector<UIAction>{UIAction::StopHost});
  // Every control's accessibility press sends its action.
  for (const auto& [view, node] : s.window.accessibility_elements())
    if (node.role == "checkbox") view->accessibility_press();
  EXPECT_EQ(sent.back(), UIAction::ToggleLogin);
  // Without a receiver, or once the view is gone, nothing is sent.
  s.view->on_action = nullptr;
  s.view->code_field().on_submit();
  // The copied callback outlives the view. Both the window and the test let go of the view before
  // the call, so the callback has to cope with its target being gone.
  auto submit = s.view->code_field().on_submit;
  s.window.set_content(nullptr);
  s.view.reset();
  submit();
  // Two actions in total, the stop and the checkbox, which also shows that neither submit added
  // one.
  EXPECT_EQ(sent.size(), 2u);
}

TEST(MainViewDump, SetupAndUpdateCardsInOrder) {
  Shown s;
  WindowModel model = presenter::window(fixture("update-available"));
  s.view->apply(model);
  EXPECT_EQ(s.view->dump()[0], "card update");
  const auto next = std::find(s.view->dump().begin(), s.view->dump().end(), "card this-computer");
  ASSERT_NE(next, s.view->dump().end());
  // `rfind` with position 0 is a prefix test. All lines between the two headings must be indented,
  // so no other card can sit between them.
  EXPECT_TRUE(std::all_of(s.view->dump().begin() + 1, next, [](const std::string& l) { return l.rfind("  ", 0) == 0; }));
  model.setup.clear();
  s.view->apply(model);
  EXPECT_EQ(std::find(s.view->dump().begin(), s.view->dump().end(), "card setup"), s.view->dump().end());
}

}  // namespace
}  // namespace qs::menubar
