/*
 * Lays out the main window's content from a WindowModel. apply throws the old subviews away and
 * rebuilds them from top to bottom: each add_ method takes the top edge of its part and returns
 * the bottom edge, from which the next part starts. The code field alone is kept and moved into
 * the new card, so that typed text survives. Alongside the views, dump_ collects a text line for
 * what is put in. Presses go through sender to on_action.
 */
#include "menubar/ui/main_view.h"

#include <algorithm>

namespace qs::menubar {

namespace {

// Cards run from 20 to 580, the right edge that the footer and the options line up with.
constexpr double kCardX = 20;
constexpr double kCardWidth = 560;
// 560 less 16 of padding on either side, so content inside a card ends at 544.
constexpr double kInner = 528;  // content width inside a card
constexpr double kGap = 12;

std::shared_ptr<TextLabel> label(const std::string& text, const TextStyle& style, PaletteColor color, int lines,
                                 LineBreak mode, TextAlignment alignment = TextAlignment::Natural) {
  return std::make_shared<TextLabel>(text, style, color, lines, mode, alignment);
}

// Adds a label at (x, y) `width` wide with its measured height; returns
// the height.
double place(PaintedView& parent, std::shared_ptr<TextLabel> l, double x, double y, double width) {
  // The height depends on the width, as text may wrap, so it is measured before the frame is set.
  const double h = l->height_for(width);
  l->set_frame({x, y, width, h});
  parent.add_subview(std::move(l));
  return h;
}

// For example "  field[disabled]: ABC123", or "  field: ABC123" when enabled.
std::string flagged(const std::string& head, bool disabled, const std::string& title) {
  return "  " + head + (disabled ? "[disabled]: " : ": ") + title;
}

}  // namespace

// The code field is wired here and not in the constructor, because sender uses weak_from_this,
// which works only once a shared_ptr owns the view.
std::shared_ptr<MainView> MainView::create(Rect frame) {
  std::shared_ptr<MainView> view(new MainView());
  view->set_frame(frame);
  view->code_field_ = std::make_shared<CodeField>();
  view->code_field_->on_submit = view->sender(UIAction::Pair);
  return view;
}

std::function<void()> MainView::sender(UIAction action) {
  // Held weakly: a press after the view is gone does nothing.
  std::weak_ptr<PaintedView> weak = weak_from_this();
  return [weak, action] {
    // The lock also keeps the view alive while the action runs. on_action is looked up at the
    // press, so it may be set or replaced after the buttons are made.
    auto alive = std::static_pointer_cast<MainView>(weak.lock());
    if (alive && alive->on_action) alive->on_action(action);
  };
}

// A title 100 wide gives 128; one of 40 would give 68 and is raised to 88.
double MainView::button_width(const std::string& title) {
  return std::max(text_styles::button().width(title) + 28, 88.0);
}

std::string MainView::button_line(const ButtonModel& b) {
  return "button[" + std::string(raw_value(b.kind)) + (b.enabled ? "" : ",disabled") + "]: " + b.title;
}

std::shared_ptr<PaletteButton> MainView::make_button(const ButtonModel& b) {
  auto button = std::make_shared<PaletteButton>(b.title, b.kind);
  button->set_enabled(b.enabled);
  button->on_press = sender(b.action);
  return button;
}

void MainView::paint(PaintContext& ctx) { fill_rect(ctx.cr, bounds(), palette::background, ctx.appearance); }

// Does nothing while the view is in no window.
void MainView::focus_code() {
  Window* w = window();
  if (!w) return;
  // Becoming first responder puts the caret after the last character.
  w->make_first_responder(&code_field_->field());
}

// Returns false and leaves everything alone if the model equals the last one; otherwise rebuilds
// the whole content and returns true, which tells the caller to fit the window.
bool MainView::apply(const WindowModel& model) {
  if (model_ && *model_ == model) return false;
  model_ = model;
  // Asked before the field leaves the view tree, as the focus has to be given back at the end.
  const bool was_typing = code_field_->field().is_editing();
  // The field sits inside a card, so clearing this view's own subviews would leave it attached to
  // the old card.
  code_field_->remove_from_superview();
  remove_all_subviews();
  dump_.clear();

  double y = 20;
  // An absent update or setup card takes its gap with it, so the next card moves up.
  if (model.update) y = add_card(*model.update, y) + kGap;
  y = add_card(model.this_computer, y) + kGap;
  y = add_card(model.account, y) + kGap;
  if (!model.setup.empty()) y = add_setup(model.setup, y) + kGap;
  y = add_options(model, y);

  // Footer.
  y += kGap;
  auto rule = std::make_shared<SeparatorLine>();
  rule->set_frame({kCardX, y, kCardWidth, 1});
  add_subview(rule);
  dump_.push_back("footer");
  // 1 for the rule and 12 below it.
  const double f = y + 13;
  double x = kCardX;
  for (const ButtonModel& b :
       {ButtonModel{"Connect to a computer\u2026", ButtonKind::Secondary, model.other_actions_enabled,
                    UIAction::Connect},
        ButtonModel{"Open dashboard", ButtonKind::Secondary, model.other_actions_enabled, UIAction::Dashboard}}) {
    const double w = button_width(b.title);
    auto button = make_button(b);
    button->set_frame(control_frame({x, f, w, 32}));
    add_subview(button);
    dump_.push_back("  " + button_line(b));
    x += w + 8;
  }
  // The 2 extra units keep rounding from wrapping or cutting the text. The label ends at 580
  // whatever the length of the version.
  const double v = text_styles::small().width(model.version) + 2;
  place(*this,
        label(model.version, text_styles::small(), palette::mutedText, 1, LineBreak::WordWrap, TextAlignment::Right),
        580 - v, f + 8, v);
  dump_.push_back("  text: " + model.version);
  const double hint_h =
      place(*this, label(model.hint, text_styles::small(), palette::mutedText, 0, LineBreak::WordWrap), kCardX,
            f + 40, kCardWidth);
  dump_.push_back("  hint: " + model.hint);
  // Known only after the hint, which may wrap, has been measured. Launcher::fit_window sizes the
  // window by it.
  content_height_ = f + 40 + hint_h + 20;
  // Keeps the origin and sets the width to kWidth, whatever the frame was.
  PaintedView::set_frame({frame().x, frame().y, kWidth, content_height_});
  set_needs_display();

  // True only when the new model shows the code row and it is enabled; an absent or disabled row
  // does not get the focus back.
  if (was_typing && model.account.code_row == true) focus_code();
  return true;
}

// Stacks the optional parts and sets the card's own frame last, when its height is known. Each
// part adds its gap above itself, so a missing one leaves no hole.
double MainView::add_card(const CardModel& card, double top) {
  auto view = std::make_shared<CardView>();
  CardView& c = *view;
  add_subview(view);
  dump_.push_back("card " + card.role);
  const double b = card.button ? button_width(card.button->title) : 0;
  // Text stays clear of the button by 16: with a button 100 wide it gets 412. This holds for all
  // rows of the card, not just those beside the button.
  const double t = card.button ? kInner - b - 16 : kInner;

  double y = 16 + place(c, label(card.title, text_styles::cardTitle(), palette::text, 1, LineBreak::TruncateMiddle),
                        16, 16, t);
  dump_.push_back("  title: " + card.title);
  if (card.status) {
    y += 6;
    auto line = std::make_shared<StatusLine>(card.status->tone, card.status->text);
    line->set_frame({16, y, t, StatusLine::kHeight});
    c.add_subview(line);
    dump_.push_back("  status[" + std::string(raw_value(card.status->tone)) + "]: " + card.status->text);
    y += StatusLine::kHeight;
  }
  if (card.reach) {
    y += 4;
    auto line = std::make_shared<ReachLine>(card.reach->tone, card.reach->text);
    line->set_frame({16, y, t, 0});
    // The line is given a height of 0 and its frame read back, so the height must be read after
    // set_frame.
    const double h = line->frame().h;
    c.add_subview(line);
    dump_.push_back("  reach[" + std::string(raw_value(card.reach->tone)) + "]: " + card.reach->text);
    y += h;
  }
  if (card.detail) {
    y += 4;
    y += place(c, label(*card.detail, text_styles::body(), palette::mutedText, 0, LineBreak::WordWrap), 16, y, t);
    dump_.push_back("  text: " + *card.detail);
  }
  if (card.error) {
    y += 8;
    y += place(c, label(*card.error, text_styles::body(), palette::error, 3, LineBreak::TruncateTail), 16, y, t);
    dump_.push_back("  error: " + *card.error);
  }
  if (card.code_row) {
    // The presence of code_row shows the field and its value says whether it is enabled.
    const bool enabled = *card.code_row;
    y += 12;
    code_field_->set_enabled(enabled);
    code_field_->set_frame(control_frame({16, y, 140, 32}));
    c.add_subview(code_field_);
    dump_.push_back(flagged("field", !enabled, "ABC123"));
    // Sends the same action as submitting the field does. The button starts at 164: 16, the
    // field's 140 and a gap of 8.
    const ButtonModel link{"Link", ButtonKind::Primary, enabled, UIAction::Pair};
    auto button = make_button(link);
    button->set_frame(control_frame({164, y, button_width(link.title), 32}));
    c.add_subview(button);
    dump_.push_back("  " + button_line(link));
    y += 32;
  }
  if (card.link) {
    y += 8;
    auto link = std::make_shared<LinkButton>(card.link->title);
    link->set_enabled(card.link->enabled);
    link->on_press = sender(card.link->action);
    // A long title is held to the text column, so it cannot run under the card's button.
    const double w = std::min(text_styles::body().width(card.link->title) + 2, t);
    link->set_frame(control_frame({16, y, w, 18}));
    c.add_subview(link);
    dump_.push_back(flagged("link", !card.link->enabled, card.link->title));
    y += 18;
  }
  const double content_bottom = y + 16;
  double height = content_bottom;
  if (card.button) {
    auto button = make_button(*card.button);
    button->set_frame(control_frame({544 - b, 16, b, 32}));
    c.add_subview(button);
    dump_.push_back("  " + button_line(*card.button));
    // 64 leaves 16 above and below the 32 of the button when the text is shorter than that.
    height = std::max(64.0, content_bottom);
  }
  c.set_frame({kCardX, top, kCardWidth, height});
  return top + height;
}

double MainView::add_setup(const std::vector<SetupRowModel>& rows, double top) {
  auto view = std::make_shared<CardView>();
  CardView& c = *view;
  add_subview(view);
  dump_.push_back("card setup");
  const double h = place(c, label("Setup", text_styles::cardTitle(), palette::text, 1, LineBreak::WordWrap), 16, 16,
                         kInner);
  // 16 above the title and 8 below it: a title 20 high puts the first row at 44.
  double line = h + 24;
  for (const SetupRowModel& row : rows) {
    // Rows are 37 apart, and the card keeps the top of each one.
    c.row_lines.push_back(line);
    auto name = label(row.label, text_styles::body(), palette::text, 1, LineBreak::TruncateTail);
    name->tooltip = row.tooltip;
    place(c, name, 16, line + 10, 172);
    const double b = row.button ? button_width(row.button->title) : 0;
    // The status runs from 196 towards 544 and stops 8 short of the button: with a button 88 wide
    // it ends at 448 and the button starts at 456.
    place(c,
          label(row.status, text_styles::body(), row.ready ? palette::success : palette::warning, 1,
                LineBreak::TruncateTail),
          196, line + 10, 348 - b - 8);
    std::string dumped =
        "  row: " + row.label + " | " + row.status + (row.ready ? "[success]" : "[warning]");
    if (row.button) {
      auto button = make_button(*row.button);
      button->set_frame(control_frame({544 - b, line + 3, b, 32}));
      c.add_subview(button);
      dumped += " | " + row.button->title + (row.button->enabled ? "" : "[disabled]");
    }
    dump_.push_back(dumped);
    line += 37;
  }
  const double y = line;  // the last row line + 37
  c.set_frame({kCardX, top, kCardWidth, y + 16});
  return top + y + 16;
}

// The two buttons are placed from the right edge inwards and the checkbox takes what it needs of
// the rest.
double MainView::add_options(const WindowModel& model, double top) {
  dump_.push_back("options");
  const double d = button_width("Diagnostics\u2026");
  const double a = button_width("Advanced\u2026");
  const std::string title = "Start Quillstone when I sign in";
  auto box = std::make_shared<CheckboxView>(title, model.login);
  box->set_enabled(model.login_enabled);
  box->on_press = sender(UIAction::ToggleLogin);
  const double t = text_styles::body().width(title);
  // The 24 is 8 between the buttons and 16 before them, so a long title is cut short of Advanced.
  box->set_frame(control_frame({kCardX, top, std::min(kCardWidth - d - a - 24, t + 26), 32}));
  add_subview(box);
  dump_.push_back(std::string("  checkbox[") + (model.login ? "on" : "off") + (model.login_enabled ? "" : ",disabled") +
                  "]: " + title);
  const ButtonModel advanced{"Advanced\u2026", ButtonKind::Secondary, model.advanced_enabled, UIAction::Advanced};
  const ButtonModel diagnostics{"Diagnostics\u2026", ButtonKind::Secondary, model.other_actions_enabled,
                                UIAction::Diagnostics};
  auto adv = make_button(advanced);
  adv->set_frame(control_frame({580 - d - 8 - a, top, a, 32}));
  add_subview(adv);
  dump_.push_back("  " + button_line(advanced));
  auto diag = make_button(diagnostics);
  diag->set_frame(control_frame({580 - d, top, d, 32}));
  add_subview(diag);
  dump_.push_back("  " + button_line(diagnostics));
  double y = top + 32;
  // Appears under the row and pushes the footer down, as the returned y includes it.
  if (model.options_error) {
    y += 8;
    y += place(*this, label(*model.options_error, text_styles::body(), palette::error, 3, LineBreak::TruncateTail),
               kCardX, y, kCardWidth);
    dump_.push_back("  error: " + *model.options_error);
  }
  return y;
}

}  // namespace qs::menubar
