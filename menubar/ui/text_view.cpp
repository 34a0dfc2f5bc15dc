/*
 * Lays out styled paragraphs with Pango and shows them in a scrolling, selectable view.
 * `walk_lines` is the one place that decides where a line stands; drawing, measuring and hit
 * testing all go through it, so they agree as long as they get the same width and wrapping.
 * Positions in the text are byte offsets into the plain text, with one byte between paragraphs.
 * The view keeps the scroll offset and the selection and lays the text out anew for each question.
 */
#include "menubar/ui/text_view.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace qs::menubar {

namespace {

// Joins the runs into one string and gives each its font and color by byte range, the unit Pango's
// attribute indexes use. The caller owns the returned layout and must shift it right by the
// smaller indent, which is not part of it.
PangoLayout* paragraph_layout(const TextParagraph& p, Appearance appearance, double width, bool wraps) {
  PangoLayout* layout = pango_layout_new(text_context());
  std::string all;
  PangoAttrList* attrs = pango_attr_list_new();
  for (const TextRun& run : p.runs) {
    const auto start = static_cast<guint>(all.size());
    all += run.text;
    const auto end = static_cast<guint>(all.size());
    PangoFontDescription* desc = pango_font_description_from_string(run.font.c_str());
    PangoAttribute* font = pango_attr_font_desc_new(desc);
    pango_font_description_free(desc);
    font->start_index = start;
    font->end_index = end;
    // The list takes ownership of the attribute, so only the font description, which the attribute
    // copied, is freed here.
    pango_attr_list_insert(attrs, font);
    const std::uint32_t v = run.color.value(appearance);
    // Times 257 stretches 8 bits to Pango's 16 exactly: 0xFF becomes 65535.
    PangoAttribute* color = pango_attr_foreground_new(static_cast<guint16>(((v >> 16) & 0xFF) * 257),
                                                      static_cast<guint16>(((v >> 8) & 0xFF) * 257),
                                                      static_cast<guint16>((v & 0xFF) * 257));
    color->start_index = start;
    color->end_index = end;
    pango_attr_list_insert(attrs, color);
  }
  pango_layout_set_text(layout, all.data(), static_cast<int>(all.size()));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  // The layout starts at the smaller indent; the other one is the first
  // line's (positive) or the following lines' (negative: hanging) indent.
  const double origin = std::min(p.first_indent, p.head_indent);
  // A first indent of 0 and a head indent of 20 give -20: the first line starts at the origin and
  // the following ones 20 further in.
  pango_layout_set_indent(layout, static_cast<int>(std::lround((p.first_indent - p.head_indent) * PANGO_SCALE)));
  if (wraps) {
    // At least 1, because Pango takes a negative width as no wrapping at all.
    pango_layout_set_width(layout, static_cast<int>(std::lround(std::max(1.0, width - origin) * PANGO_SCALE)));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  return layout;
}

}  // namespace

namespace {

// Walks the laid-out lines of every paragraph: `visit(layout, line, line
// top, line x, paragraph's offset in the plain text)`.
template <class Visit>
double walk_lines(const AttributedText& text, Appearance appearance, double x, double y, double width, bool wraps,
                  Visit visit) {
  // Lines advance by the text's fixed `line_height`, not by Pango's own line heights. The result
  // is the full height including paragraph spacing, which is how `document_height` measures
  // without drawing. The line passed to `visit` belongs to the layout and must not be kept.
  double top = y;
  std::size_t base = 0;
  for (const TextParagraph& p : text.paragraphs) {
    top += p.space_before;
    PangoLayout* layout = paragraph_layout(p, appearance, width, wraps);
    const int lines = std::max(1, pango_layout_get_line_count(layout));
    const double origin = std::min(p.first_indent, p.head_indent);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    int i = 0;
    // A layout has at least one line, so an empty paragraph is visited too and takes up one line
    // height.
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      visit(p, pango_layout_iter_get_line_readonly(iter), top + i * text.line_height,
            x + origin + logical.x / static_cast<double>(PANGO_SCALE), base);
      ++i;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    std::size_t length = 0;
    for (const auto& run : p.runs) length += run.text.size();
    // The extra 1 stands for the separator between paragraphs: after a paragraph of 3 bytes, the
    // next starts at 4.
    base += length + 1;
    g_object_unref(layout);
    top += lines * text.line_height + p.space_after;
  }
  return top - y;
}

}  // namespace

double draw_attributed(cairo_t* cr, Appearance appearance, const AttributedText& text, double x, double y,
                       double width, bool wraps, std::pair<std::size_t, std::size_t> selection) {
  const FontMetrics metrics = font_metrics(text_styles::mono().font);
  // Taken from the mono font for every line, so runs in other fonts share the same baseline.
  const double baseline = std::round(metrics.descender + text.line_height) - text.baseline_offset;
  return walk_lines(text, appearance, x, y, width, wraps,
                    [&](const TextParagraph&, PangoLayoutLine* line, double top, double lx, std::size_t base) {
                      // Without a cairo context nothing is drawn and only the height is returned.
                      if (!cr) return;
                      // Selected text has the highlight behind it.
                      const auto start = static_cast<std::size_t>(line->start_index) + base;
                      const std::size_t end = start + static_cast<std::size_t>(line->length);
                      // Cuts the selection to this line. With `base` 4 and a line of 6 bytes at
                      // index 0, the line covers 4 to 10; a selection of 2 to 7 leaves 4 to 7,
                      // which is 0 to 3 in the paragraph. An empty selection leaves nothing.
                      const std::size_t from = std::max(selection.first, start);
                      const std::size_t to = std::min(selection.second, end);
                      if (from < to) {
                        int* ranges = nullptr;
                        int n = 0;
                        pango_layout_line_get_x_ranges(line, static_cast<int>(from - base),
                                                       static_cast<int>(to - base), &ranges, &n);
                        palette::highlight.set_source(cr, appearance);
                        // One selection can cover several separate stretches of a line when text
                        // directions mix, so Pango returns `n` pairs in an array that the caller
                        // frees.
                        for (int k = 0; k < n; ++k) {
                          const double x0 = ranges[2 * k] / static_cast<double>(PANGO_SCALE);
                          const double x1 = ranges[2 * k + 1] / static_cast<double>(PANGO_SCALE);
                          cairo_rectangle(cr, lx + x0, top, x1 - x0, text.line_height);
                        }
                        cairo_fill(cr);
                        g_free(ranges);
                      }
                      cairo_move_to(cr, lx, top + baseline);
                      pango_cairo_show_layout_line(cr, line);
                    });
}

// Needs the width and wrapping used for drawing. A point above the text falls on the first line,
// one below it on the last, and one in the gap between paragraphs on the next line. The appearance
// only affects colors, so either would do.
std::size_t text_index_at(const AttributedText& text, Point p, double width, bool wraps) {
  std::size_t out = 0;
  bool found = false;
  walk_lines(text, Appearance::Light, 0, 0, width, wraps,
             [&](const TextParagraph&, PangoLayoutLine* line, double top, double lx, std::size_t base) {
               if (found && p.y < top) return;
               // Until the point's line is reached, each line overwrites the result of the one
               // before; that is how a point below the text ends on the last line.
               if (p.y < top + text.line_height || !found) {
                 int index = 0, trailing = 0;
                 pango_layout_line_x_to_index(line, static_cast<int>(std::lround((p.x - lx) * PANGO_SCALE)), &index,
                                              &trailing);
                 out = base + static_cast<std::size_t>(index) + (trailing ? 1 : 0);
                 found = p.y < top + text.line_height;
               }
             });
  return out;
}

// Gives the empty view usable line measures until `set_text` replaces them with those of the new
// text.
ScrollTextView::ScrollTextView() {
  text_.line_height = text_styles::mono().line_height;
  text_.baseline_offset = text_styles::mono().baseline_offset;
}

void ScrollTextView::set_text(AttributedText text) {
  text_ = std::move(text);
  // The old offsets mean nothing in the new text. The scroll offset is kept but limited again: at
  // 500, with a new text 300 high in a view of 200, it becomes 100.
  selection = {0, 0};
  scroll_to(scroll_y_);
  set_needs_display();
}

void ScrollTextView::set_wraps(bool wraps) {
  wraps_ = wraps;
  set_needs_display();
}

// Lays out the whole text on each call, and so do the scroll methods that use it.
double ScrollTextView::document_height() {
  return draw_attributed(nullptr, Appearance::Light, text_, 0, 0, bounds().w, wraps_);
}

void ScrollTextView::scroll_to(double y) {
  // The inner `max` keeps the upper limit from falling below 0 when the text is shorter than the
  // view, as `std::clamp` requires.
  scroll_y_ = std::clamp(y, 0.0, std::max(0.0, document_height() - bounds().h));
  set_needs_display();
}

// The full height is past the last valid offset; `scroll_to` cuts it back.
void ScrollTextView::scroll_to_end() { scroll_to(document_height()); }

// Allows 4 points of slack: with 1000 of text in a view of 200, an offset of 796 counts as the end
// and 795 does not. A text that fits the view is at its end.
bool ScrollTextView::at_end() { return scroll_y_ + bounds().h >= document_height() - 4; }

bool ScrollTextView::scroll_wheel(double dy) {
  scroll_to(scroll_y_ + dy);
  return true;
}

void ScrollTextView::paint(PaintContext& ctx) {
  draw_attributed(ctx.cr, ctx.appearance, text_, 0, -scroll_y_, bounds().w, wraps_, selection);
}

// Adding the scroll offset turns a point in the view into one in the document: y 10 at offset 300
// is 310.
void ScrollTextView::mouse_down(Point in_window) {
  const Point p = from_window(in_window);
  anchor_ = text_index_at(text_, {p.x, p.y + scroll_y_}, bounds().w, wraps_);
  selection = {anchor_, anchor_};
  set_needs_display();
}

void ScrollTextView::mouse_dragged(Point in_window) {
  const Point p = from_window(in_window);
  const std::size_t at = text_index_at(text_, {p.x, p.y + scroll_y_}, bounds().w, wraps_);
  // The anchor stays where the press was, and the ends are put in order because drawing expects
  // the smaller first: anchor 20 dragged back to 12 gives 12 to 20.
  selection = {std::min(anchor_, at), std::max(anchor_, at)};
  set_needs_display();
}

void ScrollTextView::mouse_up(Point in_window) { mouse_dragged(in_window); }

// Reports the whole text, not just the visible part; without a window the rectangle is empty.
std::optional<AccessibilityNode> ScrollTextView::accessibility() const {
  const Window* w = window();
  return AccessibilityNode{"textArea", accessibility_label, text_.plain(), true, w ? rect_to_window(bounds()) : Rect{}};
}

}  // namespace qs::menubar
