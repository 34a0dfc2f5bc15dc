// Viewer capabilities: the strict members, the lenient screen and window,
// the whole-number rule of `scale`, the array form.
#include "protocol/capabilities.h"

#include <gtest/gtest.h>

#include "protocol/signal.h"
#include "tests/protocol/wire_test_util.h"

namespace qs::protocol {
namespace {

using testing::Case;
using testing::compact;
using testing::error_of;
using testing::without_position;

// Capabilities as the host reads them: the `caps` of a `hello`.
Result<ViewerCapabilities> read_caps(std::string_view caps) {
  // The argument is pasted in as raw JSON, so even text that breaks the rules reaches the parser
  // unchanged.
  std::string text = R"({"type":"hello","from":"viewer","sessionId":"s","caps":)" + std::string(caps) + "}";
  auto r = SignalMessage::from_json_text(text);
  // Positions would count the `hello` wrapped around the text, so they are removed before errors
  // are compared.
  if (!r) return fail(without_position(r.error().to_string()));
  return std::get<SignalMessage::Hello>(*r).caps;
}

ViewerCapabilities caps_of(std::string_view caps) {
  auto r = read_caps(caps);
  EXPECT_TRUE(r.has_value()) << caps << ": " << (r ? "" : r.error().to_string());
  // After a failed read the caller gets default capabilities, so a loop over rows records the
  // failure and goes on.
  return r ? *r : ViewerCapabilities{};
}

// The member `key` of capabilities read from text (inside a `hello`) and,
// unless the JSON repeats a key (an in-memory value keeps one member of
// those), the same read from an in-memory value by `lenient`.
template <class X>
std::optional<X> lenient_member(std::string_view key, std::string_view json, bool repeats_a_key,
                                std::optional<X> (*lenient)(JsonView), std::optional<X> ViewerCapabilities::*member) {
  // The two required members come first, with the member under test as the last one. For `display`
  // and null the text is {"maxFps":1,"maxHeight":1,"display":null}; caps_of also checks that a bad
  // lenient member does not fail the whole record.
  auto caps = caps_of(R"({"maxFps":1,"maxHeight":1,")" + std::string(key) + "\":" + std::string(json) + "}");
  if (!repeats_a_key) {
    auto v = parse_value(json);
    EXPECT_TRUE(v.has_value()) << json;
    // Reading from text and reading from a parsed value must agree on each row, so a rule changed
    // in one reader has to change in the other.
    EXPECT_EQ(lenient(JsonView(*v)), caps.*member) << json;
  }
  return caps.*member;
}

std::optional<ViewerDisplay> display_of(std::string_view json, bool repeats_a_key) {
  return lenient_member("display", json, repeats_a_key, &lenient_display, &ViewerCapabilities::display);
}

std::optional<ViewerWindow> window_of(std::string_view json, bool repeats_a_key) {
  return lenient_member("window", json, repeats_a_key, &lenient_window, &ViewerCapabilities::window);
}

TEST(ViewerCapabilities, ReadsWithDefaultsAndWritesEveryPlainMember) {
  auto c = caps_of(R"({"maxFps":60,"maxHeight":1080})");
  EXPECT_EQ(c, (ViewerCapabilities{60, 1080, {}, "", false, std::nullopt, std::nullopt}));
  // The plain members are written even at their defaults, whereas an absent display or window is
  // left out.
  EXPECT_EQ(compact(c), R"({"maxFps":60,"maxHeight":1080,"codecs":[],"userAgent":"","localCursor":false})");

  auto full = caps_of(
      R"({"window":{"width":800,"height":600},"display":{"width":1512,"height":982,"scale":2,"refresh":120},)"
      R"j("localCursor":true,"userAgent":"QuillstoneClient/0.1.87 (macos)","codecs":["video/H265","video/H264","video/H264"],)j"
      R"("maxHeight":2160,"maxFps":120,"other":[1,{"x":null}]})");
  // Members are read in any order but written in declaration order. Repeated codecs are kept as
  // sent, and the unknown member `other` is skipped with its nested value.
  EXPECT_EQ(compact(full),
            R"({"maxFps":120,"maxHeight":2160,"codecs":["video/H265","video/H264","video/H264"],)"
            R"j("userAgent":"QuillstoneClient/0.1.87 (macos)","localCursor":true,)j"
            R"("display":{"width":1512,"height":982,"scale":2,"refresh":120},"window":{"width":800,"height":600}})");
}

TEST(ViewerCapabilities, StrictMembersFailTheRecord) {
  // Defaults stand in for missing members only, so an explicit null fails. A whole number with a
  // fraction part, 60.0, is no u32, and 4294967296 is one above its maximum. Repeating `display`
  // or `window` fails the record even though their contents are read leniently. The array form
  // needs its first two elements and takes at most seven; too short and too long give differently
  // worded errors.
  const Case cases[] = {
      {R"({"maxFps":60})", "missing field `maxHeight`"},
      {R"({})", "missing field `maxFps`"},
      {R"({"maxFps":60.0,"maxHeight":1})", "invalid type: floating point `60.0`, expected u32"},
      {R"({"maxFps":-1,"maxHeight":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"maxFps":4294967296,"maxHeight":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"maxFps":1,"maxHeight":1,"localCursor":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"maxFps":1,"maxHeight":1,"localCursor":null})", "invalid type: null, expected a boolean"},
      {R"({"maxFps":1,"maxHeight":1,"codecs":["video/H264",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"maxFps":1,"maxHeight":1,"codecs":null})", "invalid type: null, expected a sequence"},
      {R"({"maxFps":1,"maxHeight":1,"userAgent":null})", "invalid type: null, expected a string"},
      {R"({"maxFps":1,"maxHeight":1,"display":"x","display":{"width":1,"height":1}})", "duplicate field `display`"},
      {R"({"maxFps":1,"maxHeight":1,"window":null,"window":null})", "duplicate field `window`"},
      {R"({"maxFps":1,"maxFps":1,"maxHeight":1})", "duplicate field `maxFps`"},
      {R"([60])", "invalid length 1, expected struct ViewerCapabilities with 7 elements"},
      {R"([])", "invalid length 0, expected struct ViewerCapabilities with 7 elements"},
      {R"([60,1080,[],"",false,null,null,1])", "invalid length 8, expected 7 elements in sequence"},
      {R"("60x1080")", "invalid type: string \"60x1080\", expected struct ViewerCapabilities"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_caps(c.input)), c.expect) << c.input;
}

TEST(ViewerCapabilities, ArrayFormTakesDefaultsForTheRest) {
  EXPECT_EQ(caps_of("[60,1080]"), (ViewerCapabilities{60, 1080, {}, "", false, std::nullopt, std::nullopt}));
  // The nested display and window may be arrays too. The display gives only width and height, so
  // scale becomes 1.0 and refresh 0.
  EXPECT_EQ(caps_of(R"([60,1080,["video/H264"],"ua",true,[1512,982],[800,600]])"),
            (ViewerCapabilities{60, 1080, {"video/H264"}, "ua", true, ViewerDisplay{1512, 982, 1.0, 0},
                                ViewerWindow{800, 600}}));
  // A bad display or window in the array form becomes none, as in the object form, and does not
  // stop the read.
  EXPECT_EQ(caps_of(R"([60,1080,[],"",false,"bad","bad"])"),
            (ViewerCapabilities{60, 1080, {}, "", false, std::nullopt, std::nullopt}));
}

TEST(ViewerCapabilities, LenientDisplay) {
  struct Row {
    std::string_view json;
    std::optional<ViewerDisplay> expect;
    // Set where a key occurs twice, even an unknown one; it turns off the comparison with the
    // in-memory reader.
    bool repeats_a_key = false;
  };
  // Width and height are checked against 0 to 65535 before they are rounded: 65535.01 and -0.2 are
  // refused although they would round into range. Halves round up, so 1511.5 gives 1512 and 2.5
  // gives 3. A refresh out of range becomes 0 and keeps the display, but one of the wrong type
  // drops it. Scale has no range check. A repeated known key drops the display, a repeated unknown
  // key does not.
  const Row rows[] = {
      {"null", std::nullopt},
      {R"("1920x1080")", std::nullopt},
      {R"({"width":1512})", std::nullopt},
      {R"({"height":982})", std::nullopt},
      {"true", std::nullopt},
      {"5", std::nullopt},
      {"[1512]", std::nullopt},
      {"[1512,982,2,60,1]", std::nullopt},
      {R"([1512,"982"])", std::nullopt},
      {R"({"width":1512,"height":982,"scale":"2"})", std::nullopt},
      {R"({"width":1512,"height":982,"refresh":null})", std::nullopt},
      {R"({"width":1512,"height":982,"width":1512})", std::nullopt, true},
      {R"({"width":1512,"height":982,"scale":2,"scale":2})", std::nullopt, true},
      {R"({"width":-0.2,"height":982})", std::nullopt},
      {R"({"width":65535.5,"height":982})", std::nullopt},
      {R"({"width":65535.01,"height":982})", std::nullopt},
      {R"({"width":1512,"height":70000})", std::nullopt},
      {"[1512,982]", ViewerDisplay{1512, 982, 1.0, 0}},
      {"[1512,982,2]", ViewerDisplay{1512, 982, 2.0, 0}},
      {"[1512,982,2,59.5]", ViewerDisplay{1512, 982, 2.0, 60}},
      {R"({"width":0,"height":0,"scale":0})", ViewerDisplay{0, 0, 0.0, 0}},
      {R"({"width":1511.5,"height":981.49,"scale":1.5})", ViewerDisplay{1512, 981, 1.5, 0}},
      {R"({"width":0.5,"height":2.5})", ViewerDisplay{1, 3, 1.0, 0}},
      {R"({"width":65535,"height":-0.0})", ViewerDisplay{65535, 0, 1.0, 0}},
      {R"({"width":1,"height":1,"refresh":120.4})", ViewerDisplay{1, 1, 1.0, 120}},
      {R"({"width":1,"height":1,"refresh":-1})", ViewerDisplay{1, 1, 1.0, 0}},
      {R"({"width":1,"height":1,"refresh":70000})", ViewerDisplay{1, 1, 1.0, 0}},
      {R"({"width":1,"height":1,"scale":-3e300})", ViewerDisplay{1, 1, -3e300, 0}},
      {R"({"refresh":60,"scale":2,"height":2,"width":3,"other":"x","other":{}})", ViewerDisplay{3, 2, 2.0, 60}, true},
  };
  for (const auto& r : rows) EXPECT_EQ(display_of(r.json, r.repeats_a_key), r.expect) << r.json;
}

TEST(ViewerCapabilities, LenientWindow) {
  struct Row {
    std::string_view json;
    std::optional<ViewerWindow> expect;
    bool repeats_a_key = false;
  };
  // Unlike a display, a window must be at least 1 each way, again checked before rounding: 0.99 is
  // refused, though it would round to 1, while 1.5 gives 2. The array form takes exactly two
  // elements, and an unknown `scale` is ignored whatever its type.
  const Row rows[] = {
      {"null", std::nullopt},
      {R"({"width":0,"height":800})", std::nullopt},
      {R"({"width":0.99,"height":800})", std::nullopt},
      {R"({"width":65535.5,"height":800})", std::nullopt},
      {R"({"width":800})", std::nullopt},
      {R"({"width":800,"height":600,"height":600})", std::nullopt, true},
      {R"({"width":true,"height":600})", std::nullopt},
      {"[800,600,1]", std::nullopt},
      {"[800]", std::nullopt},
      {R"("800x600")", std::nullopt},
      {R"({"width":1.5,"height":800})", ViewerWindow{2, 800}},
      {R"({"width":1,"height":65535,"scale":"x"})", ViewerWindow{1, 65535}},
      {"[800,600.5]", ViewerWindow{800, 601}},
  };
  for (const auto& r : rows) EXPECT_EQ(window_of(r.json, r.repeats_a_key), r.expect) << r.json;
}

TEST(ViewerCapabilities, ScaleIsWrittenByTheWholeNumberRule) {
  // A scale of 2.0 is written as 2, without a fraction.
  ViewerCapabilities c{60, 1080, {}, "", true, ViewerDisplay{1512, 982, 2.0, 120}, std::nullopt};
  EXPECT_EQ(compact(c),
            R"({"maxFps":60,"maxHeight":1080,"codecs":[],"userAgent":"","localCursor":true,)"
            R"("display":{"width":1512,"height":982,"scale":2,"refresh":120}})");
  JsonValue v;
  c.serialize(v);
  // The in-memory form follows the same rule by storing an integer, so printing it gives the same
  // number text.
  EXPECT_TRUE(v["display"]["scale"].is_number_integer());
  for (double scale : {2.0, 1.75, 1e9, 0.0}) {
    c.display->scale = scale;
    EXPECT_EQ(caps_of(compact(c)).display->scale, scale) << compact(c);
    // `v` still holds the previous round, so serialize has to replace the old scale.
    c.serialize(v);
    EXPECT_EQ(caps_of(print_value(v)).display->scale, scale) << print_value(v);
  }
  c.display->scale = 1.75;
  EXPECT_NE(compact(c).find(R"("scale":1.75)"), std::string::npos);
}

TEST(ViewerDisplay, DebugTextAndOptionalMember) {
  // Debug text keeps the fraction of a whole scale, 2.0, where JSON writes 2.
  EXPECT_EQ((ViewerDisplay{1512, 982, 2.0, 120}).debug_text(),
            "ViewerDisplay { width: 1512, height: 982, scale: 2.0, refresh: 120 }");
  std::string out = "{";
  bool first = true;
  // `first` is carried from call to call so that a comma goes only between members; the caller
  // writes the braces. Here an absent display is written as null, while ViewerCapabilities leaves
  // the member out.
  ViewerDisplay::serialize_member(out, first, "screen", std::nullopt);
  ViewerDisplay::serialize_member(out, first, "main", ViewerDisplay{1, 2, 1.5, 0});
  out += "}";
  EXPECT_EQ(out, R"({"screen":null,"main":{"width":1,"height":2,"scale":1.5,"refresh":0}})");
}

}  // namespace
}  // namespace qs::protocol
