// The strict reader: every syntax error text with its position, the nesting
// limit, whitespace and trailing characters, strings and their escapes.
#include <gtest/gtest.h>

#include <string>

#include "protocol/json/wire.h"
#include "tests/protocol/json/sample_types.h"

namespace {

namespace p = qs::protocol;

// Gives a fixed marker when the text parses, so a case that should fail but does not shows up as
// an ordinary string mismatch.
std::string parse_error(std::string_view text) {
  auto r = p::parse_value(text);
  return r ? std::string("(read)") : r.error().text();
}

struct SyntaxCase {
  std::string input;
  std::string error;
};

TEST(Syntax, EveryErrorTextWithItsPosition) {
  // In the UTF-8 cases the column is that of the first byte that cannot continue the sequence.
  // 0xC0 can never start one and fails at column 2, while 0xED can, but not before 0xA0, so that
  // case fails at column 3. When adding cases, note that a C++ \x escape swallows any hex digits
  // that follow it.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"// note\n{}", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\'\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\tb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\nb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e999999999999]", "number out of range at line 1 column 15"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"{\n  \"a\": x}", "expected value at line 2 column 8"},
      {"[\n1,\n\n  tru]", "expected ident at line 4 column 6"},
      {std::string("\"\xff\""), "invalid unicode code point at line 1 column 2"},
      {std::string("\"\xc3\x28\""), "invalid unicode code point at line 1 column 3"},
      {std::string("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 3"},   // a surrogate
      {std::string("\"\xc0\xaf\""), "invalid unicode code point at line 1 column 2"},       // overlong
      {std::string("\"\xf4\x90\x80\x80\""), "invalid unicode code point at line 1 column 3"},  // above U+10FFFF
      {std::string("\"\xe2\x82(\""), "invalid unicode code point at line 1 column 4"},  // third byte missing
      {std::string("\"\xe2\x82"), "EOF while parsing a string at line 1 column 3"},
      {std::string("\xef\xbb\xbf{}"), "expected value at line 1 column 1"},  // a byte order mark is not whitespace
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the rest of the table; the input is
  // printed to identify the case.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.error) << "input: " << c.input;
}

TEST(Syntax, WhitespaceAroundTheValueAndNothingElse) {
  EXPECT_TRUE(p::parse_value(" \t\r\n{\"a\":[1, 2]} \r\n\t").has_value());
  // A form feed is not JSON whitespace, although C's isspace accepts it.
  EXPECT_EQ(parse_error("{} \f"), "trailing characters at line 1 column 4");
  // The explicit length keeps the NUL byte in the input; built from the bare literal, the string
  // would end after the braces and parse without error.
  EXPECT_EQ(parse_error(std::string("{}\0", 3)), "trailing characters at line 1 column 3");
  // The typed readers follow the same rule.
  EXPECT_TRUE(p::read_text<wiretest::Ping>("{\"sentAt\":1}\n").has_value());
  // The object takes 12 bytes, so the stray x is at column 13.
  auto r = p::read_text<wiretest::Ping>("{\"sentAt\":1}x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "trailing characters at line 1 column 13");
}

// Repeats the opening text, adds the inner value and then repeats the closing text: depth 2 with
// brackets gives [[1]]. The innermost scalar is not a container and adds no level.
std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Syntax, NestingLimitIs127) {
  EXPECT_TRUE(p::parse_value(nested(127, "[", "]")).has_value());
  // The error points at the bracket that opens level 128, not at the end of the input.
  EXPECT_EQ(parse_error(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(p::parse_value(nested(127, "{\"a\":", "}")).has_value());
  // Each level opens with five bytes, so 127 levels take 635 and the next brace is byte 636.
  EXPECT_EQ(parse_error(nested(128, "{\"a\":", "}")), "recursion limit exceeded at line 1 column 636");
  // The message object counts as the first level, whether the deep member is
  // skipped, buffered or read.
  std::string ok = "{\"candidate\":\"c\",\"x\":" + nested(126, "[", "]") + "}";
  // One bracket more than the accepted text: the outer object is level 1, so 127 arrays inside it
  // reach level 128.
  std::string deep = "{\"candidate\":\"c\",\"x\":" + nested(127, "[", "]") + "}";
  EXPECT_TRUE(p::read_text<wiretest::IceCandidateInit>(ok).has_value());
  auto r = p::read_text<wiretest::IceCandidateInit>(deep);
  ASSERT_FALSE(r.has_value());
  // The text before the first bracket is 21 bytes long, and the 127th bracket is therefore at
  // column 148.
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 148");
  std::string ok_msg = "{\"type\":\"bye\",\"from\":\"h\",\"sessionId\":\"s\",\"x\":" + nested(126, "[", "]") + "}";
  std::string deep_msg = "{\"type\":\"bye\",\"from\":\"h\",\"sessionId\":\"s\",\"x\":" + nested(127, "[", "]") + "}";
  // The same boundary is checked for a tagged message through both read_text and read_buffered, so
  // the two ways of reading cannot drift apart on the limit. The key x belongs to no field of Bye
  // and is there only to carry the nesting.
  EXPECT_TRUE(p::read_text<wiretest::SignalMessage>(ok_msg).has_value());
  EXPECT_FALSE(p::read_text<wiretest::SignalMessage>(deep_msg).has_value());
  EXPECT_TRUE(p::read_buffered<wiretest::SignalMessage>(ok_msg).has_value());
  EXPECT_FALSE(p::read_buffered<wiretest::SignalMessage>(deep_msg).has_value());
  // Far deeper input fails cleanly too.
  EXPECT_EQ(parse_error(nested(100000, "[", "]")), "recursion limit exceeded at line 1 column 128");
}

TEST(Syntax, StringsAndEscapesRead) {
  struct Case {
    std::string json, text;
  };
  // The surrogate pair D83D DE00 combines to 0x10000 + 0xF400 + 0x200 = 0x1F600, which is four
  // bytes in UTF-8. The expected NUL needs an explicit length, or it would be an empty string.
  // Byte 0x7F is allowed unescaped, as only bytes below 0x20 count as control characters here.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\x7f\"", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\x7f"},
      {R"("a long run of text without escapes, long enough for whole words\n")",
       "a long run of text without escapes, long enough for whole words\n"},
  };
  for (const auto& c : cases) {
    auto r = p::read_text<std::string>(c.json);
    // ASSERT because the next line dereferences the result. The streamed error text is evaluated
    // only on failure, so calling error() here does not touch a successful result.
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().text();
    EXPECT_EQ(*r, c.text) << c.json;
  }
}

TEST(Syntax, KeysAreComparedAfterUnescaping) {
  auto r = p::read_text<wiretest::Ping>(R"({"sent\u0041t":2})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sent_at, 2.0);
  // Case matters.
  auto m = p::read_text<wiretest::Ping>(R"({"sentat":2})");
  ASSERT_FALSE(m.has_value());
  // The key with the wrong case is passed over as unknown, so the complaint is about the missing
  // field, reported at the closing brace in column 12.
  EXPECT_EQ(m.error().text(), "missing field `sentAt` at line 1 column 12");
}

TEST(Syntax, ParsedValueKeepsTheLastOfRepeatedKeys) {
  // The second b replaces the first, even though its value is of a different kind. The large
  // number is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so
  // printing it unchanged shows that it stayed unsigned.
  auto r = p::parse_value(R"({"b":1,"a":[true,null,-2,2.5,"x"],"b":{"c":18446744073709551615}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(p::print_value(*r), R"({"a":[true,null,-2,2.5,"x"],"b":{"c":18446744073709551615}})");
  EXPECT_TRUE((*r)["b"]["c"].is_number_unsigned());
  EXPECT_TRUE((*r)["a"][2].is_number_integer());
}

// Reading and checking for leftovers are separate steps: read stops after one value, and finish
// must be called to learn whether anything but whitespace follows.
TEST(Syntax, JsonReaderReadsWhereItStands) {
  p::JsonReader reader(" \"hello\" ");
  auto s = reader.read<std::string>();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "hello");
  EXPECT_TRUE(reader.finish().has_value());

  p::JsonReader two("1 2");
  // Succeeds although more text follows, because read does not look past its own value.
  ASSERT_TRUE(two.read<int>().has_value());
  auto fin = two.finish();
  ASSERT_FALSE(fin.has_value());
  // The position counts from the start of the whole input, not from where the first read stopped.
  EXPECT_EQ(fin.error().text(), "trailing characters at line 1 column 3");
}

}  // namespace
