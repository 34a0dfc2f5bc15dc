#include "menubar/ui/text_view.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace qs::menubar {

namespace {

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
    pango_attr_list_insert(attrs, font);
    const std::uint32_t v = run.color.value(appearance);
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
  pango_layout_set_indent(layout, static_cast<int>(std::lround((p.first_indent - p.head_indent) * PANGO_SCALE)));
  if (wraps) {
    pango_layout_set_width(layout, static_cast<int>(std::lround(std::max(1.0, width - origin) * PANGO_SCALE)));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  return layout;
}

}  // namespace

double draw_attributed(cairo_t* cr, Appearance appearance, const AttributedText& text, double x, double y,
                       double width, bool wraps) {
  const double line_height = text.line_height;
  const FontMetrics metrics = font_metrics(text_styles::mono().font);
  const double baseline = std::round(metrics.descender + line_height) - text.baseline_offset;
  double top = y;
  for (const TextParagraph& p : text.paragraphs) {
    top += p.space_before;
    PangoLayout* layout = paragraph_layout(p, appearance, width, wraps);
    const int lines = std::max(1, pango_layout_get_line_count(layout));
    if (cr) {
      const double origin = std::min(p.first_indent, p.head_indent);
      PangoLayoutIter* iter = pango_layout_get_iter(layout);
      int i = 0;
      do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        cairo_move_to(cr, x + origin + logical.x / static_cast<double>(PANGO_SCALE), top + i * line_height + baseline);
        pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(iter));
        ++i;
      } while (pango_layout_iter_next_line(iter));
      pango_layout_iter_free(iter);
    }
    g_object_unref(layout);
    top += lines * line_height + p.space_after;
  }
  return top - y;
}

ScrollTextView::ScrollTextView() {
  text_.line_height = text_styles::mono().line_height;
  text_.baseline_offset = text_styles::mono().baseline_offset;
}

void ScrollTextView::set_text(AttributedText text) {
  text_ = std::move(text);
  selection = {0, 0};
  scroll_to(scroll_y_);
  set_needs_display();
}

void ScrollTextView::set_wraps(bool wraps) {
  wraps_ = wraps;
  set_needs_display();
}

double ScrollTextView::document_height() {
  return draw_attributed(nullptr, Appearance::Light, text_, 0, 0, bounds().w, wraps_);
}

void ScrollTextView::scroll_to(double y) {
  scroll_y_ = std::clamp(y, 0.0, std::max(0.0, document_height() - bounds().h));
  set_needs_display();
}

void ScrollTextView::scroll_to_end() { scroll_to(document_height()); }

bool ScrollTextView::at_end() { return scroll_y_ + bounds().h >= document_height() - 4; }

bool ScrollTextView::scroll_wheel(double dy) {
  scroll_to(scroll_y_ + dy);
  return true;
}

void ScrollTextView::paint(PaintContext& ctx) {
  draw_attributed(ctx.cr, ctx.appearance, text_, 0, -scroll_y_, bounds().w, wraps_);
}

std::optional<AccessibilityNode> ScrollTextView::accessibility() const {
  const Window* w = window();
  return AccessibilityNode{"textArea", accessibility_label, text_.plain(), true, w ? rect_to_window(bounds()) : Rect{}};
}

}  // namespace qs::menubar
