/*
 * Keeps a tree of views that draw themselves with cairo, and the window that owns the root.
 * Coordinates and events are resolved by climbing superview_ links: the window is stored on the
 * root alone, so a detached subtree finds none. A press picks its target by hit testing and holds
 * it until release, while scrolls and keys start at one view and climb until consumed. The
 * window's responder and press target are raw pointers, so code that detaches a view must report
 * it through view_removed first. The simple label, status and card views at the end are built on
 * the same tree.
 */
#include "menubar/ui/view.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qs::menubar {

namespace {

// Climbs from view to the top of its tree. The root counts as part of its own subtree, and a null
// view gives false.
bool in_subtree(const PaintedView* root, const PaintedView* view) {
  for (const PaintedView* v = view; v; v = v->superview())
    if (v == root) return true;
  return false;
}

// Parents come before their children, and siblings in list order. The visitor must not add or
// remove siblings or ancestors of the visited view, because the loops up the stack are still
// iterating those lists.
void walk(PaintedView* view, const std::function<void(PaintedView*)>& visit) {
  visit(view);
  for (const auto& child : view->subviews()) walk(child.get(), visit);
}

}  // namespace

// ---- PaintedView ----

PaintedView::~PaintedView() {
  // Children that outlive this view (held elsewhere) lose their superview.
  for (auto& child : subviews_) child->superview_ = nullptr;
}

void PaintedView::set_frame(Rect frame) {
  frame_ = frame;
  set_needs_display();
}

void PaintedView::add_subview(std::shared_ptr<PaintedView> view) {
  // Leaving the old parent first keeps the view out of two child lists. The by-value pointer keeps
  // it alive meanwhile.
  if (view->superview_) view->remove_from_superview();
  view->superview_ = this;
  subviews_.push_back(std::move(view));
  set_needs_display();
}

void PaintedView::remove_from_superview() {
  PaintedView* parent = superview_;
  if (!parent) return;
  // Must run before superview_ is cleared, since window() reaches the root through that link.
  if (Window* w = window()) w->view_removed(this);
  superview_ = nullptr;
  auto& list = parent->subviews_;
  // The shared pointer may be the last owner: keep it alive while the
  // list is edited.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.get() == this; });
  if (it != list.end()) {
    auto keep = *it;
    list.erase(it);
    parent->set_needs_display();
  }
}

void PaintedView::remove_all_subviews() {
  // Taking the list first means a callback run by view_removed sees a view with no children, and
  // the local vector keeps them alive until the loop has cut their links.
  auto children = std::move(subviews_);
  subviews_.clear();
  Window* w = window();
  for (auto& child : children) {
    if (w) w->view_removed(child.get());
    child->superview_ = nullptr;
  }
  set_needs_display();
}

Window* PaintedView::window() const {
  const PaintedView* v = this;
  while (v->superview_) v = v->superview_;
  return v->window_;
}

Appearance PaintedView::effective_appearance() const {
  // The nearest override wins. The window is consulted only at the root, and a tree with neither
  // falls through to Light.
  for (const PaintedView* v = this; v; v = v->superview_) {
    if (v->appearance) return *v->appearance;
    if (!v->superview_ && v->window_) return v->window_->appearance;
  }
  return Appearance::Light;
}

// Adds up frame origins, the view's own included. Point (1, 1) in a view at (10, 20), inside a
// parent at (5, 5) and a root at (0, 0), becomes (16, 26).
Point PaintedView::to_window(Point p) const {
  for (const PaintedView* v = this; v; v = v->superview_) {
    p.x += v->frame_.x;
    p.y += v->frame_.y;
  }
  return p;
}

Point PaintedView::from_window(Point p) const {
  // The mapping is a pure shift, so subtracting the window position of the view's origin inverts
  // it.
  const Point origin = to_window({0, 0});
  return {p.x - origin.x, p.y - origin.y};
}

Rect PaintedView::rect_to_window(Rect r) const {
  const Point o = to_window({r.x, r.y});
  return {o.x, o.y, r.w, r.h};
}

void PaintedView::paint(PaintContext&) {}

void PaintedView::draw(cairo_t* cr) {
  cairo_save(cr);
  cairo_translate(cr, frame_.x, frame_.y);
  cairo_rectangle(cr, 0, 0, frame_.w, frame_.h);
  // The clip also applies to the children, so nothing shows outside the frame, just as hit_test
  // finds nothing there.
  cairo_clip(cr);
  PaintContext ctx{cr, effective_appearance()};
  // The inner save confines transforms, clips and colours set by paint, so the children start from
  // this view's own origin and clip.
  cairo_save(cr);
  paint(ctx);
  cairo_restore(cr);
  for (const auto& child : subviews_) child->draw(cr);
  cairo_restore(cr);
}

void PaintedView::set_needs_display() {
  if (Window* w = window()) w->needs_display = true;
}

PaintedView* PaintedView::hit_test(Point p) {
  if (!frame_.contains(p)) return nullptr;
  const Point local{p.x - frame_.x, p.y - frame_.y};
  // Children are drawn in list order, so the last one lies on top and is asked first. Where no
  // child is hit, the view itself takes the point.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
    if (PaintedView* hit = (*it)->hit_test(local)) return hit;
  return this;
}

bool PaintedView::is_first_responder() const {
  const Window* w = window();
  return w && w->first_responder() == this;
}

// ---- Window ----

Window::Window(Rect content) : rect_(content) {}

Window::~Window() {
  // The content is shared and may outlive the window, so its back pointer must not be left
  // dangling.
  if (content_) content_->window_ = nullptr;
}

void Window::set_content(std::shared_ptr<PaintedView> view) {
  if (content_) {
    // Done while the old root still knows its window, so a responder that is resigning can still
    // reach it.
    view_removed(content_.get());
    content_->window_ = nullptr;
  }
  content_ = std::move(view);
  if (content_) {
    content_->window_ = this;
    content_->set_frame({0, 0, rect_.w, rect_.h});
  }
  needs_display = true;
}

void Window::set_size(double w, double h) {
  rect_.w = w;
  rect_.h = h;
  // Only the root is resized here; deeper views move when a set_frame override lays out its
  // children.
  if (content_) content_->set_frame({0, 0, w, h});
}

void Window::draw(cairo_t* cr, double scale) {
  if (!content_) return;
  cairo_save(cr);
  cairo_scale(cr, scale, scale);
  content_->draw(cr);
  cairo_restore(cr);
  needs_display = false;
}

bool Window::make_first_responder(PaintedView* view) {
  if (view == first_responder_) return true;
  if (view && !view->accepts_first_responder()) return false;
  PaintedView* old = first_responder_;
  // The pointer changes before the callbacks, so is_first_responder() is already false for the old
  // view while it resigns.
  first_responder_ = view;
  if (old) old->resigned_first_responder();
  if (view) view->became_first_responder();
  needs_display = true;
  return true;
}

bool Window::edit_command(EditCommand command, EditClipboard& clipboard) {
  const bool taken = first_responder_ && first_responder_->edit_command(command, clipboard);
  if (taken) needs_display = true;
  return taken;
}

void Window::view_removed(PaintedView* view) {
  // Removing a view takes its descendants along, hence the subtree tests. The responder is told it
  // resigned, whereas a tracked view is dropped without a mouse_up.
  if (first_responder_ && in_subtree(view, first_responder_)) make_first_responder(nullptr);
  if (tracking_ && in_subtree(view, tracking_)) tracking_ = nullptr;
}

void Window::mouse_down(Point p) {
  if (!content_) return;
  // Stored before the handler runs, so that if the handler removes the view, view_removed can
  // clear it. Later drags go to this view even outside its frame.
  tracking_ = content_->hit_test(p);
  if (tracking_) tracking_->mouse_down(p);
}

void Window::mouse_dragged(Point p) {
  mouse_ = p;
  if (tracking_) tracking_->mouse_dragged(p);
}

void Window::mouse_up(Point p) {
  PaintedView* view = tracking_;
  // Cleared before the call, so the press is already over if the handler removes views or starts
  // new work.
  tracking_ = nullptr;
  if (view) view->mouse_up(p);
}

void Window::mouse_moved(std::optional<Point> p) {
  mouse_ = p;
  if (!content_) return;
  walk(content_.get(), [&](PaintedView* v) { v->pointer_moved(p); });
}

void Window::scroll(Point p, double dy) {
  if (!content_) return;
  for (PaintedView* v = content_->hit_test(p); v; v = v->superview())
    if (v->scroll_wheel(dy)) return;
}

void Window::key_down(const KeyEvent& event) {
  if (key_monitor && key_monitor(event)) return;
  // Tab is taken here and does not reach the key_down of a view; key_monitor alone can intercept
  // it.
  if (event.key_code == keys::kTab) {
    // A text field that takes Tab itself is not needed here.
    select_key_view(event.shift);
    return;
  }
  for (PaintedView* v = first_responder_; v; v = v->superview())
    if (v->key_down(event)) return;
}

void Window::select_key_view(bool backwards) {
  if (!content_) return;
  std::vector<PaintedView*> loop;
  walk(content_.get(), [&](PaintedView* v) {
    if (v->accepts_first_responder()) loop.push_back(v);
  });
  if (loop.empty()) return;
  auto it = std::find(loop.begin(), loop.end(), first_responder_);
  std::size_t next;
  // With no responder in the loop, Tab starts at the first view and Shift-Tab at the last.
  if (it == loop.end())
    next = backwards ? loop.size() - 1 : 0;
  else {
    const std::size_t at = static_cast<std::size_t>(it - loop.begin());
    // Adding the size before subtracting keeps the unsigned index from wrapping: with three views,
    // going back from 0 gives (0 + 3 - 1) % 3 = 2.
    next = backwards ? (at + loop.size() - 1) % loop.size() : (at + 1) % loop.size();
  }
  make_first_responder(loop[next]);
}

Cursor Window::cursor_at(Point p) const {
  Cursor out = Cursor::Arrow;
  if (!content_) return out;
  walk(content_.get(), [&](PaintedView* v) {
    const Cursor c = v->cursor_at(p);
    // Later views overwrite earlier ones, so a child beats its parent. All views are asked, so
    // each override must test the point itself.
    if (c != Cursor::Arrow) out = c;
  });
  return out;
}

std::vector<std::pair<PaintedView*, AccessibilityNode>> Window::accessibility_elements() const {
  std::vector<std::pair<PaintedView*, AccessibilityNode>> out;
  if (!content_) return out;
  walk(content_.get(), [&](PaintedView* v) {
    if (auto node = v->accessibility()) out.emplace_back(v, *node);
  });
  return out;
}

// ---- shapes ----

void rounded_rect(cairo_t* cr, Rect r, double radius) {
  // Limits the radius to half the shorter side, so a 10 by 4 rectangle asked for 12 gets 2. A
  // negative size gives 0.
  radius = std::max(0.0, std::min({radius, r.w / 2, r.h / 2}));
  const double pi = std::numbers::pi;
  // Starts afresh so that no line joins an earlier current point to the first arc. Cairo then adds
  // the straight edges between the arcs itself.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.right() - radius, r.y + radius, radius, -pi / 2, 0);
  cairo_arc(cr, r.right() - radius, r.bottom() - radius, radius, 0, pi / 2);
  cairo_arc(cr, r.x + radius, r.bottom() - radius, radius, pi / 2, pi);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

void fill_rect(cairo_t* cr, Rect r, PaletteColor color, Appearance appearance) {
  color.set_source(cr, appearance);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_fill(cr);
}

void draw_symbol(cairo_t* cr, std::string_view name, double x, double y, PaletteColor color, Appearance appearance) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  color.set_source(cr, appearance);
  cairo_set_line_width(cr, 1.2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  if (name == "exclamationmark.triangle") {
    cairo_move_to(cr, 6, 1);
    cairo_line_to(cr, 11.4, 10.8);
    cairo_line_to(cr, 0.6, 10.8);
    cairo_close_path(cr);
    cairo_stroke(cr);
    cairo_move_to(cr, 6, 4.6);
    cairo_line_to(cr, 6, 7.2);
    cairo_stroke(cr);
    cairo_arc(cr, 6, 9.0, 0.7, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
  } else {  // "globe"
    cairo_arc(cr, 6, 6, 5.3, 0, 2 * std::numbers::pi);
    cairo_stroke(cr);
    // Only the path is built under the squeezed scale, giving an ellipse 5.3 * 0.45 = 2.385 points
    // in half-width. Restoring before the stroke keeps the line width even.
    cairo_save(cr);
    cairo_translate(cr, 6, 6);
    cairo_scale(cr, 0.45, 1);
    cairo_arc(cr, 0, 0, 5.3, 0, 2 * std::numbers::pi);
    cairo_restore(cr);
    cairo_stroke(cr);
    cairo_move_to(cr, 0.7, 6);
    cairo_line_to(cr, 11.3, 6);
    cairo_move_to(cr, 1.6, 3.4);
    cairo_line_to(cr, 10.4, 3.4);
    cairo_move_to(cr, 1.6, 8.6);
    cairo_line_to(cr, 10.4, 8.6);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// ---- static views ----

TextLabel::TextLabel(std::string text, const TextStyle& style, PaletteColor color, int max_lines,
                     LineBreak line_break, TextAlignment alignment)
    : text_(std::move(text)), style_(style), box_(max_lines, line_break) {
  // Uses text_ because the parameter has been moved from. The style is held by reference, so it
  // must outlive the label.
  box_.set_text(text_, style.attributes(color, alignment, false));
}

double TextLabel::height_for(double width) { return box_.height(width, style_.line_height); }

void TextLabel::paint(PaintContext& ctx) { box_.draw(ctx.cr, ctx.appearance, 0, 0); }

std::optional<AccessibilityNode> TextLabel::accessibility() const {
  const Window* w = window();
  return AccessibilityNode{"staticText", "", text_, true, w ? rect_to_window(bounds()) : Rect{}};
}

PaletteColor tone_color(Tone tone) {
  switch (tone) {
    case Tone::Success: return palette::success;
    case Tone::Warning: return palette::warning;
    case Tone::Error: return palette::error;
    case Tone::Muted: break;
  }
  return palette::mutedText;
}

StatusLine::StatusLine(Tone tone, const std::string& text) : tone_(tone) {
  label_ = add(std::make_shared<TextLabel>(text, text_styles::status(), tone_color(tone), 1, LineBreak::TruncateTail,
                                           TextAlignment::Natural));
}

void StatusLine::set_frame(Rect frame) {
  PaintedView::set_frame(frame);
  const double w = std::max(0.0, frame.w - 14);
  label_->set_frame({14, 0, w, label_->height_for(w)});
}

void StatusLine::paint(PaintContext& ctx) {
  tone_color(tone_).set_source(ctx.cr, ctx.appearance);
  cairo_arc(ctx.cr, 4, 9, 4, 0, 2 * std::numbers::pi);
  cairo_fill(ctx.cr);
}

ReachLine::ReachLine(Tone tone, const std::string& text) : tone_(tone) {
  label_ = add(std::make_shared<TextLabel>(text, text_styles::body(), tone_color(tone), 0, LineBreak::WordWrap,
                                           TextAlignment::Natural));
}

double ReachLine::height_for(double width) { return label_->height_for(std::max(0.0, width - 18)); }

// The height passed in is replaced by the label's height at this width, so a caller stacking lines
// should read frame() or height_for() rather than assume its own value.
void ReachLine::set_frame(Rect frame) {
  const double w = std::max(0.0, frame.w - 18);
  const double h = label_->height_for(w);
  label_->set_frame({18, 0, w, h});
  frame.h = h;
  PaintedView::set_frame(frame);
}

std::string_view ReachLine::symbol_for(Tone tone) {
  return tone == Tone::Warning ? "exclamationmark.triangle" : "globe";
}

void ReachLine::paint(PaintContext& ctx) {
  // The symbol is 12 × 12 points: x = ceil((12 − 12) / 2), y = floor(0) + 3.
  draw_symbol(ctx.cr, symbol_for(tone_), 0, 3, tone_color(tone_), ctx.appearance);
}

void CardView::paint(PaintContext& ctx) {
  // A 1-point stroke is centred on its path, so the half-point inset keeps the border within the
  // bounds instead of losing its outer half to the clip.
  const Rect r = bounds().inset(0.5);
  rounded_rect(ctx.cr, r, 12);
  palette::card.set_source(ctx.cr, ctx.appearance);
  // Keeps the path so that the stroke below can outline the same shape.
  cairo_fill_preserve(ctx.cr);
  palette::separator.set_source(ctx.cr, ctx.appearance);
  cairo_set_line_width(ctx.cr, 1);
  cairo_stroke(ctx.cr);
  // Starting at 1 and ending 1 short of the right edge keeps the row lines off the side borders.
  for (double y : row_lines) fill_rect(ctx.cr, {1, y, bounds().w - 2, 1}, palette::separator, ctx.appearance);
}

void WindowBackground::paint(PaintContext& ctx) { fill_rect(ctx.cr, bounds(), palette::background, ctx.appearance); }

void SeparatorLine::paint(PaintContext& ctx) { fill_rect(ctx.cr, bounds(), palette::separator, ctx.appearance); }

}  // namespace qs::menubar
