#include "menubar/ui/controls.h"

#include <algorithm>
#include <memory>

namespace qs::menubar {

// ---- ControlView ----

void ControlView::set_enabled(bool enabled) {
  enabled_ = enabled;
  set_needs_display();
}

PaintedView* ControlView::hit_test(Point p) {
  if (!superview()) return nullptr;
  const Rect v = visual();
  const Rect in_super{frame().x + v.x, frame().y + v.y, v.w, v.h};
  return in_super.contains(p) ? this : nullptr;
}

void ControlView::mouse_down(Point) {
  if (!enabled_) return;
  tracking_ = true;
  pressed_ = true;
  inside_ = true;
  set_needs_display();
}

void ControlView::mouse_dragged(Point in_window) {
  if (!tracking_) return;
  inside_ = inside(in_window);
  pressed_ = inside_;
  set_needs_display();
}

void ControlView::mouse_up(Point in_window) {
  if (!tracking_) return;
  tracking_ = false;
  inside_ = inside(in_window);
  pressed_ = false;
  set_needs_display();
  if (inside_ && enabled_ && on_press) on_press();
}

void ControlView::pointer_moved(std::optional<Point> in_window) {
  const bool now = in_window && window() && window()->visible && inside(*in_window);
  if (now == hovered_) return;
  hovered_ = now;
  set_needs_display();
}

bool ControlView::accepts_first_responder() const {
  const Window* w = window();
  return enabled_ && w && w->full_keyboard_access;
}

bool ControlView::key_down(const KeyEvent& event) {
  if (!enabled_) return false;
  if (event.characters == " " || event.key_code == keys::kReturn || event.key_code == keys::kKeypadEnter) {
    if (on_press) on_press();
    return true;
  }
  return false;
}

bool ControlView::accessibility_press() {
  if (!enabled_) return false;
  if (on_press) on_press();
  return true;
}

void ControlView::draw_focus_ring(PaintContext& ctx, Rect rect, double radius) {
  const Window* w = window();
  if (!w || !w->key || w->first_responder() != this) return;
  rounded_rect(ctx.cr, rect.inset(-3), radius + 3);
  palette::primary.set_source(ctx.cr, ctx.appearance);
  cairo_set_line_width(ctx.cr, 2);
  cairo_stroke(ctx.cr);
}

AccessibilityNode ControlView::node(std::string role, std::string label, std::optional<std::string> value) const {
  const Window* w = window();
  return AccessibilityNode{std::move(role), std::move(label), std::move(value), enabled_,
                           w ? rect_to_window(visual()) : Rect{}};
}

// ---- PaletteButton ----

PaletteButton::PaletteButton(std::string title, ButtonKind kind) : title_(std::move(title)), kind_(kind) {}

PaletteButton::Look PaletteButton::look() const {
  using namespace palette;
  if (!is_enabled()) {
    if (kind_ == ButtonKind::Secondary) return {disabledFill, disabledText, separator};
    return {disabledFill, disabledText, std::nullopt};
  }
  switch (kind_) {
    case ButtonKind::Primary:
      if (pressed()) return {primaryPressed, primaryText, std::nullopt};
      if (hovered()) return {primaryHover, primaryText, std::nullopt};
      return {primary, primaryText, std::nullopt};
    case ButtonKind::Secondary:
      if (pressed()) return {secondaryPressed, text, controlBorder};
      if (hovered()) return {secondaryHover, text, controlBorder};
      return {secondaryFill, text, controlBorder};
    case ButtonKind::Destructive:
      break;
  }
  return {error, destructiveText, std::nullopt};
}

void PaletteButton::paint(PaintContext& ctx) {
  const Rect v = visual();
  const Look l = look();
  rounded_rect(ctx.cr, v, 8);
  l.fill.set_source(ctx.cr, ctx.appearance);
  cairo_fill(ctx.cr);
  if (l.border) {
    rounded_rect(ctx.cr, v.inset(0.5), 7.5);
    l.border->set_source(ctx.cr, ctx.appearance);
    cairo_set_line_width(ctx.cr, 1);
    cairo_stroke(ctx.cr);
  }
  box_.set_text(title_, text_styles::button().attributes(l.title, TextAlignment::Center, false));
  box_.height(v.w - 8, 18);
  box_.draw(ctx.cr, ctx.appearance, v.x + 4, v.y + 7);
  draw_focus_ring(ctx, v, 8);
}

std::optional<AccessibilityNode> PaletteButton::accessibility() const { return node("button", title_); }

// ---- LinkButton ----

LinkButton::LinkButton(std::string title) : title_(std::move(title)) {}

void LinkButton::paint(PaintContext& ctx) {
  const Rect v = visual();
  const PaletteColor color = is_enabled() ? palette::primary : palette::disabledText;
  box_.set_text(title_, text_styles::body().attributes(color, TextAlignment::Natural, underlined()));
  box_.height(v.w, 18);
  box_.draw(ctx.cr, ctx.appearance, v.x, v.y);
  draw_focus_ring(ctx, v, 4);
}

Cursor LinkButton::cursor_at(Point in_window) const {
  return is_enabled() && inside(in_window) ? Cursor::PointingHand : Cursor::Arrow;
}

std::optional<AccessibilityNode> LinkButton::accessibility() const { return node("link", title_); }

// ---- CheckboxView ----

CheckboxView::CheckboxView(std::string title, bool on) : title_(std::move(title)), on_(on) {}

void CheckboxView::paint(PaintContext& ctx) {
  const Rect v = visual();
  const Rect b{v.x, v.mid_y() - 8, 16, 16};
  cairo_t* cr = ctx.cr;
  const bool enabled = is_enabled();
  if (on_) {
    rounded_rect(cr, b, 4);
    (enabled ? palette::primary : palette::disabledFill).set_source(cr, ctx.appearance);
    cairo_fill(cr);
    cairo_move_to(cr, b.x + 4, b.y + 8.5);
    cairo_line_to(cr, b.x + 7, b.y + 11.5);
    cairo_line_to(cr, b.x + 12, b.y + 5);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    (enabled ? palette::primaryText : palette::disabledText).set_source(cr, ctx.appearance);
    cairo_stroke(cr);
  } else {
    rounded_rect(cr, b.inset(0.5), 3.5);
    (enabled ? palette::card : palette::disabledFill).set_source(cr, ctx.appearance);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1);
    (enabled ? palette::controlBorder : palette::separator).set_source(cr, ctx.appearance);
    cairo_stroke(cr);
  }
  box_.set_text(title_, text_styles::body().attributes(enabled ? palette::text : palette::disabledText,
                                                        TextAlignment::Natural, false));
  box_.height(std::max(0.0, v.w - 24), 18);
  box_.draw(cr, ctx.appearance, v.x + 24, v.mid_y() - 9);
  draw_focus_ring(ctx, b, 4);
}

std::optional<AccessibilityNode> CheckboxView::accessibility() const {
  return node("checkbox", title_, on_ ? "1" : "0");
}

// ---- ChoiceBox ----

ChoiceBox::ChoiceBox(std::string name, std::vector<std::string> items) : name_(std::move(name)), items_(std::move(items)) {
  on_press = [this] { open_menu(); };
}

void ChoiceBox::choose(int index) {
  const int count = static_cast<int>(items_.size());
  selected_ = count == 0 ? 0 : std::clamp(index, 0, count - 1);
  set_needs_display();
}

void ChoiceBox::open_menu() {
  Window* w = window();
  if (!w) return;
  const Rect v = visual();
  Window::PopupMenu menu;
  menu.items = items_;
  menu.ticked = selected_;
  menu.origin = to_window({v.x, v.bottom() + 2});
  menu.min_width = v.w;
  // The box may be gone when the user chooses: the menu holds it weakly.
  std::weak_ptr<PaintedView> weak = weak_from_this();
  menu.choose = [weak, self = this](int tag) {
    if (auto alive = weak.lock()) self->choose(tag);
  };
  w->last_menu = menu;
  if (w->show_menu) w->show_menu(std::move(menu));
}

bool ChoiceBox::key_down(const KeyEvent& event) {
  if (event.key_code == keys::kDown || event.key_code == keys::kUp) {
    choose(selected_ + (event.key_code == keys::kDown ? 1 : -1));
    return true;
  }
  return ControlView::key_down(event);
}

void ChoiceBox::paint(PaintContext& ctx) {
  const Rect v = visual();
  rounded_rect(ctx.cr, v.inset(0.5), 7.5);
  (hovered() ? palette::secondaryHover : palette::secondaryFill).set_source(ctx.cr, ctx.appearance);
  cairo_fill_preserve(ctx.cr);
  palette::controlBorder.set_source(ctx.cr, ctx.appearance);
  cairo_set_line_width(ctx.cr, 1);
  cairo_stroke(ctx.cr);
  const std::string title = items_.empty() ? std::string() : items_[static_cast<std::size_t>(selected_)];
  box_.set_text(title, text_styles::body().attributes(palette::text, TextAlignment::Natural, false));
  box_.height(std::max(0.0, v.w - 52), 18);
  box_.draw(ctx.cr, ctx.appearance, v.x + 12, v.y + 7);
  draw_chevron(ctx, {v.right() - 32, v.y, 24, v.h}, false);
  draw_focus_ring(ctx, v, 8);
}

std::optional<AccessibilityNode> ChoiceBox::accessibility() const {
  if (items_.empty()) return node("popUpButton", name_);
  return node("popUpButton", name_, items_[static_cast<std::size_t>(selected_)]);
}

void draw_chevron(PaintContext& ctx, Rect rect, bool up) {
  const double d = up ? -2 : 2;
  const double mx = rect.mid_x(), my = rect.mid_y();
  cairo_move_to(ctx.cr, mx - 3.5, my - d);
  cairo_line_to(ctx.cr, mx, my + d);
  cairo_line_to(ctx.cr, mx + 3.5, my - d);
  cairo_set_line_width(ctx.cr, 1.5);
  cairo_set_line_cap(ctx.cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(ctx.cr, CAIRO_LINE_JOIN_ROUND);
  palette::mutedText.set_source(ctx.cr, ctx.appearance);
  cairo_stroke(ctx.cr);
}

}  // namespace qs::menubar
