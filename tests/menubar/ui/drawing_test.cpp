// The palette, the text styles and the text box on the pinned DejaVu fonts.
#include <gtest/gtest.h>

#include "menubar/ui/drawing.h"

namespace qs::menubar {
namespace {

// Pins the values that painting and layout rest on: colours for each appearance, offsets and
// widths derived from font metrics, and the heights and truncation of wrapped text. Colours are
// checked both as numbers and as a painted pixel. The text box tests set a text, measure it at a
// width with height(), and for truncation then read the line back.
TEST(Palette, ResolvesPerAppearance) {
  EXPECT_EQ(palette::text.value(Appearance::Dark), 0xFAFAFAu);
  EXPECT_EQ(palette::text.value(Appearance::Other), 0x111827u);
  EXPECT_EQ(palette::text.value(Appearance::Light), 0x111827u);
  EXPECT_EQ(palette::error.resolve(Appearance::Dark), (Rgb{1.0, 100 / 255.0, 103 / 255.0}));
  EXPECT_EQ(palette::mutedText.full_name(), "Quillstone.mutedText");
  EXPECT_EQ(std::size(palette::kAll), 21u);
}

TEST(Palette, SetSourcePaintsTheResolvedValue) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  // The expected words carry FF in the top byte because the image has an alpha channel and the
  // colours are opaque.
  for (auto [appearance, expected] : {std::pair{Appearance::Light, 0xFFFAFAF9u}, {Appearance::Dark, 0xFF0A0A0Au}}) {
    palette::background.set_source(cr, appearance);
    cairo_paint(cr);
    cairo_surface_flush(surface);
    EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface)), expected);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// The second case by the same steps: round(-10 + 4) = -6, less (12 + 4) / 2 = 8 gives -14, which
// becomes 0.
TEST(TextStyles, BaselineOffsetIsClampedAtZero) {
  // round(-3 + 18) = 15; round(15 - (9 + 18) / 2) = round(1.5) = 2.
  EXPECT_EQ(TextStyle::offset_for({-3, 9}, 18), 2);
  // Half rounds away from zero on the negative side too, then clamps.
  EXPECT_EQ(TextStyle::offset_for({-10, 12}, 4), 0);
  for (const TextStyle* s : {&text_styles::cardTitle(), &text_styles::body(), &text_styles::small()})
    EXPECT_GE(s->baseline_offset, 0);
}

TEST(TextStyles, MetricsComeFromTheFont) {
  const FontMetrics m = font_metrics(text_styles::body().font);
  // DejaVu Sans: descender -483 and cap height 1491 of 2048 units.
  EXPECT_NEAR(m.descender, -13 * 483 / 2048.0, 1e-9);
  EXPECT_NEAR(m.cap_height, 13 * 1491 / 2048.0, 1e-9);
  // At a line height of 18: round(-3.07 + 18) = 15, less (9.46 + 18) / 2 = 13.73 gives 1.27, which
  // rounds to 1.
  EXPECT_EQ(text_styles::body().baseline_offset, 1);
  // Two separate style objects that share one font.
  EXPECT_NE(&text_styles::status(), &text_styles::button());
  EXPECT_EQ(text_styles::status().font, text_styles::button().font);
}

TEST(TextStyles, WidthRoundsUp) {
  const double w = text_styles::body().width("Update");
  // A width equal to its own ceiling is a whole number.
  EXPECT_EQ(w, std::ceil(w));
  EXPECT_GT(w, 40);
  EXPECT_LT(w, 60);
  EXPECT_EQ(text_styles::body().width(""), 0);
  EXPECT_GT(text_styles::button().width("Update"), w);  // semibold is wider
}

TEST(TextBoxHeight, LinesTimesLineHeight) {
  const std::string three_lines = "Sign in there and choose Link";
  TextBox empty(0, LineBreak::WordWrap);
  empty.set_text("", text_styles::body().attributes(palette::text, TextAlignment::Natural, false));
  // An empty text still takes one line.
  EXPECT_EQ(empty.height(100, 18), 18);
  TextBox open(0, LineBreak::WordWrap);
  open.set_text(three_lines, text_styles::body().attributes(palette::text, TextAlignment::Natural, false));
  // The text wraps to three lines at this width, 3 * 18 = 54; a limit of 0 leaves the count open,
  // while the limit of 1 below holds it to 18.
  EXPECT_EQ(open.height(100, 18), 54);
  TextBox one(1, LineBreak::WordWrap);
  one.set_text(three_lines, text_styles::body().attributes(palette::text, TextAlignment::Natural, false));
  EXPECT_EQ(one.height(100, 18), 18);
}

TEST(TextBoxHeight, TruncationEndsWithAnEllipsis) {
  TextBox tail(1, LineBreak::TruncateTail);
  tail.set_text("Start Quillstone when I sign in",
                text_styles::body().attributes(palette::text, TextAlignment::Natural, false));
  EXPECT_EQ(tail.height(80, 18), 18);
  const std::string line = tail.line_text(0);
  EXPECT_NE(line.find("\u2026"), std::string::npos) << line;
  // The ellipsis is three bytes in UTF-8, so starting at size - 3 means that it ends the line.
  EXPECT_EQ(line.rfind("\u2026"), line.size() - 3) << line;
  TextBox three(3, LineBreak::TruncateTail);
  // One word of 400 letters offers no space to wrap at, yet it still fills all three lines.
  three.set_text(std::string(400, 'x') + " end", text_styles::body().attributes(palette::error, TextAlignment::Natural, false));
  EXPECT_EQ(three.height(200, 18), 54);
  TextBox middle(1, LineBreak::TruncateMiddle);
  middle.set_text("A very long computer name that does not fit",
                  text_styles::cardTitle().attributes(palette::text, TextAlignment::Natural, false));
  // Called for its layout at width 120, which the line read next comes from; the height itself is
  // not needed.
  middle.height(120, 20);
  const std::string m = middle.line_text(0);
  EXPECT_EQ(m.substr(0, 1), "A");
  EXPECT_EQ(m.substr(m.size() - 1), "t");
}

}  // namespace
}  // namespace qs::menubar
