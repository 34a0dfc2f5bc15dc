// Reading page messages: which texts are accepted, what they read as, and
// the payload, input and layout rules behind them.
#include "viewer/shell/from_ui.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "tests/support/case_name.h"

namespace qs::viewer::bridge {
namespace {

// Runs tables of JSON texts and values through the page message reader and checks acceptance apart
// from meaning. Whole messages go through parse first; the tests after it look at the fields, the
// size bound and the nesting depth. Clipboard payloads, input messages and layout regions then
// have tests of their own, because parse accepts a message without applying all of their rules: an
// input action passes with any value, and page_input judges that value separately.
struct ParseCase {
  std::string name;
  std::string text;
  bool accepted;
};
std::string describe(const ParseCase& c) { return c.name; }

// Wraps the members of one action in a whole message. The body is bare members without braces:
// "name":9 becomes {"type":"action","action":{"name":9}}.
std::string act(std::string_view body) { return R"({"type":"action","action":{)" + std::string(body) + "}}"; }

// Many rows come in pairs on either side of a limit, so keep both when a limit moves: pan takes
// 10000 but not 10000.5, keys takes one to six codes, and a code has at most 24 bytes. The value v
// must be written as a whole number below 4294967296, so even 1.0 is refused. An action may be
// named by text or by index, but the message type only by text. Extra keys are ignored for close
// and refused for update.
std::vector<ParseCase> parse_cases() {
  return {
      {"ready without page", R"({"type":"ready","v":1})", true},
      {"ready tag last", R"({"v":1,"page":"p","type":"ready"})", true},
      {"ready without v", R"({"type":"ready","page":"p"})", false},
      {"ready v fraction", R"({"type":"ready","v":1.0})", false},
      {"ready v negative", R"({"type":"ready","v":-1})", false},
      {"ready v too large", R"({"type":"ready","v":4294967296})", false},
      {"type by index refused", R"({"type":0,"v":1})", false},
      {"unknown type", R"({"type":"hello"})", false},
      {"no type", R"({"v":1})", false},
      {"duplicate key", R"({"type":"ready","v":1,"v":1})", false},
      {"duplicate tag", R"({"type":"ready","type":"ready","v":1})", false},
      {"trailing text", R"({"type":"ready","v":1} x)", false},
      {"trailing white space", "{\"type\":\"ready\",\"v\":1}\n ", true},
      {"not json", "ready", false},
      {"settings any value", R"({"type":"settings","settings":[1,2]})", true},
      {"settings changed list", R"({"type":"settings","settings":{},"changed":["fps"]})", true},
      {"settings missing", R"({"type":"settings"})", false},
      {"layout empty", R"({"type":"layout","layout":{}})", true},
      {"layout region missing height", R"({"type":"layout","layout":{"regions":[{"x":1,"y":2,"width":3}]}})",
       false},
      {"layout null handle", R"({"type":"layout","layout":{"handle":null,"scale":2}})", true},
      {"action by index", R"({"type":"action","action":{"name":9}})", true},
      {"action index out of range", R"({"type":"action","action":{"name":34}})", false},
      {"action name anywhere", R"({"type":"action","action":{"factor":2,"x":1,"y":1,"name":"zoom"}})", true},
      {"unknown action", act(R"("name":"explode")"), false},
      {"close with extra key", act(R"("name":"close","extra":1)"), true},
      {"update bare", act(R"("name":"update")"), true},
      {"update by index bare", act(R"("name":26)"), true},
      {"update extra key", act(R"("name":"update","x":1)"), false},
      {"zoom", act(R"("name":"zoom","factor":2,"x":1,"y":1)"), true},
      {"zoom factor 0", act(R"("name":"zoom","factor":0,"x":1,"y":1)"), false},
      {"zoom factor negative", act(R"("name":"zoom","factor":-1,"x":1,"y":1)"), false},
      {"zoom missing y", act(R"("name":"zoom","factor":2,"x":1)"), false},
      {"zoom huge x is infinite", act(R"("name":"zoom","factor":2,"x":1e999,"y":1)"), false},
      {"setZoom", act(R"("name":"setZoom","zoom":0)"), true},
      {"pan 10000", act(R"("name":"pan","dx":10000,"dy":-10000)"), true},
      {"pan 10000.5", act(R"("name":"pan","dx":10000.5,"dy":0)"), false},
      {"panView string", act(R"("name":"panView","on":"yes")"), false},
      {"keys two", act(R"("name":"keys","codes":["ControlLeft","KeyC"])"), true},
      {"keys six", act(R"("name":"keys","codes":["A","B","C","D","E","F"])"), true},
      {"keys seven", act(R"("name":"keys","codes":["A","B","C","D","E","F","G"])"), false},
      {"keys none", act(R"("name":"keys","codes":[])"), false},
      {"keys empty code", act(R"("name":"keys","codes":[""])"), false},
      {"keys hyphen", act(R"("name":"keys","codes":["Key-C"])"), false},
      {"keys 24 bytes", act(R"("name":"keys","codes":["ABCDEFGHIJKLMNOPQRSTUVWX"])"), true},
      {"keys 25 bytes", act(R"("name":"keys","codes":["ABCDEFGHIJKLMNOPQRSTUVWXY"])"), false},
      {"connect canonical", act(R"("name":"connect","device":"0f8fad5b-d9cb-469f-a165-70867728950e")"), true},
      {"connect upper case", act(R"("name":"connect","device":"0F8FAD5B-D9CB-469F-A165-70867728950E")"), false},
      {"connect braces", act(R"("name":"connect","device":"{0f8fad5b-d9cb-469f-a165-70867728950e}")"), false},
      {"connect simple form", act(R"("name":"connect","device":"0f8fad5bd9cb469fa16570867728950e")"), false},
      {"pointer move no button", act(R"("name":"pointer","kind":"move","x":1,"y":2)"), true},
      {"pointer down no button", act(R"("name":"pointer","kind":"down","x":1,"y":2)"), false},
      {"pointer down button 4", act(R"("name":"pointer","kind":"down","x":1,"y":2,"button":4)"), true},
      {"pointer up button 5", act(R"("name":"pointer","kind":"up","x":1,"y":2,"button":5)"), false},
      {"pointer button beyond i16", act(R"("name":"pointer","kind":"move","x":1,"y":2,"button":40000)"), false},
      {"pointer unknown kind", act(R"("name":"pointer","kind":"drag","x":1,"y":2)"), false},
      {"wheel", act(R"("name":"wheel","x":1,"y":2,"dx":-3.5,"dy":10000)"), true},
      {"wheel too far", act(R"("name":"wheel","x":1,"y":2,"dx":0,"dy":10001)"), false},
      {"receiveFile index", act(R"("name":"receiveFile","index":3)"), true},
      {"receiveFile negative", act(R"("name":"receiveFile","index":-3)"), false},
      {"cancelTransfer absent id", act(R"("name":"cancelTransfer")"), true},
      {"cancelTransfer null id", act(R"("name":"cancelTransfer","id":null)"), true},
      {"copyHere text", act(R"("name":"copyHere","payload":{"mime":"text/plain","text":"hi"})"), true},
      {"copyHere mime by index", act(R"("name":"copyHere","payload":{"mime":1,"base64":"AA=="})"), true},
      {"copyHere unknown mime", act(R"("name":"copyHere","payload":{"mime":"image/jpeg","base64":""})"), false},
      {"input any value", act(R"("name":"input","input":{"t":"mm","x":0.5,"y":0.5})"), true},
  };
}

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  // Only acceptance is compared; the text is printed on failure because many rows differ by a
  // single character.
  EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, Parse, ::testing::ValuesIn(parse_cases()), test::DescribedName{});

TEST(ParseResult, ReadsFieldsAndDefaults) {
  auto ready = parse(R"({"type":"ready","v":1})");
  ASSERT_TRUE(ready);
  // A missing page reads as an empty string, not as an error.
  EXPECT_EQ(std::get<from_ui::Ready>(*ready), (from_ui::Ready{1, ""}));

  auto pointer = parse(act(R"("name":"pointer","kind":"move","x":1,"y":2)"));
  ASSERT_TRUE(pointer);
  const Action& a = std::get<from_ui::ActionMsg>(*pointer).action;
  EXPECT_EQ(a.name(), "pointer");
  // A move without a button reads as -1. The table shows that a press without one is refused, so
  // -1 reaches later code only for kinds that need no button.
  EXPECT_EQ(std::get<action::Pointer>(a), (action::Pointer{PointerKind::Move, 1, 2, -1}));

  auto by_index = parse(act(R"("name":9)"));
  ASSERT_TRUE(by_index);
  // An index is resolved to its action, so name() gives the text even when the page sent a number.
  // Reordering the actions would change what index 9 means and break this line.
  EXPECT_EQ(std::get<from_ui::ActionMsg>(*by_index).action.name(), "close");

  auto layout = parse(R"({"type":"layout","layout":{"scale":2,"viewport":{"width":10,"height":20},"modal":true}})");
  ASSERT_TRUE(layout);
  const Layout& l = std::get<from_ui::LayoutMsg>(*layout).layout;
  EXPECT_TRUE(l.modal);
  EXPECT_EQ(l.scale, 2.0);
  // Fields in the layout are optional one by one: this one has no regions and still gives its
  // scale, viewport and modal flag.
  EXPECT_EQ(l.viewport, (Size{10, 20}));
}

TEST(ParseBound, RefusesTextsBeyondTheBoundBeforeReading) {
  // One byte over the bound, though otherwise a valid message.
  std::string text = R"({"type":"ready","v":1})";
  // Pads to exactly the bound. Trailing white space is allowed, so this text passes, and the one
  // extra space added below can be refused only for its length.
  std::string padded = text + std::string(kMaxMessageBytes - text.size(), ' ');
  EXPECT_TRUE(parse(padded).has_value());
  padded.push_back(' ');
  EXPECT_FALSE(parse(padded).has_value());
}

TEST(ParseDepth, DeepNestingIsRefusedWithoutCrashing) {
  // The brackets balance and settings may hold any JSON value, so the syntax gives no ground for
  // refusal. A reader that recursed once per bracket without a limit could exhaust the stack and
  // end the whole test program.
  std::string deep = R"({"type":"settings","settings":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse(deep).has_value());
}

// Makes Base64 text of exactly size bytes before encoding, filled with 0x41 and, by default,
// starting with the PNG signature. Nothing after the signature is a real picture, so the tests
// using it rely on content checking no further than those eight bytes.
std::string png_base64(std::size_t size, bool signature = true) {
  std::vector<std::uint8_t> bytes(size, 0x41);
  const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // The second loop bound keeps sizes below 8 inside the vector: size 7 gives a signature cut
  // short by one byte.
  if (signature)
    for (std::size_t i = 0; i < 8 && i < size; ++i) bytes[i] = sig[i];
  return base64_encode(bytes);
}

TEST(ClipboardPayloadContent, AppliesTheBounds) {
  EXPECT_EQ(ClipboardPayload::content(payload::Text{"hi"}), Content::text("hi"));
  // The text limit is 4194304 bytes, which is 4 MiB, and the limit itself is still accepted.
  EXPECT_TRUE(ClipboardPayload::content(payload::Text{std::string(4194304, 'a')}));
  EXPECT_FALSE(ClipboardPayload::content(payload::Text{std::string(4194305, 'a')}));

  auto eight = ClipboardPayload::content(payload::Png{png_base64(8)});
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->kind, Content::Kind::Image);
  // The size is that of the decoded bytes, not of the Base64 text, which is 12 characters long
  // here.
  EXPECT_EQ(eight->bytes.size(), 8u);
  EXPECT_FALSE(ClipboardPayload::content(payload::Png{png_base64(7)}));
  // The image limit is 67108864 decoded bytes, or 64 MiB. The Base64 text is about a third longer,
  // so a limit applied to the text length would refuse this one.
  EXPECT_TRUE(ClipboardPayload::content(payload::Png{png_base64(67108864)}));
  EXPECT_FALSE(ClipboardPayload::content(payload::Png{png_base64(67108865)}));
  // A JPEG's signature.
  EXPECT_FALSE(ClipboardPayload::content(payload::Png{base64_encode(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0})}));
  EXPECT_FALSE(ClipboardPayload::content(payload::Png{png_base64(16, false)}));
  // Not canonical Base64: padding missing, or bits left over in the padding.
  std::string b = png_base64(10);
  // Ten bytes leave one over after three groups of three, so the text ends in two padding signs.
  // The next two lines depend on that size.
  EXPECT_TRUE(ClipboardPayload::content(payload::Png{b}));
  EXPECT_FALSE(ClipboardPayload::content(payload::Png{b.substr(0, b.size() - 2)}));
  // The last character before the padding carries two bits of data and four that must be zero. B
  // has the value 1, so one of those four is set and the text is refused, although a lenient
  // decoder would take it.
  EXPECT_FALSE(ClipboardPayload::content(payload::Png{b.substr(0, b.size() - 3) + "B=="}));
  EXPECT_FALSE(ClipboardPayload::content(payload::Png{"!!!!"}));
}

struct InputCase {
  std::string name;
  std::string value;
  bool accepted;
};
std::string describe(const InputCase& c) { return c.name; }

class PageInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(PageInput, AcceptsOrRefuses) {
  const InputCase& c = GetParam();
  // Each text in the table is valid JSON, even the bare 3, so a refusal comes from page_input and
  // not from this step.
  auto value = protocol::JsonValue::parse(c.value);
  auto got = page_input(value);
  EXPECT_EQ(got.has_value(), c.accepted) << c.value;
  if (got) {
    // An accepted message must convert back to the value it came from, so page_input may not clamp
    // a number or drop a field on the way.
    EXPECT_EQ(protocol::to_value(*got), value);
  }
}

// A position lies between 0 and 1 on both axes, or is -1 on both; a single -1 is refused. Buttons
// stop at 4 and relative moves at 10000 either way. A key code may have 50 bytes and a key text
// 128. The probe and gp messages are refused from the page whatever they contain.
INSTANTIATE_TEST_SUITE_P(
    Table, PageInput,
    ::testing::ValuesIn(std::vector<InputCase>{
        {"mm inside", R"({"t":"mm","x":1,"y":0})", true},
        {"mm x 1.2", R"({"t":"mm","x":1.2,"y":0.5})", false},
        {"mm both -1", R"({"t":"mm","x":-1,"y":-1})", true},
        {"mm one -1", R"({"t":"mm","x":-1,"y":0.5})", false},
        {"md b0 at -1 -1", R"({"t":"md","b":0,"x":-1,"y":-1})", true},
        {"md b5", R"({"t":"md","b":5,"x":0.5,"y":0.5})", false},
        {"mu b4", R"({"t":"mu","b":4,"x":0.5,"y":0.5})", true},
        {"mr 10000", R"({"t":"mr","dx":10000,"dy":-10000})", true},
        {"mr too far", R"({"t":"mr","dx":10000.5,"dy":0})", false},
        {"mw", R"({"t":"mw","dx":1,"dy":2})", true},
        {"kd 50 byte code", R"({"t":"kd","code":")" + std::string(50, 'K') + R"(","key":""})", true},
        {"kd 51 byte code", R"({"t":"kd","code":")" + std::string(51, 'K') + R"(","key":""})", false},
        {"ku 128 byte key", R"({"t":"ku","code":"KeyA","key":")" + std::string(128, 'a') + R"("})", true},
        {"ku 129 byte key", R"({"t":"ku","code":"KeyA","key":")" + std::string(129, 'a') + R"("})", false},
        {"probe never", R"({"t":"probe","sentAt":1})", false},
        {"gp never", R"({"t":"gp","i":0,"b":[],"a":[]})", false},
        {"not a message", R"({"t":"xx"})", false},
        {"not an object", R"(3)", false},
    }),
    test::DescribedName{});

TEST(LayoutPresence, ConvertsClipsAndSkips) {
  Layout l;
  // In order: a fractional region, one over the top left corner, one without width, one over the
  // right edge, one with a width that is no number, and one wholly outside. The first, second and
  // fourth remain.
  l.regions = {{0.4, 0.6, 10, 10}, {-5, -5, 10, 10}, {0, 0, 0, 10}, {95, 0, 50, 10}, {0, 0, std::nan(""), 1},
               {200, 0, 10, 10}};
  const auto rects = l.presence(2, 200, 100);
  ASSERT_EQ(rects.size(), 3u);
  // Edges round outwards so that a partly covered pixel counts. At scale 2 the left and right
  // edges 0.8 and 20.8 become 0 and 21, and the top and bottom edges 1.2 and 21.2 become 1 and 22,
  // which gives 21 by 21.
  EXPECT_EQ(rects[0], (PixelRect{0, 1, 21, 21}));
  // Scaled, this region runs from -10 to 10 on both axes. Clipping moves the start to 0 and must
  // shorten the size to 10 as well, not keep 20.
  EXPECT_EQ(rects[1], (PixelRect{0, 0, 10, 10}));
  // Here 190 to 290 is cut at the window's width of 200, leaving 10, while the height of 20 fits.
  EXPECT_EQ(rects[2], (PixelRect{190, 0, 10, 20}));
  // A scale that is zero, negative, infinite or no number gives no rectangles at all.
  for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL}) EXPECT_TRUE(l.presence(bad, 200, 100).empty());
}

TEST(LayoutPresence, UsesOnlyTheFirst32Regions) {
  Layout l;
  // Each region's x is its own index, so the last rectangle shows which regions were kept: 31
  // means the first 32, in order.
  for (int i = 0; i < 40; ++i) l.regions.push_back({double(i), 0, 1, 1});
  const auto rects = l.presence(1, 1000, 1000);
  ASSERT_EQ(rects.size(), 32u);
  EXPECT_EQ(rects.back().x, 31);
}

}  // namespace
}  // namespace qs::viewer::bridge
