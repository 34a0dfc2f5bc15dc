/*
 * Implements a one-line text field and two framed boxes built around it, one for a pairing code
 * and one for a number. Typing, pasting and deleting change the field's text and caret and then
 * fire on_text_change, whereas set_text changes them silently. The boxes rely on that: the code
 * box rewrites the text from inside the callback without calling itself again, and the number box
 * puts its formatted value back. The caret is a byte offset that editing keeps on UTF-8 character
 * starts, and a selection covers the whole text or nothing. The number box takes in typed text
 * when editing ends or a step is made.
 */
#include "menubar/ui/fields.h"

#include <fmt/format.h>
#include <glib.h>

#include <charconv>
#include <cmath>

#include "menubar/ui/controls.h"

namespace qs::menubar {

namespace {

// Byte offset of the character before `at`. In "aé", where é takes two bytes, 3 gives 1; at the
// start it stays 0.
std::size_t previous_boundary(const std::string& text, std::size_t at) {
  if (at == 0) return 0;
  const char* p = g_utf8_find_prev_char(text.data(), text.data() + at);
  return p ? static_cast<std::size_t>(p - text.data()) : 0;
}

// GLib returns null when the next character would start at the end of the text, so that case maps
// to the text's size: in "aé", 1 gives 3.
std::size_t next_boundary(const std::string& text, std::size_t at) {
  if (at >= text.size()) return text.size();
  const char* p = g_utf8_find_next_char(text.data() + at, text.data() + text.size());
  return p ? static_cast<std::size_t>(p - text.data()) : text.size();
}

// The negative inset puts the ring outside v, so it is painted beyond the box's visible edge.
void focus_ring(PaintContext& ctx, Rect v) {
  rounded_rect(ctx.cr, v.inset(-3), 11);
  palette::primary.set_source(ctx.cr, ctx.appearance);
  cairo_set_line_width(ctx.cr, 2);
  cairo_stroke(ctx.cr);
}

}  // namespace

// ---- TextField ----

TextField::TextField(const TextStyle& style, TextAlignment alignment) : style_(style), alignment_(alignment) {}

// Does not call on_text_change, so owners can call it from that callback. It drops the selection,
// moves the caret to the end, and works on a disabled field too.
void TextField::set_text(std::string text) {
  all_selected_ = false;
  text_ = std::move(text);
  caret_ = text_.size();
  set_needs_display();
}

void TextField::insert_text(std::string_view text) {
  if (!enabled_) return;
  // Must come before the insertion: removing a selection empties the text and resets the caret to
  // 0.
  remove_selection();
  text_.insert(caret_, text);
  caret_ += text.size();
  set_needs_display();
  // Called last, once text and caret agree, because the callback may replace both through
  // set_text.
  if (on_text_change) on_text_change();
}

// A selection goes as a whole; otherwise the one character before the caret goes, however many
// bytes it has. With the caret at the start, nothing changes and no callback runs.
void TextField::delete_backward() {
  if (!enabled_) return;
  if (remove_selection()) {
    set_needs_display();
    if (on_text_change) on_text_change();
    return;
  }
  if (caret_ == 0) return;
  const std::size_t from = previous_boundary(text_, caret_);
  text_.erase(from, caret_ - from);
  caret_ = from;
  set_needs_display();
  if (on_text_change) on_text_change();
}

// Only the upper bound is enforced, so callers pass the offset of a character's first byte.
void TextField::set_caret(std::size_t byte_offset) {
  all_selected_ = false;
  caret_ = std::min(byte_offset, text_.size());
}

// Returns whether there was a selection to remove. Redrawing and on_text_change are left to the
// caller, so a replacement by typing is reported once rather than twice.
bool TextField::remove_selection() {
  if (!all_selected_) return false;
  all_selected_ = false;
  text_.clear();
  caret_ = 0;
  return true;
}

// Returns true when the command was handled. Copy and cut need a selection, and paste needs text
// on the clipboard; without them the result is false.
bool TextField::edit_command(EditCommand command, EditClipboard& clipboard) {
  if (!enabled_) return false;
  switch (command) {
    case EditCommand::SelectAll:
      // An empty text is never marked selected, so a set all_selected_ means there is text to copy
      // or remove.
      all_selected_ = !text_.empty();
      caret_ = text_.size();
      set_needs_display();
      return true;
    case EditCommand::Copy:
    case EditCommand::Cut:
      if (!all_selected_) return false;
      if (clipboard.write_text) clipboard.write_text(text_);
      // The selection is still set here, so this removes the whole text and reports the change.
      if (command == EditCommand::Cut) delete_backward();
      return true;
    case EditCommand::Paste: {
      std::optional<std::string> text = clipboard.read_text ? clipboard.read_text() : std::nullopt;
      if (!text) return false;
      insert_text(*text);
      return true;
    }
  }
  return false;
}

void TextField::set_enabled(bool enabled) {
  enabled_ = enabled;
  // A disabled field must not keep the keyboard. The window is used without a null test, on the
  // premise that a first responder has one.
  if (!enabled && is_first_responder()) window()->make_first_responder(nullptr);
  set_needs_display();
}

void TextField::became_first_responder() {
  all_selected_ = false;
  caret_ = text_.size();
  set_needs_display();
  if (on_focus_change) on_focus_change();
}

void TextField::resigned_first_responder() {
  all_selected_ = false;
  set_needs_display();
  // Runs before the focus callback, so the number box has committed its text by the time it asks
  // for a redraw.
  if (on_end_editing) on_end_editing();
  if (on_focus_change) on_focus_change();
}

// Returns true when the key was used. Return counts as used even without an on_action; up and down
// do so only if on_command accepts them.
bool TextField::key_down(const KeyEvent& event) {
  if (!enabled_) return false;
  switch (event.key_code) {
    case keys::kReturn:
    case keys::kKeypadEnter:
      if (on_action) on_action();
      return true;
    case keys::kDelete:
      delete_backward();
      return true;
    case keys::kLeft:
      // After Select all the caret is at the end, so this key drops the selection and steps back
      // one character from there.
      all_selected_ = false;
      caret_ = previous_boundary(text_, caret_);
      set_needs_display();
      return true;
    case keys::kRight:
      all_selected_ = false;
      caret_ = next_boundary(text_, caret_);
      set_needs_display();
      return true;
    case keys::kUp:
    case keys::kDown:
      return on_command && on_command(event.key_code);
    case keys::kEscape:
      return false;
    // Other keys go on to the typed-text test below. Its unsigned cast matters for text such as
    // "é", whose first byte 0xC3 would be negative as a signed char and pass for a control
    // character.
    default:
      break;
  }
  // Printable characters are typed; control characters are not.
  if (event.characters.empty() || static_cast<unsigned char>(event.characters[0]) < 0x20 ||
      event.characters[0] == 0x7F)
    return false;
  insert_text(event.characters);
  return true;
}

// The click position is not used; a click only asks for the keyboard.
void TextField::mouse_down(Point) {
  if (Window* w = window(); w && enabled_) w->make_first_responder(this);
}

void TextField::paint(PaintContext& ctx) {
  const bool show_placeholder = text_.empty() && placeholder;
  box_.set_text(show_placeholder ? *placeholder : text_,
                style_.attributes(show_placeholder ? palette::mutedText : text_color, alignment_, false));
  // Called for its side effect: it gives the box the width that centring and truncation need. The
  // returned height is ignored because the field has one line.
  box_.height(bounds().w, style_.line_height);
  const double y = (bounds().h - style_.line_height) / 2;
  const Window* w = window();
  if (all_selected_ && is_editing()) {
    // The selection behind the whole text.
    const double width = std::min(style_.width(text_), bounds().w);
    const double x = alignment_ == TextAlignment::Center ? (bounds().w - width) / 2 : 0;
    palette::highlight.set_source(ctx.cr, ctx.appearance);
    cairo_rectangle(ctx.cr, x, y, width, style_.line_height);
    cairo_fill(ctx.cr);
  }
  box_.draw(ctx.cr, ctx.appearance, 0, y);
  if (is_editing() && w && w->key) {
    // The caret after the text before it.
    double x = style_.width(std::string_view(text_).substr(0, caret_));
    // Centred text starts half the free space in. In 100 points, a 40-point text starts at 30, so
    // a caret after a 10-point prefix lands at 40; with no text it stands at 50.
    if (alignment_ == TextAlignment::Center) x += (bounds().w - style_.width(text_)) / 2;
    text_color.set_source(ctx.cr, ctx.appearance);
    // Held inside the right edge, so the caret stays visible when the text is wider than the
    // field.
    cairo_rectangle(ctx.cr, std::min(x, bounds().w - 1), y + 2, 1, style_.line_height - 4);
    cairo_fill(ctx.cr);
  }
}

std::optional<AccessibilityNode> TextField::accessibility() const {
  const Window* w = window();
  // Reports the real text, so a field showing its placeholder has an empty value. Without a window
  // the rectangle is empty.
  return AccessibilityNode{"textField", accessibility_label, text_, enabled_, w ? rect_to_window(bounds()) : Rect{}};
}

// ---- CodeField ----

std::string filter_pairing_code(std::string_view typed) {
  // Upper-casing comes first so that lower-case letters pass the test below: "ab-c 12345" becomes
  // "ABC123". The result is a new string, freed at the end.
  gchar* upper = g_utf8_strup(typed.data(), static_cast<gssize>(typed.size()));
  std::string out;
  for (const char* p = upper; p && *p && out.size() < 6; ++p) {
    const char c = *p;
    // Works byte by byte: the bytes of a non-ASCII character all fall outside both ranges, so such
    // characters drop out whole.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  g_free(upper);
  return out;
}

CodeField::CodeField() {
  field_ = std::make_shared<TextField>(text_styles::code(), TextAlignment::Center);
  field_->placeholder = "ABC123";
  field_->accessibility_label = "Pairing code";
  TextField* f = field_.get();
  // Captures the raw pointer, since a shared one stored in the field's own callback would keep the
  // field alive for ever.
  f->on_text_change = [f] {
    std::string filtered = filter_pairing_code(f->text());
    // Replaced only when different, because set_text sends the caret to the end. Typing "B" inside
    // "AC" thus leaves the caret where it was.
    if (filtered != f->text()) f->set_text(std::move(filtered));
  };
  f->on_action = [this] {
    if (on_submit) on_submit();
  };
  f->on_focus_change = [this] { set_needs_display(); };
  add_subview(field_);
}

void CodeField::set_enabled(bool enabled) {
  enabled_ = enabled;
  field_->set_enabled(enabled);
  field_->text_color = enabled ? palette::text : palette::disabledText;
  set_needs_display();
}

void CodeField::set_frame(Rect frame) {
  PaintedView::set_frame(frame);
  const Rect v = visual();
  // 22 is the line height of the code style, so the text fills the inner field exactly; in a box
  // 36 high it starts 7 down.
  field_->set_frame({v.x + 8, v.y + (v.h - 22) / 2, v.w - 16, 22});
}

// The box is larger than its inner field, so clicks on the margin are passed on as focus too.
void CodeField::mouse_down(Point) {
  if (Window* w = window(); w && enabled_) w->make_first_responder(field_.get());
}

Cursor CodeField::cursor_at(Point in_window) const {
  return enabled_ && visual().contains(from_window(in_window)) ? Cursor::IBeam : Cursor::Arrow;
}

void CodeField::paint(PaintContext& ctx) {
  const Rect v = visual();
  // The half-point inset keeps the 1-point border, which is centred on the path, inside v.
  rounded_rect(ctx.cr, v.inset(0.5), 7.5);
  (enabled_ ? palette::field : palette::disabledFill).set_source(ctx.cr, ctx.appearance);
  cairo_fill_preserve(ctx.cr);
  // Disabled wins over editing. The primary border stays while the window is not key; the focus
  // ring below does not.
  const PaletteColor border =
      !enabled_ ? palette::separator : (field_->is_editing() ? palette::primary : palette::controlBorder);
  border.set_source(ctx.cr, ctx.appearance);
  cairo_set_line_width(ctx.cr, 1);
  cairo_stroke(ctx.cr);
  const Window* w = window();
  if (field_->is_editing() && w && w->key) focus_ring(ctx, v);
}

// ---- NumberBox ----

std::optional<double> parse_number_text(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // A comma then counts as the decimal point: "1,5" reads as 1.5, and "1,234.5" is refused because
  // parsing stops at the second point.
  std::string s(text);
  for (char& c : s)
    if (c == ',') c = '.';
  // Digits, one sign, a point and an exponent only: no "inf" or "nan".
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  std::string_view body = s;
  // std::from_chars takes a leading minus but no plus.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  // Refuses values out of range, such as "1e999", and leftovers, such as the "-" in "5-".
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return out;
}

NumberBox::NumberBox(double minimum, double maximum, double step, int decimals, std::string label)
    : minimum_(minimum), maximum_(maximum), step_(step), decimals_(decimals) {
  field_ = std::make_shared<TextField>(text_styles::body(), TextAlignment::Natural);
  field_->accessibility_label = std::move(label);
  field_->on_end_editing = [this] { commit(); };
  field_->on_command = [this](int key) {
    // Typed text is taken in before the step: with a step of 1, typing 7 and pressing up gives 8,
    // whatever the value was before.
    commit();
    set(value_ + (key == keys::kUp ? step_ : -step_));
    return true;
  };
  field_->on_focus_change = [this] { set_needs_display(); };
  add_subview(field_);
}

std::string NumberBox::format(double x) const { return fmt::format("{:.{}f}", x, decimals_); }

// Rounds to the box's decimals, clamps to its range, and shows the result. value_ and the field's
// text change together here.
void NumberBox::set(double x) {
  const double scale = std::pow(10.0, decimals_);
  // Scaled through the shortest decimal form ("12.35" and "e1" read as
  // 123.5), so that 12.35, stored as 12.3499…, rounds up as written.
  double scaled = x * scale;
  if (std::isfinite(x)) {
    const std::string shifted = fmt::format("{}e{}", x, decimals_);
    double read = 0;
    const auto [end, ec] = std::from_chars(shifted.data(), shifted.data() + shifted.size(), read);
    // A number already printed with an exponent, such as "1e+20", becomes "1e+20e1", which does
    // not parse to its end; the plain product above is then kept.
    if (ec == std::errc() && end == shifted.data() + shifted.size()) scaled = read;
  }
  // With one decimal, 12.35 arrives as 123.5, rounds to 124 and becomes 12.4.
  double v = std::round(scaled) / scale;
  // NaN compares false with everything and would slip through the clamp below. Infinities need no
  // such step, as the clamp turns them into the nearer bound.
  if (std::isnan(v)) v = minimum_;
  v = std::min(std::max(v, minimum_), maximum_);
  value_ = v;
  field_->set_text(format(v));
}

// Text that is no number is replaced by the last value. Valid text is rewritten in standard form,
// so "1,5" becomes "1.50" with two decimals.
void NumberBox::commit() {
  const auto parsed = parse_number_text(field_->text());
  set(parsed ? *parsed : value_);
}

void NumberBox::set_frame(Rect frame) {
  PaintedView::set_frame(frame);
  const Rect v = visual();
  // The 38 points taken off are 10 on the left, the 24-point stepper and a 4-point gap; 18 is the
  // body style's line height.
  field_->set_frame({v.x + 10, v.y + (v.h - 18) / 2, v.w - 38, 18});
}

void NumberBox::mouse_down(Point in_window) {
  const Point p = from_window(in_window);
  const Rect v = visual();
  // The right-hand 24 points are the stepper, upper half up and lower half down. In a box 100 wide
  // starting at 0, that is x from 76. A click anywhere then focuses the field.
  if (p.x >= v.right() - 24) {
    commit();
    set(value_ + (p.y < v.mid_y() ? step_ : -step_));
  }
  if (Window* w = window()) w->make_first_responder(field_.get());
}

Cursor NumberBox::cursor_at(Point in_window) const {
  const Rect v = visual();
  // The stepper strip is left out, so it keeps the arrow.
  return Rect{v.x, v.y, v.w - 24, v.h}.contains(from_window(in_window)) ? Cursor::IBeam : Cursor::Arrow;
}

void NumberBox::paint(PaintContext& ctx) {
  const Rect v = visual();
  rounded_rect(ctx.cr, v.inset(0.5), 7.5);
  palette::field.set_source(ctx.cr, ctx.appearance);
  cairo_fill_preserve(ctx.cr);
  (field_->is_editing() ? palette::primary : palette::controlBorder).set_source(ctx.cr, ctx.appearance);
  cairo_set_line_width(ctx.cr, 1);
  cairo_stroke(ctx.cr);
  // The divider and both chevrons use the same 24-point strip and middle line as mouse_down, so
  // change them together.
  fill_rect(ctx.cr, {v.right() - 24, v.y + 6, 1, v.h - 12}, palette::separator, ctx.appearance);
  draw_chevron(ctx, {v.right() - 24, v.y + 3, 24, v.h / 2 - 3}, true);
  draw_chevron(ctx, {v.right() - 24, v.mid_y(), 24, v.h / 2 - 3}, false);
  const Window* w = window();
  if (field_->is_editing() && w && w->key) focus_ring(ctx, v);
}

}  // namespace qs::menubar
