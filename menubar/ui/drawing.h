// The drawing kit every window of the menu-bar app rests on: `Palette`, the
// 21 named colours with a light and a dark value each, resolved for the
// appearance being drawn; `TextStyle`, the eight type styles with a fixed
// line height and baseline offset; and `TextBox`, the small text-layout box
// that measures and draws a text with a line limit.
//
// Text is set with Pango on cairo in points (72 dpi), without hinting, so a
// surface scaled by 2 shows exactly the doubled layout. Lines of a box are
// `lineHeight` apart; the baseline of a line sits at round(descender +
// lineHeight) − `baselineOffset` below its top, which centres the capitals
// in the line.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _PangoLayout PangoLayout;
typedef struct _PangoContext PangoContext;

namespace qs::menubar {

// The appearance a view is drawn in. `Other` matches neither the light nor
// the dark one and resolves colours like light.
enum class Appearance { Light, Dark, Other };

struct Rgb {
  double r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// One palette colour: resolved anew for each drawing's appearance.
struct PaletteColor {
  std::string_view name;  // without the "Quillstone." prefix
  std::uint32_t light = 0;
  std::uint32_t dark = 0;

  std::string full_name() const { return "Quillstone." + std::string(name); }
  std::uint32_t value(Appearance appearance) const { return appearance == Appearance::Dark ? dark : light; }
  Rgb resolve(Appearance appearance) const;
  // The resolved colour as the cairo source, alpha 1.
  void set_source(cairo_t* cr, Appearance appearance) const;
};

namespace palette {

constexpr PaletteColor color(std::string_view name, std::uint32_t light, std::uint32_t dark) {
  return PaletteColor{name, light, dark};
}

inline constexpr PaletteColor background = color("background", 0xFAFAF9, 0x0A0A0A);
inline constexpr PaletteColor card = color("card", 0xFFFFFF, 0x171717);
inline constexpr PaletteColor text = color("text", 0x111827, 0xFAFAFA);
inline constexpr PaletteColor mutedText = color("mutedText", 0x737373, 0xA1A1A1);
inline constexpr PaletteColor separator = color("separator", 0xE5E5E5, 0x2E2E2E);
inline constexpr PaletteColor controlBorder = color("controlBorder", 0xD4D4D4, 0x3A3A3A);
inline constexpr PaletteColor primary = color("primary", 0x0F766E, 0x14B8A6);
inline constexpr PaletteColor primaryHover = color("primaryHover", 0x0D6861, 0x30C1B1);
inline constexpr PaletteColor primaryPressed = color("primaryPressed", 0x0C5E58, 0x12A292);
inline constexpr PaletteColor primaryText = color("primaryText", 0xFFFFFF, 0x032F2E);
inline constexpr PaletteColor secondaryFill = color("secondaryFill", 0xFFFFFF, 0x262626);
inline constexpr PaletteColor secondaryHover = color("secondaryHover", 0xF5F5F5, 0x2E2E2E);
inline constexpr PaletteColor secondaryPressed = color("secondaryPressed", 0xE5E5E5, 0x3A3A3A);
inline constexpr PaletteColor disabledFill = color("disabledFill", 0xF5F5F5, 0x262626);
inline constexpr PaletteColor disabledText = color("disabledText", 0xA1A1A1, 0x737373);
inline constexpr PaletteColor field = color("field", 0xFAFAF9, 0x0A0A0A);
inline constexpr PaletteColor highlight = color("highlight", 0xE2F5F2, 0x0C2926);
inline constexpr PaletteColor success = color("success", 0x007A55, 0x00D492);
inline constexpr PaletteColor warning = color("warning", 0xBB4D00, 0xFFB900);
inline constexpr PaletteColor error = color("error", 0xE7000B, 0xFF6467);
inline constexpr PaletteColor destructiveText = color("destructiveText", 0xFFFFFF, 0x0A0A0A);

inline constexpr PaletteColor kAll[] = {background,     card,         text,          mutedText,        separator,
                                        controlBorder,  primary,      primaryHover,  primaryPressed,   primaryText,
                                        secondaryFill,  secondaryHover, secondaryPressed, disabledFill, disabledText,
                                        field,          highlight,    success,       warning,          error,
                                        destructiveText};

}  // namespace palette

enum class TextAlignment { Natural, Center, Right };
enum class LineBreak { WordWrap, TruncateTail, TruncateMiddle };

// The attributes of one use of a style: font, colour, alignment, line
// height, baseline offset and an optional single underline.
struct TextAttributes {
  std::string font;  // a Pango font description
  PaletteColor color;
  TextAlignment alignment = TextAlignment::Natural;
  double line_height = 0;
  double baseline_offset = 0;
  bool underline = false;
};

struct FontMetrics {
  double descender = 0;   // negative: below the baseline
  double cap_height = 0;  // from the font's OS/2 table
};

// A type style; the shared ones are built once on first use.
struct TextStyle {
  std::string font;
  double line_height = 0;
  double baseline_offset = 0;

  // Works out the baseline offset for the font and line height.
  static TextStyle make(std::string font, double line_height);
  // The baseline offset of a font with these metrics: round(descender + L),
  // less half of cap height + L, rounded, and never below 0.
  static double offset_for(FontMetrics metrics, double line_height);

  TextAttributes attributes(PaletteColor color, TextAlignment alignment, bool underline) const;
  // The width of the text in the style's font alone, rounded up to a whole
  // point.
  double width(std::string_view text) const;
  // The same, not rounded.
  double width_exact(std::string_view text) const;
};

namespace text_styles {
const TextStyle& cardTitle();
const TextStyle& status();
const TextStyle& button();
const TextStyle& body();
const TextStyle& small();
const TextStyle& mono();
const TextStyle& code();
const TextStyle& monoStrong();
}  // namespace text_styles

// The metrics of a Pango font description (points).
FontMetrics font_metrics(const std::string& font);

// The one Pango context every measurement and drawing uses (main thread).
PangoContext* text_context();

// A text with its attributes, laid out with a line limit and line-break
// mode into a container whose width is the one last measured.
class TextBox {
 public:
  TextBox(int max_lines, LineBreak line_break);
  ~TextBox();
  TextBox(const TextBox&) = delete;
  TextBox& operator=(const TextBox&) = delete;

  void set_text(std::string text, const TextAttributes& attributes);
  const std::string& text() const { return text_; }
  const std::optional<TextAttributes>& attributes() const { return attributes_; }
  int max_lines() const { return max_lines_; }
  LineBreak line_break() const { return line_break_; }

  // Lays the text out `width` wide and returns its line count times
  // `line_height`, at least one line. The container keeps the width.
  double height(double width, double line_height);
  // The lines the last layout shows (at least 1).
  int line_count();
  // Draws every line with its top-left corner at (x, y).
  void draw(cairo_t* cr, Appearance appearance, double x, double y);
  // The laid-out text of each line shown (for tests and accessibility).
  std::string line_text(int index);

 private:
  PangoLayout* layout();
  int visible_lines();

  int max_lines_;
  LineBreak line_break_;
  std::string text_;
  std::optional<TextAttributes> attributes_;
  std::optional<double> width_;
  PangoLayout* layout_ = nullptr;
  bool dirty_ = true;
};

}  // namespace qs::menubar
