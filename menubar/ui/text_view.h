// The read-only scrolling text view of the diagnostics window: rich text
// (paragraphs of coloured runs with indents) in the `mono` font, wrapped to
// the view's width or not, a vertical scroll position, a selection, and the
// "at the end" test the live log uses.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "menubar/ui/host_log.h"
#include "menubar/ui/view.h"

namespace qs::menubar {

class ScrollTextView : public PaintedView {
 public:
  ScrollTextView();
  void set_text(AttributedText text);
  const AttributedText& text() const { return text_; }
  bool wraps() const { return wraps_; }
  void set_wraps(bool wraps);

  // The height of the laid-out document.
  double document_height();
  double scroll_y() const { return scroll_y_; }
  void scroll_to(double y);
  void scroll_to_end();
  // The bottom of the visible area is within 4 points of the document end.
  bool at_end();

  // A selection of characters in the plain text; empty without one.
  std::pair<std::size_t, std::size_t> selection;
  bool has_selection() const { return selection.second > selection.first; }
  std::string accessibility_label;

  bool scroll_wheel(double dy) override;
  // Dragging selects text.
  void mouse_down(Point in_window) override;
  void mouse_dragged(Point in_window) override;
  void mouse_up(Point in_window) override;
  void paint(PaintContext& ctx) override;
  std::optional<AccessibilityNode> accessibility() const override;

 private:
  AttributedText text_;
  bool wraps_ = true;
  double scroll_y_ = 0;
  std::size_t anchor_ = 0;
};

// Lays out and (with a context) draws rich text at (x, y) `width` wide (no
// wrapping when `wraps` is false), the selected bytes of its plain text on
// the highlight colour; returns its height.
double draw_attributed(cairo_t* cr, Appearance appearance, const AttributedText& text, double x, double y,
                       double width, bool wraps, std::pair<std::size_t, std::size_t> selection = {0, 0});
// The byte offset in the plain text nearest to a point of the laid-out text.
std::size_t text_index_at(const AttributedText& text, Point p, double width, bool wraps);

}  // namespace qs::menubar
