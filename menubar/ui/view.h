// Painted views: the app's own view tree, drawn with cairo in flipped
// coordinates (origin at the top left, y downwards). A `Window` hosts one
// tree: it draws it at any scale, routes pointer and key events to its
// views (hit testing, press tracking, hover, the first responder and the
// key-view loop of Tab) and answers accessibility queries. The GTK drawing
// area and the offscreen renderer are two hosts of the same `Window`.
//
// The static views of this file: `TextLabel`, `StatusLine`, `ReachLine`,
// `CardView`, `WindowBackground`, `SeparatorLine`. Controls are in
// controls.h and fields.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/ui/drawing.h"
#include "menubar/ui/models.h"

namespace qs::menubar {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
  double mid_x() const { return x + w / 2; }
  double mid_y() const { return y + h / 2; }
  bool contains(Point p) const { return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h; }
  Rect inset(double d) const { return {x + d, y + d, w - 2 * d, h - 2 * d}; }
};

// Keys by their key codes (the platform's virtual key numbers).
namespace keys {
inline constexpr int kReturn = 36;
inline constexpr int kTab = 48;
inline constexpr int kSpace = 49;
inline constexpr int kDelete = 51;
inline constexpr int kEscape = 53;
inline constexpr int kKeypadEnter = 76;
inline constexpr int kLeft = 123;
inline constexpr int kRight = 124;
inline constexpr int kDown = 125;
inline constexpr int kUp = 126;
}  // namespace keys

struct KeyEvent {
  int key_code = -1;
  // The characters the key gives without modifiers.
  std::string characters;
  bool shift = false;
};

enum class Cursor { Arrow, PointingHand, IBeam };

// The Edit menu's commands (Cut, Copy, Paste, Select All), which go to the
// first responder, and the clipboard they use.
enum class EditCommand { Cut, Copy, Paste, SelectAll };
struct EditClipboard {
  std::function<std::optional<std::string>()> read_text;
  std::function<void(const std::string&)> write_text;
};

// What assistive technology reads of a view.
struct AccessibilityNode {
  std::string role;  // "button", "link", "checkbox", "popUpButton", "staticText", "textField"
  std::string label;
  std::optional<std::string> value;
  bool enabled = true;
  Rect frame;  // in window coordinates; empty without a window
};

class Window;

struct PaintContext {
  cairo_t* cr = nullptr;
  Appearance appearance = Appearance::Light;
};

class PaintedView : public std::enable_shared_from_this<PaintedView> {
 public:
  PaintedView() = default;
  virtual ~PaintedView();
  PaintedView(const PaintedView&) = delete;
  PaintedView& operator=(const PaintedView&) = delete;

  // Geometry: the frame in the superview's coordinates.
  const Rect& frame() const { return frame_; }
  virtual void set_frame(Rect frame);
  Rect bounds() const { return {0, 0, frame_.w, frame_.h}; }

  // The tree.
  template <class T>
  T* add(std::shared_ptr<T> view) {
    T* raw = view.get();
    add_subview(std::move(view));
    return raw;
  }
  void add_subview(std::shared_ptr<PaintedView> view);
  void remove_from_superview();
  void remove_all_subviews();
  const std::vector<std::shared_ptr<PaintedView>>& subviews() const { return subviews_; }
  PaintedView* superview() const { return superview_; }
  Window* window() const;

  // The appearance set on this view, else its superview's, else the
  // window's.
  std::optional<Appearance> appearance;
  Appearance effective_appearance() const;

  // Coordinates.
  Point to_window(Point p) const;
  Point from_window(Point p) const;
  Rect rect_to_window(Rect r) const;

  // Drawing: the whole view is repainted on each draw request.
  virtual void paint(PaintContext& ctx);
  void draw(cairo_t* cr);
  void set_needs_display();

  // Events. `hit_test` takes a point in the superview's coordinates.
  virtual PaintedView* hit_test(Point p);
  virtual void mouse_down(Point /*in_window*/) {}
  virtual void mouse_dragged(Point /*in_window*/) {}
  virtual void mouse_up(Point /*in_window*/) {}
  // The pointer moved to a point in window coordinates (or left, none).
  virtual void pointer_moved(std::optional<Point> /*in_window*/) {}
  // A scroll of `dy` points (positive: towards the end); true consumes it,
  // otherwise it goes to the superview.
  virtual bool scroll_wheel(double /*dy*/) { return false; }
  // Consumed keys return true; others go to the superview.
  virtual bool key_down(const KeyEvent& /*event*/) { return false; }
  virtual bool accepts_first_responder() const { return false; }
  virtual void became_first_responder() {}
  virtual void resigned_first_responder() {}
  bool is_first_responder() const;
  virtual Cursor cursor_at(Point /*in_window*/) const { return Cursor::Arrow; }

  // Accessibility: none for a view that is no element.
  virtual std::optional<AccessibilityNode> accessibility() const { return std::nullopt; }
  // The accessibility press: false when the element refuses it.
  virtual bool accessibility_press() { return false; }
  // An Edit command as first responder: false when the view takes none.
  virtual bool edit_command(EditCommand, EditClipboard&) { return false; }
  std::string tooltip;

 private:
  friend class Window;
  Rect frame_;
  PaintedView* superview_ = nullptr;
  Window* window_ = nullptr;  // set on the root only
  std::vector<std::shared_ptr<PaintedView>> subviews_;
};

// The host of one view tree: its size, appearance, key state, first
// responder and the events of a platform window.
class Window {
 public:
  explicit Window(Rect content);
  ~Window();

  void set_content(std::shared_ptr<PaintedView> view);
  PaintedView* content() const { return content_.get(); }
  void set_size(double w, double h);

  Appearance appearance = Appearance::Light;
  bool key = true;
  bool visible = true;
  // The system setting that lets Tab reach buttons and checkboxes.
  bool full_keyboard_access = false;
  bool needs_display = false;

  // Draws the content view at `scale` device pixels per point.
  void draw(cairo_t* cr, double scale);

  PaintedView* first_responder() const { return first_responder_; }
  // Sends an Edit command to the first responder: false when there is none
  // or it takes none.
  bool edit_command(EditCommand command, EditClipboard& clipboard);
  // Asks the view to become first responder; none resigns it.
  bool make_first_responder(PaintedView* view);
  void view_removed(PaintedView* view);

  // Events in window coordinates.
  void mouse_down(Point p);
  void mouse_dragged(Point p);
  void mouse_up(Point p);
  void mouse_moved(std::optional<Point> p);
  // A scroll over the view under `p`.
  void scroll(Point p, double dy);
  void key_down(const KeyEvent& event);
  // Sees every key first; true consumes it.
  std::function<bool(const KeyEvent&)> key_monitor;
  // Tab and Shift-Tab: the next or previous view that accepts first
  // responder, in tree order.
  void select_key_view(bool backwards);
  std::optional<Point> mouse_location() const { return mouse_; }
  Cursor cursor_at(Point p) const;

  // Every accessibility element of the tree, in tree order.
  std::vector<std::pair<PaintedView*, AccessibilityNode>> accessibility_elements() const;

  // A pop-up menu requested by a control: its items, the ticked one, its
  // origin in window coordinates and what to call with the chosen index.
  struct PopupMenu {
    std::vector<std::string> items;
    int ticked = -1;
    Point origin;
    double min_width = 0;
    std::function<void(int)> choose;
  };
  std::function<void(PopupMenu)> show_menu;
  std::optional<PopupMenu> last_menu;

 private:
  std::shared_ptr<PaintedView> content_;
  Rect rect_;
  PaintedView* first_responder_ = nullptr;
  PaintedView* tracking_ = nullptr;
  std::optional<Point> mouse_;
};

// Static text.
class TextLabel : public PaintedView {
 public:
  TextLabel(std::string text, const TextStyle& style, PaletteColor color, int max_lines, LineBreak line_break,
            TextAlignment alignment);
  const std::string& text() const { return text_; }
  const TextStyle& style() const { return style_; }
  TextBox& box() { return box_; }
  // The label's height for width `width`.
  double height_for(double width);
  void paint(PaintContext& ctx) override;
  std::optional<AccessibilityNode> accessibility() const override;

 private:
  std::string text_;
  const TextStyle& style_;
  TextBox box_;
};

PaletteColor tone_color(Tone tone);

// A coloured dot and a one-line status.
class StatusLine : public PaintedView {
 public:
  StatusLine(Tone tone, const std::string& text);
  static constexpr double kHeight = 18;
  void set_frame(Rect frame) override;
  void paint(PaintContext& ctx) override;
  Tone tone() const { return tone_; }
  TextLabel* label() const { return label_; }

 private:
  Tone tone_;
  TextLabel* label_;
};

// A symbol and a wrapping reachability text.
class ReachLine : public PaintedView {
 public:
  ReachLine(Tone tone, const std::string& text);
  // Lays the label out for `width` and takes its height.
  double height_for(double width);
  void set_frame(Rect frame) override;
  void paint(PaintContext& ctx) override;
  Tone tone() const { return tone_; }
  TextLabel* label() const { return label_; }
  // The symbol drawn for the tone: "exclamationmark.triangle" or "globe".
  static std::string_view symbol_for(Tone tone);

 private:
  Tone tone_;
  TextLabel* label_;
};

// A rounded card with separator lines at `row_lines`.
class CardView : public PaintedView {
 public:
  std::vector<double> row_lines;
  void paint(PaintContext& ctx) override;
};

class WindowBackground : public PaintedView {
 public:
  void paint(PaintContext& ctx) override;
};

class SeparatorLine : public PaintedView {
 public:
  void paint(PaintContext& ctx) override;
};

// Shapes the views share.
void rounded_rect(cairo_t* cr, Rect r, double radius);
void fill_rect(cairo_t* cr, Rect r, PaletteColor color, Appearance appearance);
// The vector symbols, 12 points, top-left at (x, y).
void draw_symbol(cairo_t* cr, std::string_view name, double x, double y, PaletteColor color, Appearance appearance);

}  // namespace qs::menubar
