// Input messages: both ways of reading (in-memory value, buffered text with
// numeric tags), the compact and JSON-value writers, float lists.
#include "protocol/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/protocol/wire_test_util.h"

namespace qs::protocol {
namespace {

using testing::Case;
using testing::error_of;
using testing::without_position;

// Kinds convert to the message on the way in.
std::string compact(const InputMessage& m) { return testing::compact(m); }
// Goes through the JSON value form, where keys print in byte order rather than tag first.
std::string printed_value(const InputMessage& m) { return testing::printed_value(m); }

// Reads `text` both ways (as a parsed value and as buffered text) and
// requires the same message from both.
InputMessage read_both(std::string_view text) {
  auto buffered = InputMessage::from_buffered_text(text);
  EXPECT_TRUE(buffered.has_value()) << text << ": " << (buffered ? "" : buffered.error().to_string());
  auto parsed = parse_value(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  auto from_value = InputMessage::from_json_value(*parsed);
  EXPECT_TRUE(from_value.has_value()) << text << ": " << (from_value ? "" : from_value.error().to_string());
  // A default message is returned after a failure already recorded above, so neither empty result
  // is dereferenced.
  if (!buffered || !from_value) return InputMessage{};
  EXPECT_EQ(*buffered, *from_value) << text;
  return *buffered;
}

// The error of reading `text` both ways; both must fail with the same text
// (the buffered one with a position, the value one without).
std::string error_both(std::string_view text) {
  std::string buffered = error_of(InputMessage::from_buffered_text(text));
  EXPECT_NE(buffered.find(" at line "), std::string::npos) << buffered;
  auto parsed = parse_value(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  std::string from_value = parsed ? error_of(InputMessage::from_json_value(*parsed)) : "";
  EXPECT_EQ(from_value.find(" at line "), std::string::npos) << from_value;
  // Stripping the position must leave identical texts: the buffered reader may add where the error
  // is but not change what it says.
  EXPECT_EQ(without_position(buffered), from_value) << text;
  return from_value;
}

// The expected text also fixes the writer: tag first, the fields in a set order whatever the input
// order, and floating-point numbers with a decimal point, so 1234 becomes 1234.0 while the u8
// fields stay whole.
TEST(InputMessage, ReadsEveryKindAndWritesItBackCompact) {
  // Unknown keys are skipped, even nested or repeated ones, and so are keys that belong to another
  // kind, such as `x` on a kd. In the array form the optional last field of gp may be missing or
  // null; either way `k` is not written back.
  const Case cases[] = {
      {R"({"t":"probe","sentAt":1234})", R"({"t":"probe","sentAt":1234.0})"},
      {R"({"x":0.25,"y":1,"t":"mm"})", R"({"t":"mm","x":0.25,"y":1.0})"},
      {R"({"t":"mr","dx":-3.5,"dy":2})", R"({"t":"mr","dx":-3.5,"dy":2.0})"},
      {R"(["md",2,-1,-1])", R"({"t":"md","b":2,"x":-1.0,"y":-1.0})"},
      {R"({"t":"mu","b":0,"x":0.5,"y":0.5})", R"({"t":"mu","b":0,"x":0.5,"y":0.5})"},
      {R"({"t":"mw","dx":0,"dy":-40})", R"({"t":"mw","dx":0.0,"dy":-40.0})"},
      {R"({"t":"kd","code":"KeyA","key":"a","x":3})", R"({"t":"kd","code":"KeyA","key":"a"})"},
      {R"({"t":"ku","code":"ShiftLeft","key":"Shift","code2":{"nested":[1,{}]},"code2":1})",
       R"({"t":"ku","code":"ShiftLeft","key":"Shift"})"},
      {R"({"t":"mm","code":"KeyA","x":0,"y":0})", R"({"t":"mm","x":0.0,"y":0.0})"},
      {R"({"t":"gp","i":1,"b":[0,1,0.5],"a":[-1,0.25],"k":"ps"})",
       R"({"t":"gp","i":1,"b":[0.0,1.0,0.5],"a":[-1.0,0.25],"k":"ps"})"},
      {R"({"t":"gp","i":0,"b":[],"a":[]})", R"({"t":"gp","i":0,"b":[],"a":[]})"},
      {R"({"t":"gp","i":0,"b":[],"a":[],"k":null})", R"({"t":"gp","i":0,"b":[],"a":[]})"},
      {R"(["gp",0,[],[]])", R"({"t":"gp","i":0,"b":[],"a":[]})"},
      {R"(["gp",3,[1],[0],null])", R"({"t":"gp","i":3,"b":[1.0],"a":[0.0]})"},
      {" \t{\"t\":\"probe\",\"sentAt\":0.5}\r\n", R"({"t":"probe","sentAt":0.5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(read_both(c.input)), c.expect) << c.input;
}

TEST(InputMessage, ReadsTheExampleMessagesAsTheirKinds) {
  EXPECT_EQ(read_both(R"({"x":0.25,"y":1,"t":"mm"})"), InputMessage(InputMessage::MouseMove{0.25, 1.0}));
  EXPECT_EQ(read_both(R"(["md",2,-1,-1])"), InputMessage(InputMessage::MouseDown{2, -1.0, -1.0}));
  // Empty lists stay empty, and the missing fourth value leaves k unset.
  auto gone = read_both(R"(["gp",0,[],[]])");
  ASSERT_TRUE(std::holds_alternative<InputMessage::Gamepad>(gone));
  EXPECT_TRUE(std::get<InputMessage::Gamepad>(gone).b.empty());
  EXPECT_FALSE(std::get<InputMessage::Gamepad>(gone).k.has_value());
}

TEST(InputMessage, RejectsBadInputWithTheCommonErrors) {
  // Array lengths are counted without the tag: ["mm",0.5] is length 1. Too few elements name the
  // struct variant, too many name the sequence. When several fields are missing, the first in
  // field order is reported, so a bare kd complains about `code`. 1e0 counts as floating point
  // even though its value is whole, so a u8 refuses it.
  const Case cases[] = {
      {R"({"t":"md","b":1.0,"x":0,"y":0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"t":"md","b":256,"x":0,"y":0})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"mu","b":-1,"x":0,"y":0})", "invalid value: integer `-1`, expected u8"},
      {R"({"t":"gp","i":1e0,"b":[],"a":[]})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"t":"MM","x":0,"y":0})",
       "unknown variant `MM`, expected one of `probe`, `mm`, `mr`, `md`, `mu`, `mw`, `kd`, `ku`, `gp`"},
      {R"({"t":"probe"})", "missing field `sentAt`"},
      {R"({"t":"kd"})", "missing field `code`"},
      {R"({"t":"kd","code":"KeyA"})", "missing field `key`"},
      {R"({"t":"gp","i":0})", "missing field `b`"},
      {R"({"x":1,"y":2})", "missing field `t`"},
      {R"([])", "missing field `t`"},
      {R"(["mm",0.5])", "invalid length 1, expected struct variant InputMessage::MouseMove with 2 elements"},
      {R"(["mm",0.5,0.5,0])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["probe"])", "invalid length 0, expected struct variant InputMessage::Probe with 1 element"},
      {R"(["probe",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["gp",0,[]])", "invalid length 2, expected struct variant InputMessage::Gamepad with 4 elements"},
      {R"(["gp",0,[],[],null,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["kd","KeyA"])", "invalid length 1, expected struct variant InputMessage::KeyDown with 2 elements"},
      {R"({"t":"mm","x":null,"y":0})", "invalid type: null, expected f64"},
      {R"({"t":"mm","x":"0.5","y":0})", "invalid type: string \"0.5\", expected f64"},
      {R"({"t":"kd","code":5,"key":""})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"gp","i":0,"b":[true],"a":[]})", "invalid type: boolean `true`, expected f32"},
      {R"({"t":"gp","i":0,"b":[null],"a":[]})", "invalid type: null, expected f32"},
      {R"({"t":"gp","i":0,"b":{},"a":[]})", "invalid type: map, expected a sequence"},
      {R"({"t":"gp","i":0,"b":[],"a":[],"k":5})", "invalid type: integer `5`, expected a string"},
      {R"("mm")", "invalid type: string \"mm\", expected internally tagged enum InputMessage"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum InputMessage"},
      {R"(null)", "invalid type: null, expected internally tagged enum InputMessage"},
      {R"({"t":true})", "invalid type: boolean `true`, expected variant identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_both(c.input), c.expect) << c.input;
}

// An in-memory value holds each key once, so repeated keys reach only the
// buffered reader.
TEST(InputMessage, RepeatedKeysFailInBufferedText) {
  // A repeat fails even when both values are equal, as with `key` here.
  const Case cases[] = {
      {R"({"t":"mm","t":"mm","x":1,"y":2})", "duplicate field `t`"},
      {R"({"t":"mm","x":1,"x":2,"y":2})", "duplicate field `x`"},
      {R"({"t":"kd","code":"a","key":"b","key":"b"})", "duplicate field `key`"},
  };
  // Just the start is compared, since the buffered error goes on with its position.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(InputMessage::from_buffered_text(c.input)).substr(0, c.expect.size()), c.expect) << c.input;
}

TEST(InputMessage, NumericTagsReadOnlyFromBufferedText) {
  // Buffered text: the tag may be the kind's index.
  const Case buffered[] = {
      {R"({"t":0,"sentAt":5})", R"({"t":"probe","sentAt":5.0})"},
      {R"({"t":3,"b":0,"x":0.5,"y":0.5})", R"({"t":"md","b":0,"x":0.5,"y":0.5})"},
      {R"({"x":0.5,"y":0.5,"t":1})", R"({"t":"mm","x":0.5,"y":0.5})"},
      {R"([8,0,[],[]])", R"({"t":"gp","i":0,"b":[],"a":[]})"},
  };
  for (const auto& c : buffered) {
    auto r = InputMessage::from_buffered_text(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().to_string();
    EXPECT_EQ(compact(*r), c.expect);
  }
  // Nine kinds make 0 to 8 valid, so 9 is the first index past the end.
  EXPECT_EQ(without_position(error_of(InputMessage::from_buffered_text(R"({"t":9,"x":0,"y":0})"))),
            "invalid value: integer `9`, expected variant index 0 <= i < 9");
  // A tag of 1.0 is refused for its number type, although 1 would name mm.
  EXPECT_EQ(without_position(error_of(InputMessage::from_buffered_text(R"({"t":1.0,"x":0,"y":0})"))),
            "invalid type: floating point `1.0`, expected variant identifier");

  // An in-memory value: only the codes.
  auto value = parse_value(R"({"t":3,"b":0,"x":0.5,"y":0.5})");
  ASSERT_TRUE(value.has_value());
  // The same object read as text above gives an md; here the integer tag is refused.
  EXPECT_EQ(error_of(InputMessage::from_json_value(*value)), "invalid type: integer `3`, expected variant identifier");
}

TEST(InputMessage, BufferedTextFollowsTheWholeTextRules) {
  EXPECT_TRUE(InputMessage::from_buffered_text("{\"t\":\"probe\",\"sentAt\":1}\n").has_value());
  // The object takes 24 characters, so the stray x is at column 25. Below, the text ends after 23
  // characters and the error points at the last of them.
  EXPECT_EQ(error_of(InputMessage::from_buffered_text(R"({"t":"probe","sentAt":1}x)")),
            "trailing characters at line 1 column 25");
  EXPECT_EQ(error_of(InputMessage::from_buffered_text(R"({"t":"probe","sentAt":1)")),
            "EOF while parsing an object at line 1 column 23");
}

TEST(InputMessage, WritesTheExampleAndTagFirst) {
  EXPECT_EQ(compact(InputMessage::MouseDown{0, 0.5, 0.5}), R"({"t":"md","b":0,"x":0.5,"y":0.5})");
  EXPECT_EQ(compact(InputMessage::Probe{812}), R"({"t":"probe","sentAt":812.0})");
  // Quote, backslash and tab get their short escapes and 0x1f the four-digit form; the slash, the
  // accented letter and 0x7f are written as they are.
  EXPECT_EQ(compact(InputMessage::KeyDown{"Quote", "\"\\\t\x1f/\u00e9\x7f"}),
            "{\"t\":\"kd\",\"code\":\"Quote\",\"key\":\"\\\"\\\\\\t\\u001f/\u00e9\x7f\"}");
}

TEST(InputMessage, JsonValueFormPrintsKeysInByteOrder) {
  // Byte order puts the tag among the fields: `b` comes before `t`, and `x` and `y` after it.
  EXPECT_EQ(printed_value(InputMessage::MouseDown{0, 0.5, 0.5}), R"({"b":0,"t":"md","x":0.5,"y":0.5})");
  EXPECT_EQ(printed_value(InputMessage::Gamepad{1, {1.0f}, {-0.5f}, "ps"}),
            R"({"a":[-0.5],"b":[1.0],"i":1,"k":"ps","t":"gp"})");
  // An unset k is left out here, not written as null.
  EXPECT_EQ(printed_value(InputMessage::Gamepad{1, {}, {}, std::nullopt}), R"({"a":[],"b":[],"i":1,"t":"gp"})");
  EXPECT_EQ(printed_value(InputMessage::KeyUp{"KeyA", "a"}), R"({"code":"KeyA","key":"a","t":"ku"})");
  EXPECT_EQ(printed_value(InputMessage::Probe{3}), R"({"sentAt":3.0,"t":"probe"})");
}

TEST(InputMessage, ControllerValuesAreThirtyTwoBitFloats) {
  InputMessage m = InputMessage::Gamepad{0, {0.3f, 1.0f, 0.01f}, {-0.3f}, std::nullopt};
  // The compact writer prints a short decimal that reads back as the same 32-bit float, here 0.3.
  // The JSON value form widens the float to a double first, so the next check sees
  // 0.30000001192092896.
  EXPECT_EQ(compact(m), R"({"t":"gp","i":0,"b":[0.3,1.0,0.01],"a":[-0.3]})");
  EXPECT_EQ(printed_value(m),
            R"({"a":[-0.30000001192092896],"b":[0.30000001192092896,1.0,0.009999999776482582],"i":0,"t":"gp"})");
  // Both texts read back as the same 32-bit values.
  EXPECT_EQ(read_both(compact(m)), m);
  EXPECT_EQ(read_both(printed_value(m)), m);
  // A number between floats reads as the nearest one.
  auto near = read_both(R"({"t":"gp","i":0,"b":[0.30000001],"a":[]})");
  // 0.3f is about 0.3000000119 and the next float below it about 0.29999998, so 0.30000001 lands
  // on 0.3f.
  EXPECT_EQ(std::get<InputMessage::Gamepad>(near).b.at(0), 0.3f);
}

TEST(InputMessage, NonFiniteNumbersAreWrittenAsNullAndDoNotReadBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  InputMessage move = InputMessage::MouseMove{nan, 0.5};
  EXPECT_EQ(compact(move), R"({"t":"mm","x":null,"y":0.5})");
  EXPECT_EQ(printed_value(move), R"({"t":"mm","x":null,"y":0.5})");
  // Writing such a number succeeds but loses it: null is not accepted where an f64 is expected.
  EXPECT_EQ(without_position(error_of(InputMessage::from_buffered_text(compact(move)))),
            "invalid type: null, expected f64");
  InputMessage pad = InputMessage::Gamepad{0, {inf}, {}, std::nullopt};
  EXPECT_EQ(compact(pad), R"({"t":"gp","i":0,"b":[null],"a":[]})");
  // One null in a list is enough to refuse the whole message.
  EXPECT_FALSE(InputMessage::from_buffered_text(compact(pad)).has_value());
}

TEST(InputMessage, EveryKindRoundTripsThroughBothForms) {
  // Several values sit at an edge: 5e-324 is the smallest positive double, 0.1 + 0.2 needs 17
  // digits to come back exactly, 255 is the u8 maximum, and strings may be empty or end in a
  // newline.
  const InputMessage messages[] = {
      InputMessage::Probe{1e-7},
      InputMessage::MouseMove{0.1, 0.7},
      InputMessage::MouseRelative{-1e300, 5e-324},
      InputMessage::MouseDown{4, -1, -1},
      InputMessage::MouseUp{255, 1, 0},
      InputMessage::Wheel{0.1 + 0.2, -40},
      InputMessage::KeyDown{"IntlBackslash", ""},
      InputMessage::KeyUp{"NumpadEnter", "Enter\n"},
      InputMessage::Gamepad{3, std::vector<float>(17, 0.25f), {-1, 1, 0.99f, -0.01f}, "ps"},
      InputMessage::Gamepad{2, {}, {}, std::nullopt},
  };
  for (const auto& m : messages) {
    // Adds the message to failures reported inside the loop, including those raised in read_both.
    SCOPED_TRACE(compact(m));
    EXPECT_EQ(read_both(compact(m)), m);
    JsonValue v;
    m.serialize(v);
    // Reads the value directly, with no text between; the last check then prints the same value
    // and reads it back both ways.
    auto from_value = InputMessage::from_json_value(v);
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(*from_value, m);
    EXPECT_EQ(read_both(print_value(v)), m);
  }
}

TEST(InputMessage, TagNamesTheKind) {
  // The kinds are default-constructed, so the tag has to follow from the kind and not from field
  // values.
  EXPECT_EQ(InputMessage(InputMessage::Probe{}).tag(), "probe");
  EXPECT_EQ(InputMessage(InputMessage::Wheel{}).tag(), "mw");
  EXPECT_EQ(InputMessage(InputMessage::Gamepad{}).tag(), "gp");
}

}  // namespace
}  // namespace qs::protocol
