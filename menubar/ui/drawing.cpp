/*
 * Resolves palette colours for cairo, and measures, lays out and draws text through one shared
 * Pango context. TextStyle::make reads a font's metrics and derives the baseline offset, which
 * attributes() then carries into a TextBox. The box works lazily: set_text marks its layout stale,
 * and the next measurement or draw rebuilds it. Callers set the text, call height to fix the
 * width, then draw, because wrapping, truncation and alignment depend on that width. The context
 * and the metrics cache are shared without a lock, so they belong to one thread.
 */
#include "menubar/ui/drawing.h"

#include <hb-ot.h>
#include <hb.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <map>

namespace qs::menubar {

namespace {

// The fonts of the app: the system font and its monospaced companion.
constexpr const char* kSystemFamily = "DejaVu Sans";
constexpr const char* kMonoFamily = "DejaVu Sans Mono";

// Gives, for example, "DejaVu Sans, Semi-Bold 13". The comma ends the family list, so Pango reads
// the words after it as weight and size.
std::string font_name(const char* family, const char* weight, int points) {
  return std::string(family) + ", " + weight + " " + std::to_string(points);
}

// Halves go away from zero: 2.5 gives 3 and −2.5 gives −3. offset_for and TextBox::draw both round
// through here, so their baselines agree.
double round_half_away(double x) { return std::round(x); }

PangoAlignment pango_alignment(TextAlignment a) {
  switch (a) {
    case TextAlignment::Center: return PANGO_ALIGN_CENTER;
    case TextAlignment::Right: return PANGO_ALIGN_RIGHT;
    case TextAlignment::Natural: break;
  }
  return PANGO_ALIGN_LEFT;
}

// The caller owns the result and must release it with pango_font_description_free.
PangoFontDescription* description(const std::string& font) {
  return pango_font_description_from_string(font.c_str());
}

}  // namespace

// Splits 0xRRGGBB into channels from 0 to 1: 0x0F766E has red 0x0F, which is 15 / 255, about
// 0.059.
Rgb PaletteColor::resolve(Appearance appearance) const {
  const std::uint32_t v = value(appearance);
  return Rgb{static_cast<double>((v >> 16) & 0xFF) / 255.0, static_cast<double>((v >> 8) & 0xFF) / 255.0,
             static_cast<double>(v & 0xFF) / 255.0};
}

void PaletteColor::set_source(cairo_t* cr, Appearance appearance) const {
  const Rgb c = resolve(appearance);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, 1.0);
}

// Built on the first call and kept for the life of the process, so callers must not unref it.
PangoContext* text_context() {
  static PangoContext* context = [] {
    PangoFontMap* map = pango_cairo_font_map_new();
    // At 72 dpi one point is one cairo unit, so a 13-point font is 13 units in size.
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72.0);
    PangoContext* ctx = pango_font_map_create_context(map);
    // The context holds its own reference to the font map, so ours can go.
    g_object_unref(map);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    // Hinted metrics or whole-pixel glyph positions (also turned off below) would round advances
    // to the pixel grid, and a text measured at scale 1 would no longer match its drawing at scale
    // 2.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(ctx, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    pango_context_set_language(ctx, pango_language_from_string("en"));
    return ctx;
  }();
  return context;
}

FontMetrics font_metrics(const std::string& font) {
  // Measured once per font: drawing asks for them on every line.
  static std::map<std::string, FontMetrics, std::less<>> cache;
  if (auto it = cache.find(font); it != cache.end()) return it->second;
  PangoFontDescription* desc = description(font);
  PangoFont* loaded = pango_context_load_font(text_context(), desc);
  const double size = pango_font_description_get_size(desc) / static_cast<double>(PANGO_SCALE);
  pango_font_description_free(desc);
  FontMetrics out;
  // The zero metrics of a font that fails to load are not cached, so the next call tries again.
  if (!loaded) return out;
  // The OS/2 and hhea values straight from the face, in font units.
  hb_font_t* hb = pango_font_get_hb_font(loaded);
  hb_face_t* face = hb_font_get_face(hb);
  // A second font on the same face: setting its scale to the units per em makes the metrics come
  // back in font units, and leaves the font Pango uses untouched.
  hb_font_t* plain = hb_font_create(face);
  const unsigned upem = hb_face_get_upem(face);
  hb_font_set_scale(plain, static_cast<int>(upem), static_cast<int>(upem));
  hb_position_t descender = 0, cap = 0;
  hb_ot_metrics_get_position_with_fallback(plain, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descender);
  hb_ot_metrics_get_position_with_fallback(plain, HB_OT_METRICS_TAG_CAP_HEIGHT, &cap);
  hb_font_destroy(plain);
  g_object_unref(loaded);
  // Font units to points: a descender of −512 in an em of 2048 units at size 12 gives 12 × −512 /
  // 2048 = −3.
  out.descender = size * descender / static_cast<double>(upem);
  out.cap_height = size * cap / static_cast<double>(upem);
  cache.emplace(font, out);
  return out;
}

// With descender −3, cap height 9.5 and line height 18, a is 15 and b is round(15 − 13.75) = 1.
// The baseline then sits at 15 − 1 = 14, leaving 4.5 points above the capitals and 4 below.
double TextStyle::offset_for(FontMetrics m, double line_height) {
  const double a = round_half_away(m.descender + line_height);
  const double b = round_half_away(a - (m.cap_height + line_height) / 2);
  return b >= 0 ? b : 0;
}

TextStyle TextStyle::make(std::string font, double line_height) {
  // Worked out before the return statement moves `font` away.
  const double offset = offset_for(font_metrics(font), line_height);
  return TextStyle{std::move(font), line_height, offset};
}

TextAttributes TextStyle::attributes(PaletteColor color, TextAlignment alignment, bool underline) const {
  return TextAttributes{font, color, alignment, line_height, baseline_offset, underline};
}

// A width of 40.2 gives 41, while 40.0000001 stays 40.
double TextStyle::width(std::string_view text) const {
  // Whole Pango units to points; a hair of float noise is not a point.
  return std::ceil(width_exact(text) - 1e-6);
}

// The layout gets no width, so nothing wraps; a text with line breaks reports its widest line.
// Each call builds and frees a layout of its own.
double TextStyle::width_exact(std::string_view text) const {
  PangoLayout* layout = pango_layout_new(text_context());
  PangoFontDescription* desc = description(font);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return logical.width / static_cast<double>(PANGO_SCALE);
}

namespace text_styles {

// Each style is a function static, so its font is loaded and measured on the first call, not at
// program start.
#define QS_TEXT_STYLE(name, family, weight, points, line)                              \
  const TextStyle& name() {                                                            \
    static const TextStyle style = TextStyle::make(font_name(family, weight, points), line); \
    return style;                                                                      \
  }

QS_TEXT_STYLE(cardTitle, kSystemFamily, "Semi-Bold", 15, 20)
QS_TEXT_STYLE(status, kSystemFamily, "Semi-Bold", 13, 18)
QS_TEXT_STYLE(button, kSystemFamily, "Semi-Bold", 13, 18)
QS_TEXT_STYLE(body, kSystemFamily, "Normal", 13, 18)
QS_TEXT_STYLE(small, kSystemFamily, "Normal", 12, 16)
QS_TEXT_STYLE(mono, kMonoFamily, "Normal", 12, 16)
QS_TEXT_STYLE(code, kMonoFamily, "Medium", 17, 22)
QS_TEXT_STYLE(monoStrong, kMonoFamily, "Semi-Bold", 12, 16)

#undef QS_TEXT_STYLE

}  // namespace text_styles

TextBox::TextBox(int max_lines, LineBreak line_break) : max_lines_(max_lines), line_break_(line_break) {}

TextBox::~TextBox() {
  if (layout_) g_object_unref(layout_);
}

// Only stores the values; layout() applies them when a measurement or drawing next needs them.
void TextBox::set_text(std::string text, const TextAttributes& attributes) {
  text_ = std::move(text);
  attributes_ = attributes;
  dirty_ = true;
}

// Returns the box's one layout, rebuilt first if the text, attributes or width changed. The box
// keeps ownership, and the pointer stays the same across rebuilds.
PangoLayout* TextBox::layout() {
  if (!layout_) layout_ = pango_layout_new(text_context());
  if (!dirty_) return layout_;
  dirty_ = false;
  pango_layout_set_text(layout_, text_.data(), static_cast<int>(text_.size()));
  // A new list replaces the old one on every rebuild, even when it is empty, so an underline from
  // earlier attributes does not linger.
  PangoAttrList* list = pango_attr_list_new();
  if (attributes_) {
    PangoFontDescription* desc = description(attributes_->font);
    pango_layout_set_font_description(layout_, desc);
    pango_font_description_free(desc);
    pango_layout_set_alignment(layout_, pango_alignment(attributes_->alignment));
    if (attributes_->underline) pango_attr_list_insert(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  }
  pango_layout_set_attributes(layout_, list);
  pango_attr_list_unref(list);
  // Pango wants its own units, 1024 to the point, and takes −1 as no width limit. That is the case
  // until height has been called.
  pango_layout_set_width(layout_, width_ ? static_cast<int>(std::lround(*width_ * PANGO_SCALE)) : -1);
  pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
  switch (line_break_) {
    case LineBreak::WordWrap:
      pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_NONE);
      break;
    case LineBreak::TruncateTail:
      pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END);
      break;
    case LineBreak::TruncateMiddle:
      pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_MIDDLE);
      break;
  }
  // A truncating box keeps its lines to the limit (one line without one);
  // a wrapping box lays out everything and shows the first lines.
  if (line_break_ != LineBreak::WordWrap) pango_layout_set_height(layout_, -(max_lines_ > 0 ? max_lines_ : 1));
  return layout_;
}

// Pango may have laid out more lines than the box shows: five wrapped lines with a limit of 2
// count as 2. A limit of 0 or less means no limit.
int TextBox::visible_lines() {
  int lines = pango_layout_get_line_count(layout());
  if (max_lines_ > 0 && lines > max_lines_) lines = max_lines_;
  return lines;
}

// Always lays out again, even for an unchanged width. Three visible lines at 16 give 48. Pass the
// line height of the attributes, since draw spaces the lines by that one.
double TextBox::height(double width, double line_height) {
  width_ = width;
  dirty_ = true;
  return std::max(1, visible_lines()) * line_height;
}

int TextBox::line_count() { return std::max(1, visible_lines()); }

// An index past the last laid-out line gives an empty string.
std::string TextBox::line_text(int index) {
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout(), index);
  if (!line) return {};
  // An ellipsized line's runs hold the ellipsis; read the glyph items.
  std::string out;
  for (GSList* run = line->runs; run; run = run->next) {
    auto* item = static_cast<PangoGlyphItem*>(run->data);
    const PangoItem* pi = item->item;
    if (pi->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS) {
      out += "\u2026";
      continue;
    }
    // Item offsets and lengths are bytes into the layout's text, which matches text_ because
    // layout() has just brought it up to date.
    out.append(text_.data() + pi->offset, static_cast<std::size_t>(pi->length));
  }
  return out;
}

// Draws nothing before the first set_text. Lines are placed one by one, since Pango would space
// them by the font's own height instead of the style's line height.
void TextBox::draw(cairo_t* cr, Appearance appearance, double x, double y) {
  if (!attributes_) return;
  PangoLayout* lay = layout();
  const double line_height = attributes_->line_height;
  const FontMetrics metrics = font_metrics(attributes_->font);
  const double baseline = round_half_away(metrics.descender + line_height) - attributes_->baseline_offset;
  cairo_save(cr);
  attributes_->color.set_source(cr, appearance);
  const int lines = visible_lines();
  for (int i = 0; i < lines; ++i) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(lay, i);
    PangoRectangle logical;
    // These extents are relative to the line's own start and leave out the layout's alignment, so
    // dx is worked out here. In a width of 100, a 60-point line moves by 20 when centred and by 40
    // when right-aligned.
    pango_layout_line_get_extents(line, nullptr, &logical);
    // Alignment within the container: the line's own x offset.
    double dx = 0;
    if (width_ && attributes_->alignment != TextAlignment::Natural) {
      const double free = *width_ - logical.width / static_cast<double>(PANGO_SCALE);
      dx = attributes_->alignment == TextAlignment::Center ? free / 2 : free;
    }
    cairo_move_to(cr, x + dx + logical.x / static_cast<double>(PANGO_SCALE), y + i * line_height + baseline);
    pango_cairo_show_layout_line(cr, line);
  }
  cairo_restore(cr);
}

}  // namespace qs::menubar
