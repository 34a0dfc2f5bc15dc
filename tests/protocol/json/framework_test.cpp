// The declaration framework on the protocol's shapes: the error forms, the
// three ways of reading and where they differ, records, tagged messages,
// untagged unions, enumerations, and both written forms.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "protocol/json/registry.h"
#include "tests/protocol/json/sample_types.h"

namespace wiretest {
namespace {

namespace p = qs::protocol;

// "<compact form>" of what was read, or "error: <text>".
template <class T>
std::string text(std::string_view json) {
  // The result is written back with to_compact, so one string comparison checks both the parse and
  // the written form. The "error: " prefix keeps failures apart from successes, since no JSON text
  // starts with that word.
  auto r = p::read_text<T>(json);
  return r ? p::to_compact(*r) : "error: " + r.error().text();
}
// Same outcome string as text(), but the whole document goes through read_buffered first.
// Comparing the two for one input shows where the ways of reading differ: `{"t":2,...}` is an `md`
// message here and an error in text().
template <class T>
std::string buffered(std::string_view json) {
  auto r = p::read_buffered<T>(json);
  return r ? p::to_compact(*r) : "error: " + r.error().text();
}
// read_text with every tagged message and untagged union read through the
// buffered copy: the reference reading in place agrees with.
template <class T>
std::string text_buffering(std::string_view json) {
  // The context holds the error that a failed read leaves behind, so it is declared before the
  // source that is built on it and is still there when the error text is taken from it.
  p::ReadContext ctx;
  p::TextSource s(json, ctx);
  // Must come before the read starts, because it decides how the codec treats the tagged messages
  // and unions it meets on the way.
  s.set_in_place(false);
  T out{};
  // The short circuit matters: end() runs only after a successful read, so a complaint about
  // trailing characters cannot replace the error of the value itself. Without end(), `{...} x`
  // would count as a good read and the comparison with text() would fail.
  if (!(s.fix(p::Codec<T>::read(s, out)) && s.end())) return "error: " + ctx.err.text;
  return p::to_compact(out);
}
// Goes through an in-memory JsonValue, so the typed reader never sees the text. That is why its
// errors carry no line or column, and why a repeated key is already gone by the time the fields
// are read.
template <class T>
std::string value(std::string_view json) {
  auto v = p::parse_value(json);
  // Inputs given to this helper have to be valid JSON; a syntax error is a mistake in the test and
  // is reported with the input. The early return keeps the empty result from being dereferenced.
  EXPECT_TRUE(v.has_value()) << json;
  if (!v) return "";
  auto r = p::read_value<T>(*v);
  return r ? p::to_compact(*r) : "error: " + r.error().text();
}
// Reads straight from text like text(), then writes by the other route: to_value builds a
// JsonValue and print_value prints it. Differences from text() therefore come from writing alone,
// such as the order of keys or the digits of a float.
template <class T>
std::string value_form(std::string_view json) {
  auto r = p::read_text<T>(json);
  return r ? p::print_value(p::to_value(*r)) : "error: " + r.error().text();
}

// `expected` is compared with a whole outcome string, so it holds either compact JSON or "error:
// ..." with its position.
struct Case {
  std::string input, expected;
};

using Volume = std::pair<std::uint32_t, float>;

// Runs a table through text<T>. EXPECT rather than ASSERT lets the remaining rows run after a
// mismatch, and the input is printed because every row shares this one source line.
template <class T>
void check_text(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(text<T>(c.input), c.expected) << c.input;
}

// Pins exact wording and columns. Columns count from 1 and name the last character consumed: in
// `{"sdpMid":"0"}` the missing field is noticed at the closing brace, character 14.
TEST(ErrorForms, EachFormWithItsTextAndPosition) {
  // A repeated key is reported just before its colon, so the extra space in the third row moves
  // the column from 28 to 30. A number or null is consumed before it is refused (14 and 17), but a
  // map is refused before its brace is opened, which gives 13 although the brace is character 14.
  // In the five-element array, column 21 is the first character of the element too many.
  check_text<IceCandidateInit>({
      {R"({"sdpMid":"0"})", "error: missing field `candidate` at line 1 column 14"},
      {R"({"candidate":"a","candidate":"b"})", "error: duplicate field `candidate` at line 1 column 28"},
      {R"({"candidate":"a", "candidate" :"b"})", "error: duplicate field `candidate` at line 1 column 30"},
      {R"({"candidate":5})", "error: invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"candidate":null})", "error: invalid type: null, expected a string at line 1 column 17"},
      {R"({"candidate":{"a":1}})", "error: invalid type: map, expected a string at line 1 column 13"},
      {R"({"candidate":"c","sdpMLineIndex":65536})",
       "error: invalid value: integer `65536`, expected u16 at line 1 column 38"},
      {R"({"candidate":"c","sdpMLineIndex":0.0})",
       "error: invalid type: floating point `0.0`, expected u16 at line 1 column 36"},
      {R"([])", "error: invalid length 0, expected struct IceCandidateInit with 4 elements at line 1 column 2"},
      {R"(["c",null,null,null,null])", "error: trailing characters at line 1 column 21"},
      {R"("c")", "error: invalid type: string \"c\", expected struct IceCandidateInit at line 1 column 3"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct IceCandidateInit at line 1 column 4"},
      {R"(1.5)", "error: invalid type: floating point `1.5`, expected struct IceCandidateInit at line 1 column 3"},
  });
  // The array form puts the tag first and does not count it: `["hello","viewer","s"]` has length 2
  // against 3 fields. An unknown name or a repeated tag is reported where it stands (columns 15
  // and 20), while faults in the other members of these messages carry the position of the end of
  // the message, such as 76 for the five-element candidate.
  check_text<SignalMessage>({
      {R"({"type":"Hello"})",
       "error: unknown variant `Hello`, expected one of `hello`, `offer`, `answer`, `ice`, `busy`, `bye` at line 1 "
       "column 15"},
      {R"({"type":5})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"from":"v"})", "error: missing field `type` at line 1 column 12"},
      {R"({"type":"bye","type":"bye"})", "error: duplicate field `type` at line 1 column 20"},
      {R"([])", "error: missing field `type` at line 1 column 2"},
      {R"("hello")",
       "error: invalid type: string \"hello\", expected internally tagged enum SignalMessage at line 1 column 7"},
      {R"(null)", "error: invalid type: null, expected internally tagged enum SignalMessage at line 1 column 4"},
      {R"(["hello","viewer","s"])",
       "error: invalid length 2, expected struct variant SignalMessage::Hello with 3 elements at line 1 column 22"},
      {R"(["bye","h","s","x"])", "error: invalid length 3, expected 2 elements in sequence at line 1 column 19"},
      {R"({"type":"ice","from":"v","sessionId":"s","candidate":["c",null,null,null,5]})",
       "error: invalid length 5, expected 4 elements in sequence at line 1 column 76"},
  });
  // When no alternative fits, the union has one general error, placed at the end of the value.
  // Broken JSON is different: text that stops after the comma is reported as EOF, because no
  // alternative can be judged on an incomplete value.
  check_text<Incoming>({
      {R"({"t":"nope"})", "error: data did not match any variant of untagged enum Incoming at line 1 column 12"},
      {R"({"t":"md",)", "error: EOF while parsing a value at line 1 column 10"},
  });
  // These variants carry a value, so a bare string naming one is refused, and names are matched
  // with their exact case.
  check_text<PreviousState>({
      {R"("Mute")", "error: invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"({"mute":true})", "error: unknown variant `mute`, expected `Mute` or `Volume` at line 1 column 7"},
  });
  // A plain enumeration gives the same wording for an unknown name as a message tag does. With two
  // choices the list reads "`Mute` or `Volume`"; with three or more it reads "one of".
  check_text<EncoderPreference>({
      {R"("Hardware")",
       "error: unknown variant `Hardware`, expected one of `auto`, `hardware`, `software` at line 1 column 10"},
  });
}

TEST(ErrorForms, ErrorsStayOneLine) {
  // Peer text quoted in an error has its control characters escaped.
  EXPECT_EQ(text<SignalMessage>(R"({"type":"a\nb\u0000"})"),
            "error: unknown variant `a\\u{a}b\\u{0}`, expected one of `hello`, `offer`, `answer`, `ice`, `busy`, "
            "`bye` at line 1 column 20");
  EXPECT_EQ(text<Ping>(R"({"sentAt":"1\r\n2\t\"\u007f"})"),
            "error: invalid type: string \"1\\r\\n2\\t\\\"\\u{7f}\", expected f64 at line 1 column 28");
}

// The wording is the same as from text, only without "at line ... column ...". A whole number and
// a fraction stay distinct in a JsonValue: 1.0 is still refused for a u8 and 1.5 for a usize.
TEST(ErrorForms, ValueReadersGiveNoPosition) {
  EXPECT_EQ(value<IceCandidateInit>(R"({"sdpMid":"0"})"), "error: missing field `candidate`");
  EXPECT_EQ(value<InputMessage>(R"({"t":"MM"})"),
            "error: unknown variant `MM`, expected one of `probe`, `mm`, `md`, `kd`, `gp`");
  EXPECT_EQ(value<InputMessage>(R"({"t":"md","b":1.0,"x":0,"y":0})"),
            "error: invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(value<Request>(R"({"op":"clipboard-image-read","offset":1.5})"),
            "error: invalid type: floating point `1.5`, expected usize");
  EXPECT_EQ(value<Request>(R"({"op":"file-start","name":"n","size":-1})"),
            "error: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value<Request>(R"({"op":7})"), "error: invalid type: integer `7`, expected variant identifier");
  // The `id` is neither checked nor kept here: its number raises no error and it is missing from
  // the output.
  EXPECT_EQ(value<Request>(R"({"op":"cancel","id":7})"), R"({"op":"cancel"})");
  EXPECT_EQ(value<Request>(R"(["file-start","notes"])"), "error: invalid length 1, expected struct variant "
                                                          "Request::FileStart with 2 elements");
  EXPECT_EQ(value<Request>(R"(5)"), "error: invalid type: integer `5`, expected internally tagged enum Request");
}

// ---- the three ways of reading ----

TEST(Modes, NumericTagsOnlyFromABufferedCopy) {
  // The host's reader of the input channel buffers: 0..n-1 name kinds by index.
  EXPECT_EQ(buffered<InputMessage>(R"({"t":2,"b":2,"x":-1,"y":-1})"), R"({"t":"md","b":2,"x":-1.0,"y":-1.0})");
  // There are five kinds, so 0 to 4 are usable and 5 is the first index out of range. A negative
  // number gets a different error, an invalid type, because it is not taken as an index at all.
  EXPECT_EQ(buffered<InputMessage>(R"({"t":5})"),
            "error: invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 7");
  EXPECT_EQ(buffered<InputMessage>(R"({"t":-1})"),
            "error: invalid type: integer `-1`, expected variant identifier at line 1 column 8");
  EXPECT_EQ(buffered<InputMessage>(R"({"t":1.0})"),
            "error: invalid type: floating point `1.0`, expected variant identifier at line 1 column 9");
  // No in-place read accepts a numeric tag, so these two succeed only because the union falls back
  // to its buffered copy. What a number names depends on the alternative being tried: 0 is the
  // first kind in that alternative's own list, `input-edge` here but `probe` in InputMessage.
  EXPECT_EQ(text<Incoming>(R"({"t":1,"x":0.5,"y":0.5})"), R"({"t":"mm","x":0.5,"y":0.5})");
  EXPECT_EQ(text<Incoming>(R"({"t":0,"epoch":3})"), R"({"t":"input-edge","epoch":3})");
  // Read straight from text or from a value, a number is no tag.
  EXPECT_EQ(text<InputMessage>(R"({"t":2})"),
            "error: invalid type: integer `2`, expected variant identifier at line 1 column 6");
  EXPECT_EQ(value<InputMessage>(R"({"t":3})"), "error: invalid type: integer `3`, expected variant identifier");
}

// Tagged messages and untagged unions are read in place when they can be;
// whatever the in-place read gives up on is read through the buffered copy,
// whose results and errors (text and position) stand.
TEST(Modes, InPlaceReadingAgreesWithTheBufferedCopy) {
  check_text<InputMessage>({
      // The search for the tag passes strings holding quotes, commas and
      // brackets, and members that are containers holding a tag of their own.
      {R"({"k":"},\"t\":\"mm\",{[","t":"md","b":1,"x":0,"y":0})", R"({"t":"md","b":1,"x":0.0,"y":0.0})"},
      {R"({"b":[1,{"t":"mm"}],"t":"kd","code":"KeyA","key":"a"})", R"({"t":"kd","code":"KeyA","key":"a"})"},
      // A tag key written with an escape is still the tag.
      {R"({"b":1,"x":0,"y":0,"\u0074":"md"})", R"({"t":"md","b":1,"x":0.0,"y":0.0})"},
      {R"({"\u0074":"md","b":1,"x":0,"y":0,"t":"md"})", "error: duplicate field `t` at line 1 column 36"},
      {R"({"b":1,"x":0,"y":0,"t":"md","t":"md"})", "error: duplicate field `t` at line 1 column 31"},
      {R"({"b":1,"x":0,"y":0})", "error: missing field `t` at line 1 column 19"},
      {R"({"b":"abc)", "error: EOF while parsing a string at line 1 column 9"},
      {R"({"b":1,"x":0,"y":0,"t":"md",})", "error: trailing comma at line 1 column 29"},
      {R"({"b":1,"x":0,"y":0,"t":"md"]})", "error: expected `,` or `}` at line 1 column 28"},
  });
  // The last two rows both give column 67 for different reasons. In the first, 67 is the end of
  // the message, where the union reports that nothing matched. In the second the message is good
  // and two characters shorter, ending at 65, and 67 is the stray `x` after the space.
  check_text<Incoming>({
      // A number naming the inner kind only the buffered copy takes.
      {R"({"t":"input-edge","epoch":1,"event":{"t":2,"b":1,"x":0,"y":0}})",
       R"({"t":"input-edge","epoch":1,"event":{"t":"md","b":1,"x":0.0,"y":0.0}})"},
      // The second alternative.
      {R"({"x":0.5,"t":"mm","y":0.5})", R"({"t":"mm","x":0.5,"y":0.5})"},
      // A bad inner value: the union's error, where the value ended.
      {R"({"epoch":1,"event":{"b":1.0,"t":"md","x":0,"y":0},"t":"input-edge"})",
       "error: data did not match any variant of untagged enum Incoming at line 1 column 67"},
      {R"({"epoch":1,"event":{"b":1,"t":"md","x":0,"y":0},"t":"input-edge"} x)",
       "error: trailing characters at line 1 column 67"},
  });
}

// A tagged message whose first member is not the tag is read in one pass as
// the first kind having that member; the tag, when it comes, must name that
// kind, or the message is read again the usual way. Every outcome is the
// buffered copy's.
TEST(Modes, KindGuessedFromTheFirstMemberStandsOnlyWhenTheTagAgrees) {
  // A member such as `x` belongs to more than one kind, so it can only suggest `mm`, the first
  // kind that has it. `{"x":0,"y":0,"t":"md"}` fits that guess completely until the tag, and must
  // still end as an `md` message lacking `b`. An empty `expected` means the row is only compared
  // with the buffered reading, not with a fixed text.
  const std::vector<Case> cases = {
      // "x" is first a member of "mm": right guess, wrong guess.
      {R"({"x":0.5,"y":0.5,"t":"mm"})", R"({"t":"mm","x":0.5,"y":0.5})"},
      {R"({"x":0,"y":0,"b":1,"t":"md"})", R"({"t":"md","b":1,"x":0.0,"y":0.0})"},
      {R"({"x":0,"y":0,"t":"md"})", "error: missing field `b` at line 1 column 22"},
      {R"({"x":0,"y":0,"t":"zz"})",
       "error: unknown variant `zz`, expected one of `probe`, `mm`, `md`, `kd`, `gp` at line 1 column 21"},
      {R"({"x":0,"y":0})", "error: missing field `t` at line 1 column 13"},
      {R"({"x":0,"y":0,"t":"mm","t":"mm"})", "error: duplicate field `t` at line 1 column 25"},
      {R"({"x":0,"t":"mm","y":"a"})", ""},
      // A member no kind has: the tag is looked for first.
      {R"({"zz":[1,{"t":"kd"}],"t":"mm","x":1,"y":2})", R"({"t":"mm","x":1.0,"y":2.0})"},
  };
  // The comparison with the buffered reading runs for every row; the fixed text is a second check.
  // It catches a mistake that both ways of reading share, which the first comparison would pass.
  for (const auto& c : cases) {
    EXPECT_EQ(text<InputMessage>(c.input), text_buffering<InputMessage>(c.input)) << c.input;
    if (!c.expected.empty()) {
      EXPECT_EQ(text<InputMessage>(c.input), c.expected) << c.input;
    }
  }
}

// Reading from text stops at the first element beyond the fifth, column 25, without counting the
// rest. A buffered copy or a value already knows its length, so it can say 6 and points at the
// end, column 26.
TEST(Modes, LongArraysAreTrailingCharactersOnlyStraightFromText) {
  EXPECT_EQ(text<Motion>(R"([5,1,"relative",-3.5,12,1])"), "error: trailing characters at line 1 column 25");
  EXPECT_EQ(buffered<Motion>(R"([5,1,"relative",-3.5,12,1])"),
            "error: invalid length 6, expected 5 elements in sequence at line 1 column 26");
  EXPECT_EQ(value<Motion>(R"([5,1,"relative",-3.5,12,1])"), "error: invalid length 6, expected 5 elements in sequence");
  // The outer message has the right shape here; the fault is in the nested Motion. The error is
  // still the buffered one, at column 48 where the outer array closes, because the in-place read
  // gave up and the buffered result stands.
  EXPECT_EQ(text<Packet>(R"(["motion-checkpoint",[1,1,"absolute",0.5,0.5,9]])"),
            "error: invalid length 6, expected 5 elements in sequence at line 1 column 48");
  // Too short is worded alike in text and buffered reading, "expected struct Motion with 5
  // elements". Only too long has the separate "5 elements in sequence" form.
  EXPECT_EQ(text<Motion>(R"([5,1,"relative",-3.5])"),
            "error: invalid length 4, expected struct Motion with 5 elements at line 1 column 21");
  // A pair follows the same rule as a record with two fields, but is called "a tuple of size 2"
  // when it is too short.
  EXPECT_EQ(text<Volume>("[1,0.5,2]"), "error: trailing characters at line 1 column 8");
  EXPECT_EQ(text<Volume>("[1]"),
            "error: invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(buffered<Volume>("[1,0.5,2]"),
            "error: invalid length 3, expected 2 elements in sequence at line 1 column 9");
}

// A buffered copy spans many blocks of nodes: a message far larger than one
// reads the same through it (as the second alternative of a union, after the
// first failed in place) as straight from the text, and its errors still
// name the member where they are.
// Nested tagged messages whose first member suggests the wrong kind at
// every level: after the first wrong guess the reader looks for the tags,
// so reading costs a pass or two, not one per way of guessing.
struct Nest;
// Has the same single member as NestB, so a message starting with `x` fits both and nothing but
// the tag can tell them apart. The vector may be declared while Nest is still incomplete; Nest is
// completed below before any vector is used.
struct NestA {
  std::vector<Nest> x;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("NestA", required("x", &NestA::x));
  }
};
struct NestB {
  std::vector<Nest> x;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("NestB", required("x", &NestB::x));
  }
};
// The order of the kinds matters to the test: NestA is listed first, so a leading `x` suggests
// `a`, while the document built below is tagged `b` throughout. Listing NestB first would make
// every guess right and leave nothing to test.
struct Nest : std::variant<NestA, NestB> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return tagged<Nest>("Nest", "t", kind<NestA>("a"), kind<NestB>("b"));
  }
};

// Each tag stands after the contents of its message, so a wrong guess comes to light only when
// everything inside has been read. If each level then read its contents twice, 60 levels would
// read the innermost message 2^60 times, and the test would hang rather than fail a comparison.
TEST(Modes, WrongGuessesInNestedMessagesCostOnePassMore) {
  constexpr int kDepth = 60;
  std::string doc;
  // Two levels would give `{"x":[{"x":[],"t":"b"}],"t":"b"}`. Each level opens an object and an
  // array, so the document is 120 containers deep and has to stay within the reader's nesting
  // limit if kDepth is changed.
  for (int i = 0; i < kDepth; ++i) doc += R"({"x":[)";
  for (int i = 0; i < kDepth; ++i) doc += R"(],"t":"b"})";
  auto r = p::read_text<Nest>(doc);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  int depth = 0;
  // Walks down through the first element of each list and stops at the empty innermost one. The
  // outermost message counts as 0, so 60 messages end at 59. The assertion on `b` also proves that
  // no level kept the wrong guess.
  for (const Nest* n = &*r;; ++depth) {
    const auto* b = std::get_if<NestB>(n);
    ASSERT_NE(b, nullptr);
    if (b->x.empty()) break;
    n = &b->x.front();
  }
  EXPECT_EQ(depth, kDepth - 1);
  // The extra character makes the read fail after the complete message, which checks that the
  // error and its column also survive the rereading at this depth.
  EXPECT_EQ(text<Nest>(doc + "x"), text_buffering<Nest>(doc + "x"));
}

// The values run from 0.5 to 6.5 in steps of one, all exact in binary floating point. The vectors
// can therefore be compared with plain equality, with no tolerance for rounding.
TEST(Modes, LargeBufferedMessagesReadLikeSmallOnes) {
  std::string axes;
  std::vector<float> expected;
  for (int i = 0; i < 5000; ++i) {
    axes += (i ? "," : "") + std::to_string(i % 7) + ".5";
    expected.push_back(float(i % 7) + 0.5f);
  }
  const std::string gamepad = R"({"t":"gp","i":2,"b":[1,0],"a":[)" + axes + R"(],"k":"pad \u00e9"})";
  // Incoming has to get past its first alternative to reach `gp`, while the same text read as
  // InputMessage needs no union. Equal output from both shows that the detour neither lost nor
  // changed a member.
  auto as_incoming = p::read_text<Incoming>(gamepad);
  ASSERT_TRUE(as_incoming.has_value()) << as_incoming.error().text();
  auto direct = p::read_text<InputMessage>(gamepad);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(p::to_compact(*as_incoming), p::to_compact(*direct));
  const auto& pad = std::get<InputGamepad>(std::get<InputMessage>(*as_incoming));
  EXPECT_EQ(pad.a, expected);
  EXPECT_EQ(pad.k, "pad \xc3\xa9");
  EXPECT_EQ(p::to_compact(*p::read_buffered<InputMessage>(gamepad)), p::to_compact(*direct));
  // A string takes the place of the last number, so the fault lies behind 5000 good elements. Read
  // as InputMessage the error must match the buffered one; read as Incoming it becomes the union's
  // general error at the last character, which is bad.size() because the text is a single line.
  const std::string bad = R"({"t":"gp","i":2,"b":[1,0],"a":[)" + axes + R"(,"x"]})";
  EXPECT_EQ(text<InputMessage>(bad), text_buffering<InputMessage>(bad));
  EXPECT_EQ(text<Incoming>(bad), "error: data did not match any variant of untagged enum Incoming at line 1 column " +
                                     std::to_string(bad.size()));
}

// Motion's `mode` is used for most cases, so the enumeration is read as a member with more input
// behind it. EncoderPreference at the end covers an enumeration that is the whole document.
TEST(Modes, UnitEnumerationForms) {
  // Both forms: a string, or an object whose one key is the name and whose value is null.
  EXPECT_EQ(text<Motion>(R"({"epoch":1,"seq":1,"mode":{"relative":null},"x":0,"y":0})"),
            R"({"epoch":1,"seq":1,"mode":"relative","x":0.0,"y":0.0})");
  EXPECT_EQ(buffered<Motion>(R"({"epoch":1,"seq":1,"mode":{"relative":null},"x":0,"y":0})"),
            R"({"epoch":1,"seq":1,"mode":"relative","x":0.0,"y":0.0})");
  // Buffered, the member's value may also be an empty object.
  EXPECT_EQ(buffered<Motion>(R"({"epoch":1,"seq":1,"mode":{"relative":{}},"x":0,"y":0})"),
            R"({"epoch":1,"seq":1,"mode":"relative","x":0.0,"y":0.0})");
  // Column 38 is the colon before the inner brace: as with other containers of the wrong type, the
  // map is refused before it is opened.
  EXPECT_EQ(text<Motion>(R"({"epoch":1,"seq":1,"mode":{"relative":{}},"x":0,"y":0})"),
            "error: invalid type: map, expected unit at line 1 column 38");
  EXPECT_EQ(buffered<Motion>(R"({"epoch":1,"seq":1,"mode":{"relative":1},"x":0,"y":0})"),
            "error: invalid type: integer `1`, expected unit at line 1 column 53");
  // After the first value the text reader accepts only the closing brace, so it stops at the comma
  // with "expected value". The buffered reader can count the members first and names the real
  // rule, a single key. An empty object breaks that same rule.
  EXPECT_EQ(text<Motion>(R"({"epoch":1,"seq":1,"mode":{"absolute":null,"relative":null},"x":0,"y":0})"),
            "error: expected value at line 1 column 42");
  EXPECT_EQ(buffered<Motion>(R"({"epoch":1,"seq":1,"mode":{"absolute":null,"relative":null},"x":0,"y":0})"),
            "error: invalid value: map, expected map with a single key at line 1 column 72");
  EXPECT_EQ(buffered<Motion>(R"({"epoch":1,"seq":1,"mode":{},"x":0,"y":0})"),
            "error: invalid value: map, expected map with a single key at line 1 column 41");
  EXPECT_EQ(text<Motion>(R"({"epoch":1,"seq":1,"mode":"Absolute","x":0,"y":0})"),
            "error: unknown variant `Absolute`, expected `absolute` or `relative` at line 1 column 36");
  // From text, a number cannot start an enumeration, so the error is one of syntax at column 27.
  // The buffered reader has a complete value in hand and can name its type instead.
  EXPECT_EQ(text<Motion>(R"({"epoch":1,"seq":1,"mode":5,"x":0,"y":0})"), "error: expected value at line 1 column 27");
  EXPECT_EQ(buffered<Motion>(R"({"epoch":1,"seq":1,"mode":5,"x":0,"y":0})"),
            "error: invalid type: integer `5`, expected string or map at line 1 column 40");
  // From a value, only null marks a unit.
  EXPECT_EQ(value<Motion>(R"({"epoch":1,"seq":1,"mode":{"relative":{}},"x":0,"y":0})"),
            "error: invalid type: map, expected unit");
  // A text reader of an enumeration on its own.
  EXPECT_EQ(text<EncoderPreference>(R"({"software": null})"), R"("software")");
  // The name and its null are both good, yet the read fails because the object is never closed.
  // The wrapper has to be read to its end, not just as far as the null.
  EXPECT_EQ(text<EncoderPreference>(R"({"software": null)"), "error: EOF while parsing an object at line 1 column 17");
  EXPECT_EQ(text<EncoderPreference>(R"({"software": 1})"),
            "error: invalid type: integer `1`, expected unit at line 1 column 14");
  EXPECT_EQ(text<EncoderPreference>("7"), "error: expected value at line 1 column 1");
}

// `x` is not a member that `probe` uses, so the two reads differ only in whether they must copy
// it. A union has to copy the complete value before it tries its alternatives, and so runs into
// the depth limit.
TEST(Modes, InMemoryValuesDeeperThanTheLimitAreRefused) {
  // A value built in memory can nest deeper than any text the reader takes;
  // buffering it for an untagged union fails cleanly.
  p::JsonValue deep = p::JsonValue::array();
  // Each turn wraps the previous value in a new one-element array, adding one level.
  for (int i = 0; i < 1000; ++i) deep = p::JsonValue::array({std::move(deep)});
  p::JsonValue msg = {{"t", "probe"}, {"sentAt", 1}, {"x", deep}};
  auto r = p::read_value<Incoming>(msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded");
  // Read without buffering, the deep member is simply skipped.
  EXPECT_TRUE(p::read_value<InputMessage>(msg).has_value());
  // The control case: the first array, 125 wrappers and the message object make 127 levels, which
  // still buffer. The refusal above is thus due to depth and not to the presence of an unused
  // member.
  p::JsonValue ok = p::JsonValue::array();
  for (int i = 0; i < 125; ++i) ok = p::JsonValue::array({std::move(ok)});
  EXPECT_TRUE(p::read_value<Incoming>(p::JsonValue{{"t", "probe"}, {"sentAt", 1}, {"x", ok}}).has_value());
}

TEST(Modes, RepeatedKeysSurviveOnlyInBufferedCopies) {
  // A buffered untagged union sees the repeat and fails that alternative.
  EXPECT_EQ(text<Attempt>(R"({"state":"s","state":"s","verifier":"v","url":"u","startedAtMs":1})"),
            "error: data did not match any variant of untagged enum Attempt at line 1 column 66");
  // A parsed value keeps the last member.
  EXPECT_EQ(value<Waiting>(R"({"state":"a","state":"s","verifier":"v","url":"u","startedAtMs":1})"),
            R"({"state":"s","verifier":"v","url":"u","startedAtMs":1})");
}

// ---- behaviour of the record rules ----

TEST(Records, TagAnywhereUnknownMembersSkippedNullOnlyForOptional) {
  // Repeats are an error only for declared members: `caps` appears twice in a `bye`, with two
  // different types, and is skipped both times. The repeated `sessionId` is reported at column 57,
  // the end of the message, whereas a repeated tag is reported at its key. 65535 is the largest
  // value a u16 holds, so it passes where 65536 and -1 do not.
  check_text<SignalMessage>({
      {R"({"from":"viewer","sessionId":"s","type":"bye"})", R"({"type":"bye","from":"viewer","sessionId":"s"})"},
      {R"(["bye","host","s1"])", R"({"type":"bye","from":"host","sessionId":"s1"})"},
      {R"({"type":"bye","from":"h","sessionId":"s","sdp":"x","caps":{"maxFps":1},"caps":[1,{}]})",
       R"({"type":"bye","from":"h","sessionId":"s"})"},
      {R"({"type":"offer","from":"v","sessionId":"s"})", "error: missing field `sdp` at line 1 column 43"},
      {R"({"type":"hello","from":"v","sessionId":"s"})", "error: missing field `caps` at line 1 column 43"},
      {R"({"type":"hello"})", "error: missing field `from` at line 1 column 16"},
      {R"({"type":"bye","sessionId":"a","sessionId":"a","from":"h"})",
       "error: duplicate field `sessionId` at line 1 column 57"},
      {R"({"type":"bye","from":"h","sessionId":7})",
       "error: invalid type: integer `7`, expected a string at line 1 column 39"},
      {R"({"type":"bye","from":"h","sessionId":""})", R"({"type":"bye","from":"h","sessionId":""})"},
      {"{\"type\":\"bye\",\"from\":\"h\",\"sessionId\":\"s\"} \r", R"({"type":"bye","from":"h","sessionId":"s"})"},
      {R"({"type":"ice","from":"v","sessionId":"s","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":65535}})",
       R"({"type":"ice","from":"v","sessionId":"s","candidate":{"candidate":"c","sdpMLineIndex":65535}})"},
      {R"({"type":"ice","from":"v","sessionId":"s","candidate":["c"]})",
       R"({"type":"ice","from":"v","sessionId":"s","candidate":{"candidate":"c"}})"},
      {R"({"type":"ice","from":"v","sessionId":"s","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
       "error: invalid value: integer `-1`, expected u16 at line 1 column 90"},
  });
  // A syntax error after a bad value in a buffered message is the error reported.
  EXPECT_EQ(text<SignalMessage>(R"({"type":"bye","from":5,"sessionId":"s",})"),
            "error: trailing comma at line 1 column 40");
  // Straight from text, the first problem met is the one reported.
  EXPECT_EQ(text<IceCandidateInit>(R"({"candidate":5,"sdpMid":})"),
            "error: invalid type: integer `5`, expected a string at line 1 column 14");
}

// Fields differ in what happens when they are absent: some are required, some take a default, some
// become null. They also differ in writing: `motionTransport` is written even when it is 0,
// `encoder` is written as null, and `all` is left out when false.
TEST(Records, OptionalDefaultedAndArrayForms) {
  // The array form shows the declarations most clearly. `["display-layout",7,"match"]` may stop
  // early because width and height have defaults of 0, but `["display-layout-result",4]` may not:
  // its nullable fields need an explicit null in each place. A default covers absence only, so
  // `"all":null` is refused for a boolean, and `"hotX":null` for a number.
  check_text<ControlMessage>({
      {R"({"type":"video-keyframe"})", R"({"type":"video-keyframe"})"},
      {R"({"type":"video-keyframe","force":true})", R"({"type":"video-keyframe"})"},
      {R"(["video-keyframe"])", R"({"type":"video-keyframe"})"},
      {R"(["video-keyframe",1])", "error: invalid length 1, expected 0 elements in sequence at line 1 column 20"},
      {R"({"type":"stream-config","maxBitrateKbps":800,"adaptiveBitrate":true,"localCursor":false,"inputTelemetry":true})",
       R"({"type":"stream-config","maxBitrateKbps":800,"adaptiveBitrate":true,"localCursor":false,"inputTelemetry":true,"motionTransport":0,"adaptiveResolution":false,"displayResize":false,"videoTransport":0,"allDisplays":false})"},
      {R"({"type":"stream-config","maxBitrateKbps":800,"adaptiveBitrate":true,"inputTelemetry":true})",
       "error: missing field `localCursor` at line 1 column 90"},
      {R"({"type":"stream-config","maxBitrateKbps":800,"adaptiveBitrate":true,"localCursor":false,"inputTelemetry":true,"motionTransport":256})",
       "error: invalid value: integer `256`, expected u8 at line 1 column 132"},
      {R"({"type":"stream-config","maxBitrateKbps":1,"adaptiveBitrate":true,"localCursor":true,"inputTelemetry":true,"controllers":null,"hostMute":true})",
       R"({"type":"stream-config","maxBitrateKbps":1,"adaptiveBitrate":true,"localCursor":true,"inputTelemetry":true,"motionTransport":0,"adaptiveResolution":false,"displayResize":false,"videoTransport":0,"allDisplays":false,"hostMute":true})"},
      {R"({"type":"host-video","frameAgeMs":12})",
       R"({"type":"host-video","frameAgeMs":12.0,"captureQueueMs":null,"encodeMs":null,"sendQueueMs":null,"encoder":null})"},
      {R"({"type":"display-layout","requestId":7,"mode":"restore"})",
       R"({"type":"display-layout","requestId":7,"mode":"restore","width":0,"height":0})"},
      {R"(["display-layout",7,"match"])", R"({"type":"display-layout","requestId":7,"mode":"match","width":0,"height":0})"},
      {R"({"type":"display-layout","requestId":7,"mode":{"restore":{}}})",
       R"({"type":"display-layout","requestId":7,"mode":"restore","width":0,"height":0})"},
      {R"({"type":"display-layout","requestId":7,"mode":{"restore":1}})",
       "error: invalid type: integer `1`, expected unit variant at line 1 column 60"},
      {R"({"type":"display-layout","requestId":7,"mode":0})",
       "error: invalid type: integer `0`, expected string or map at line 1 column 48"},
      {R"({"type":"display-layout","requestId":7,"mode":"Match"})",
       "error: unknown variant `Match`, expected `match` or `restore` at line 1 column 54"},
      {R"({"type":"display-layout-result","requestId":4})",
       R"({"type":"display-layout-result","requestId":4,"width":null,"height":null,"error":null})"},
      {R"(["display-layout-result",4])",
       "error: invalid length 1, expected struct variant ControlMessage::DisplayLayoutResult with 4 elements at line 1 "
       "column 27"},
      {R"(["display-layout-result",4,null,null,"e"])",
       R"({"type":"display-layout-result","requestId":4,"width":null,"height":null,"error":"e"})"},
      {R"({"type":"monitor","index":2,"all":false})", R"({"type":"monitor","index":2})"},
      {R"({"type":"monitor","index":2,"all":true})", R"({"type":"monitor","index":2,"all":true})"},
      {R"({"type":"monitor","index":2,"all":null})",
       "error: invalid type: null, expected a boolean at line 1 column 39"},
      {R"({"type":"monitors","list":[]})", R"({"type":"monitors","list":[]})"},
      {R"({"type":"monitors"})", "error: missing field `list` at line 1 column 19"},
      {R"({"type":"monitors","list":[{"index":0,"name":"Display 1","width":2880,"height":1800,"scale":2.0,"primary":true},{"index":1,"name":"Display 2","width":1920}]})",
       "error: missing field `height` at line 1 column 157"},
      {R"({"type":"quality","maxFps":30,"maxBitrateKbps":900})",
       R"({"type":"quality","maxHeight":null,"maxFps":30,"maxBitrateKbps":900})"},
      {R"(["quality"])", "error: invalid length 1, expected struct variant ControlMessage::Quality with 4 elements at "
                         "line 1 column 11"},
      {R"({"type":"gamepad","state":"unavailable"})", R"({"type":"gamepad","state":"unavailable"})"},
      {R"(["gamepad",0])",
       "error: invalid length 1, expected struct variant ControlMessage::Gamepad with 4 elements at line 1 column 13"},
      {R"({"type":"gamepad","state":"ready","slot":256})",
       "error: invalid value: integer `256`, expected u8 at line 1 column 45"},
      {R"(["cursor",true])", R"({"type":"cursor","visible":true,"hotX":0.0,"hotY":0.0,"width":0.0,"height":0.0})"},
      {R"({"type":"cursor","visible":false,"hotX":null})",
       "error: invalid type: null, expected f64 at line 1 column 45"},
      {R"({"type":"ping","sentAt":12})", R"({"type":"ping","sentAt":12.0})"},
      {R"({"type":"ping","sentAt":"12"})", "error: invalid type: string \"12\", expected f64 at line 1 column 29"},
      {R"({"type":"Ping","sentAt":1})",
       "error: unknown variant `Ping`, expected one of `stream-config`, `host-video`, `video-keyframe`, "
       "`display-layout`, `display-layout-result`, `monitor`, `monitors`, `quality`, `gamepad`, `cursor`, `ping` at "
       "line 1 column 14"},
  });
}

// `scale` is a floating-point field with its own written form: 2.0 becomes 2 and 1.5 stays as it
// is, but 1e9 comes out as 1000000000.0, so the short form is not used for every whole number.
TEST(Records, MonitorListsAndTheWholeNumberRule) {
  // The rule is about writing `scale`, not about reading integers: a `width` of 1920.0 is still
  // refused although its value is whole. In the array form all eight fields can be given by
  // position, and a ninth is reported at its own column, 33.
  check_text<Monitors>({
      {R"({"list":[{"index":1,"name":"Display 2","width":1920,"height":1080}]})",
       R"({"list":[{"index":1,"name":"Display 2","width":1920,"height":1080,"x":0,"y":0,"scale":1,"primary":false}]})"},
      {R"({"list":[[0,"Display 1",2880,1800,-1440,-900,2.0,true]]})",
       R"({"list":[{"index":0,"name":"Display 1","width":2880,"height":1800,"x":-1440,"y":-900,"scale":2,"primary":true}]})"},
      {R"({"list":[{"index":0,"name":"D","width":1,"height":1,"scale":1.5}]})",
       R"({"list":[{"index":0,"name":"D","width":1,"height":1,"x":0,"y":0,"scale":1.5,"primary":false}]})"},
      {R"({"list":[{"index":0,"name":"D","width":1,"height":1,"scale":1e9}]})",
       R"({"list":[{"index":0,"name":"D","width":1,"height":1,"x":0,"y":0,"scale":1000000000.0,"primary":false}]})"},
      {R"({"list":[[0,"Display 1",2880]]})",
       "error: invalid length 3, expected struct MonitorInfo with 8 elements at line 1 column 29"},
      {R"({"list":[[0,"D",1,1,0,0,1,false,9]]})", "error: trailing characters at line 1 column 33"},
      {R"({"list":[{"index":0,"name":"D","width":1920.0,"height":1}]})",
       "error: invalid type: floating point `1920.0`, expected u32 at line 1 column 45"},
      {R"({"list":[{"index":0,"name":"D","width":1,"height":1,"x":1,"x":2}]})",
       "error: duplicate field `x` at line 1 column 61"},
      {R"({"list":{}})", "error: invalid type: map, expected a sequence at line 1 column 8"},
  });
  // JSON has no NaN, so it is written as null. This is one value that does not survive a round
  // trip: the required f64 refuses null when the text is read again.
  MonitorInfo nan_scale{0, "D", 1, 1, 0, 0, std::nan(""), false};
  EXPECT_EQ(p::to_compact(nan_scale), R"({"index":0,"name":"D","width":1,"height":1,"x":0,"y":0,"scale":null,"primary":false})");
  EXPECT_EQ(text<MonitorInfo>(p::to_compact(nan_scale)),
            "error: invalid type: null, expected f64 at line 1 column 67");
}

// A wrong shape in `display` or `window` only drops that field and leaves the rest of the record
// intact. The leniency covers the value alone, so broken JSON and repeated keys still fail the
// whole read.
TEST(Records, LenientFieldsNeverFail) {
  // `inner` is spliced in after `maxHeight`, so it has to bring its own leading comma, or be
  // empty.
  auto caps = [](std::string_view inner) {
    return text<ViewerCapabilities>(std::string(R"({"maxFps":60,"maxHeight":1080)") + std::string(inner) + "}");
  };
  // The result whenever a lenient field is dropped. It shows that a bad value looks the same as an
  // absent one: nothing is written for `display` or `window`, while the defaults of the other
  // fields are.
  const std::string plain = R"({"maxFps":60,"maxHeight":1080,"codecs":[],"userAgent":"","localCursor":false})";
  EXPECT_EQ(caps(""), plain);
  EXPECT_EQ(caps(R"(,"display":null)"), plain);
  EXPECT_EQ(caps(R"(,"display":"1920x1080")"), plain);
  EXPECT_EQ(caps(R"(,"display":{"width":1})"), plain);
  // Two elements are enough because scale and refresh fall back to 1 and 0. An object with only a
  // width is dropped, so width and height are both needed.
  EXPECT_EQ(caps(R"(,"display":[1512,982])"),
            R"({"maxFps":60,"maxHeight":1080,"codecs":[],"userAgent":"","localCursor":false,"display":{"width":1512,"height":982,"scale":1,"refresh":0}})");
  // Sizes and the refresh rate are rounded to whole numbers instead of being refused: 1511.5
  // becomes 1512 and 120.4 becomes 120. The scale may keep a fraction and only loses the `.0`.
  EXPECT_EQ(caps(R"(,"display":{"width":1511.5,"height":982,"scale":2.0,"refresh":120.4})"),
            R"({"maxFps":60,"maxHeight":1080,"codecs":[],"userAgent":"","localCursor":false,"display":{"width":1512,"height":982,"scale":2,"refresh":120}})");
  EXPECT_EQ(caps(R"(,"window":[1.5,800])"),
            R"({"maxFps":60,"maxHeight":1080,"codecs":[],"userAgent":"","localCursor":false,"window":{"width":2,"height":800}})");
  EXPECT_EQ(caps(R"(,"window":[1,2,3])"), plain);
  // Both values are null and would each be ignored, but the repeat is noticed at the key, before
  // its value is looked at.
  EXPECT_EQ(caps(R"(,"display":null,"display":null)"), "error: duplicate field `display` at line 1 column 54");
  // The closing brace arrives while the array is still open, at column 45. Skipping a bad value
  // means reading to its end, and here there is no end to find.
  EXPECT_EQ(caps(R"(,"display":[1,2)"), "error: expected `,` or `]` at line 1 column 45");
  // The first two of the seven fields are required, so one element is too few and two are enough,
  // with the rest defaulted or absent.
  EXPECT_EQ(text<ViewerCapabilities>("[60]"),
            "error: invalid length 1, expected struct ViewerCapabilities with 7 elements at line 1 column 4");
  EXPECT_EQ(text<ViewerCapabilities>("[60,1080]"), plain);
  // `codecs` has a default but is not lenient: one bad element fails the whole record.
  EXPECT_EQ(text<ViewerCapabilities>(R"({"maxFps":60,"maxHeight":1080,"codecs":["video/H264",5]})"),
            "error: invalid type: integer `5`, expected a string at line 1 column 54");
  // Inside a buffered message and from a value the same rules hold.
  EXPECT_EQ(value<ViewerCapabilities>(R"({"maxFps":60,"maxHeight":1080,"window":{"width":0,"height":800}})"), plain);
}

TEST(Records, DefaultsAndOptionalsFollowTheirDeclaration) {
  // The default of 20 stands in for a missing member only. A null or a fraction is an error and
  // does not fall back to it.
  check_text<HeartbeatResponse>({
      {R"({"ok":true})", R"({"ok":true,"nextInSeconds":20})"},
      {R"({"ok":true,"nextInSeconds":1.5})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
      {R"({"ok":true,"nextInSeconds":null})", "error: invalid type: null, expected u64 at line 1 column 31"},
      {R"({"nextInSeconds":2})", "error: missing field `ok` at line 1 column 19"},
  });
  // In the array form `realtime` needs its place filled, so four elements fail and a null in fifth
  // place passes. The null is then left out of the written object.
  check_text<Pairing>({
      {R"(["d","n","t","c"])", "error: invalid length 4, expected struct Pairing with 5 elements at line 1 column 17"},
      {R"(["d","n","t","c",null])", R"({"deviceId":"d","deviceName":"n","agentToken":"t","signalingChannel":"c"})"},
      {R"({"deviceId":"d","deviceName":"n","agentToken":"t","signalingChannel":"c","realtime":["u","k"]})",
       R"({"deviceId":"d","deviceName":"n","agentToken":"t","signalingChannel":"c","realtime":{"url":"u","anonKey":"k"}})"},
  });
  // The outer type is a bare vector, so no record name appears when a map is given instead. Column
  // 0 means that nothing had been consumed yet: the map was refused before its first character.
  check_text<std::vector<Limit>>({
      {R"([{"hevc":true,"fps":60,"pixels":2073600}])", R"([{"hevc":true,"fps":60,"pixels":2073600,"recorded":0}])"},
      {R"([[false,30,921600]])", R"([{"hevc":false,"fps":30,"pixels":921600,"recorded":0}])"},
      {R"([{"fps":60,"pixels":2073600}])", "error: missing field `hevc` at line 1 column 28"},
      {R"([[false,30]])", "error: invalid length 2, expected struct Limit with 4 elements at line 1 column 11"},
      {R"([[false,30,1,2,3]])", "error: trailing characters at line 1 column 16"},
      {R"({})", "error: invalid type: map, expected a sequence at line 1 column 0"},
      {R"([1])", "error: invalid type: integer `1`, expected struct Limit at line 1 column 2"},
  });
  // The object form holds exactly one key. After `true` at column 12 only a closing brace is
  // accepted, so the second key is a syntax error rather than an unknown member. Inside `Volume`
  // the number 1 is an integer as the first of a pair but is written as 1.0 when it is the second,
  // a float.
  check_text<PreviousState>({
      {R"({"Volume":[[1,0.5],[2,1]]})", R"({"Volume":[[1,0.5],[2,1.0]]})"},
      {R"({"Volume":[]})", R"({"Volume":[]})"},
      {R"({"Mute":true})", R"({"Mute":true})"},
      {R"({"Mute":true,"Volume":[]})", "error: expected value at line 1 column 12"},
      {R"({"Mute":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"Volume":[[1]]})", "error: invalid length 1, expected a tuple of size 2 at line 1 column 14"},
      {R"({"Volume":[{}]})", "error: invalid type: map, expected a tuple of size 2 at line 1 column 11"},
  });
}

// Alternatives are tried in order and the first that reads completely is taken. Whatever error an
// alternative gave is dropped in favour of the general one.
TEST(Records, UntaggedUnions) {
  // Output follows the declared order of members, not the order they arrived in. The extra `t`
  // inside `motion` is skipped as unknown, since a Motion on its own has no tag. The missing or
  // fractional `epoch` shows the cost of the general error: both rows say only that nothing
  // matched.
  check_text<Incoming>({
      {R"({"epoch":3,"event":{"b":0,"t":"md","x":0.5,"y":0.5},"motion":{"epoch":3,"mode":"absolute","seq":2,"t":"motion","x":0.5,"y":0.5},"t":"input-edge"})",
       R"({"t":"input-edge","epoch":3,"motion":{"epoch":3,"seq":2,"mode":"absolute","x":0.5,"y":0.5},"event":{"t":"md","b":0,"x":0.5,"y":0.5}})"},
      {R"({"t":"input-edge","epoch":7,"motion":null,"event":null})", R"({"t":"input-edge","epoch":7})"},
      {R"({"t":"input-edge","motion":null,"event":null})",
       "error: data did not match any variant of untagged enum Incoming at line 1 column 45"},
      {R"(["motion-checkpoint",[1,1,"absolute",0.5,0.5]])",
       R"({"t":"motion-checkpoint","motion":{"epoch":1,"seq":1,"mode":"absolute","x":0.5,"y":0.5}})"},
      {R"({"t":"probe","sentAt":1234})", R"({"t":"probe","sentAt":1234.0})"},
      {R"({"t":"input-edge","epoch":1.0})",
       "error: data did not match any variant of untagged enum Incoming at line 1 column 30"},
  });
  // The first row has the members of both alternatives; the earlier one wins and the members it
  // does not know are lost. `[1,"r","e"]` is matched by position, and falls to the second
  // alternative because the first wants a string in first place and four elements.
  check_text<Attempt>({
      {R"({"state":"s","verifier":"v","url":"u","startedAtMs":1760860800000,"failedAtMs":1,"reason":"r","error":"e"})",
       R"({"state":"s","verifier":"v","url":"u","startedAtMs":1760860800000})"},
      {R"({"failedAtMs":1,"reason":"r","error":"e"})", R"({"failedAtMs":1,"reason":"r","error":"e"})"},
      {R"([1,"r","e"])", R"({"failedAtMs":1,"reason":"r","error":"e"})"},
      {R"({})", "error: data did not match any variant of untagged enum Attempt at line 1 column 2"},
      {R"({"state":)", "error: EOF while parsing a value at line 1 column 9"},
  });
}

// `doubleNat` has three states that must stay apart: null for not known, false and true. That is
// why the null is written out rather than omitted.
TEST(Records, TypesWithAFormOfTheirOwn) {
  Reachability initial{ReachabilityState::Unknown, std::nullopt, 47821, false, std::nullopt, 0};
  EXPECT_EQ(p::to_compact(initial),
            R"({"state":"unknown","publicAddress":null,"port":47821,"ipv6":false,"doubleNat":null,"checkedAtMs":0})");
  Reachability mapped{ReachabilityState::Anywhere, Endpoint{0xFFFFFFFF, 65535}, 47821, false, false, 1760860800000};
  EXPECT_EQ(p::to_compact(mapped),
            R"({"state":"anywhere","publicAddress":"255.255.255.255:65535","port":47821,"ipv6":false,"doubleNat":false,"checkedAtMs":1760860800000})");
  auto back = p::read_text<Reachability>(p::to_compact(mapped));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, mapped);
  auto from_value = p::read_value<Reachability>(p::to_value(mapped));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, mapped);
  // The address has only three parts. The text is a proper JSON string, so the failure is an
  // invalid value and not an invalid type, at column 44 where the string ends.
  EXPECT_EQ(text<Reachability>(
                R"({"state":"limited","publicAddress":"1.2.3:4","port":1,"ipv6":true,"checkedAtMs":0})"),
            "error: invalid value: string \"1.2.3:4\", expected an IPv4 socket address at line 1 column 44");
}

// The index is the zero-based place in the declaration, the same order the array form uses:
// `error` is third in Failed, hence 2. A name declared only by the other union alternative is not
// found.
TEST(Records, FieldIndexAndBytes) {
  EXPECT_EQ(p::field_index<Waiting>("state"), 0u);
  EXPECT_EQ(p::field_index<Waiting>("startedAtMs"), 3u);
  EXPECT_EQ(p::field_index<Waiting>("failedAtMs"), std::nullopt);
  EXPECT_EQ(p::field_index<Failed>("error"), 2u);
  // The array has no terminating zero, unlike a string literal, so the reader has to take the
  // length from the array and stop after the brace.
  const std::uint8_t bytes[] = {'{', '"', 's', 'e', 'n', 't', 'A', 't', '"', ':', '1', '}'};
  auto r = p::read_bytes<Ping>(bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sent_at, 1.0);
}

// ---- written forms ----

TEST(Writing, JsonValueFormHasKeysInByteOrder) {
  // Byte order is not dictionary order: `sdpMLineIndex` comes before `sdpMid` because `L` has a
  // lower byte value than `i`. The tag gets no special place and ends up last here.
  EXPECT_EQ(value_form<SignalMessage>(
                R"({"type":"ice","from":"v","sessionId":"s","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"}})"),
            R"({"candidate":{"candidate":"c","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"u"},"from":"v","sessionId":"s","type":"ice"})");
  EXPECT_EQ(value_form<InputMessage>(R"({"t":"md","b":0,"x":0.5,"y":0.5})"), R"({"b":0,"t":"md","x":0.5,"y":0.5})");
  // Shows the one place where numbers differ between the two forms. The float nearest 0.3 is
  // widened to a double in a JsonValue and prints as 0.30000001192092896, while the compact form
  // prints the shortest digits that identify the float, 0.3.
  EXPECT_EQ(value_form<InputMessage>(R"({"t":"gp","i":0,"b":[0.3,1],"a":[-0.5],"k":"ps"})"),
            R"({"a":[-0.5],"b":[0.30000001192092896,1.0],"i":0,"k":"ps","t":"gp"})");
  EXPECT_EQ(text<InputMessage>(R"({"t":"gp","i":0,"b":[0.3,1],"a":[-0.5],"k":null})"),
            R"({"t":"gp","i":0,"b":[0.3,1.0],"a":[-0.5]})");
  EXPECT_EQ(value_form<ControlMessage>(R"({"type":"display-layout-result","requestId":4})"),
            R"({"error":null,"height":null,"requestId":4,"type":"display-layout-result","width":null})");
  EXPECT_EQ(value_form<Monitors>(R"({"list":[{"index":0,"name":"D","width":1,"height":1,"scale":2}]})"),
            R"({"list":[{"height":1,"index":0,"name":"D","primary":false,"scale":2,"width":1,"x":0,"y":0}]})");
  // A Monitor written by itself has no `type`; the tag is added only when it is written as part of
  // a ControlMessage. The false `all` is left out in this form too.
  EXPECT_TRUE(p::to_value(Monitor{2, false}) == p::JsonValue::parse(R"({"index":2})"));
}

// One message of each kind, with contents picked to be awkward for writing: line breaks, quotes, a
// backslash, a control character, non-ASCII text and an absent optional between present ones.
TEST(Writing, BothFormsReadBackToEqualMessages) {
  std::vector<SignalMessage> msgs = {
      Hello{"viewer", "s1", ViewerCapabilities{60, 1080, {"video/H265", "video/H264"}, "QuillstoneClient/0.1.87 (macos)",
                                             true, ViewerDisplay{1512, 982, 2.0, 120}, ViewerWindow{1200, 800}}},
      Offer{"viewer", "s1", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
      Answer{"host", "s1", "v=0\r\n"},
      Ice{"host", "s1", IceCandidateInit{"candidate:1 1 udp 2 127.0.0.1 47821 typ host", std::nullopt, 0, "uf"}},
      Busy{"host", "s2", "Another viewer is connected to this computer."},
      Bye{"viewer", "\"quoted\"\t\\/\x1f\xc3\xa9\x7f"},
  };
  for (const auto& m : msgs) {
    auto a = p::read_text<SignalMessage>(p::to_compact(m));
    ASSERT_TRUE(a.has_value()) << p::to_compact(m) << ": " << a.error().text();
    // The cast selects the std::variant base, whose comparison requires the same alternative to be
    // held as well as equal contents. A message read back as another kind with similar fields
    // would therefore not pass.
    EXPECT_TRUE(static_cast<const SignalMessage::variant&>(*a) == m) << p::to_compact(m);
    auto b = p::read_value<SignalMessage>(p::to_value(m));
    ASSERT_TRUE(b.has_value()) << b.error().text();
    EXPECT_TRUE(static_cast<const SignalMessage::variant&>(*b) == m);
    // Sorted keys put `type` behind the other members, so this third trip also reads each message
    // with its tag late.
    auto c = p::read_text<SignalMessage>(p::print_value(p::to_value(m)));
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(static_cast<const SignalMessage::variant&>(*c) == m);
  }
  // Only the control character 0x1f is escaped; `/`, the accented letter and 0x7f go out as they
  // are. The literal is split because a raw string cannot express 0x7f as an escape.
  EXPECT_EQ(p::to_compact(msgs[5]), R"({"type":"bye","from":"viewer","sessionId":"\"quoted\"\t\\/\u001fé)"
                                    "\x7f\"}");
}

TEST(Writing, EscapeTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a longer text with a tab\there and a \"quote\" near the end\n",
       R"("a longer text with a tab\there and a \"quote\" near the end\n")"},
  };
  for (const auto& c : cases) {
    std::string out;
    p::write_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Reading the output back guards against a wrong entry in the table itself: an expected text
    // that is not a correct spelling of the input fails here.
    auto back = p::read_text<std::string>(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Writing, InvalidUtf8BecomesReplacementCharacters) {
  // One U+FFFD for each maximal subpart of an ill-formed sequence, as the
  // JSON-value form prints it; the written text always reads back.
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in, out;
  };
  // How many marks appear depends on how far a sequence could still have been valid. `\xe2\x82` is
  // a proper start of a three-byte character, so both bytes share one mark. `\xe0` must be
  // followed by 0xa0 or higher, so in `\xe0\x80\x80` it stands alone and each 0x80 gets its own,
  // three in all. The surrogate and the value above U+10FFFF break off after the first byte in the
  // same way.
  const Case cases[] = {
      {"a\x80z", "\"a" + r + "z\""},                          // lone continuation byte
      {"\xbf\xbf", "\"" + r + r + "\""},                       // two of them
      {"\xc0\xa0", "\"" + r + r + "\""},                       // overlong two-byte form
      {"\xe0\x80\x80", "\"" + r + r + r + "\""},               // overlong three-byte form
      {"x\xe2\x82", "\"x" + r + "\""},                         // three-byte sequence cut at the end
      {"\xe2\x82x", "\"" + r + "x\""},                         // ... and cut before ASCII
      {"\xf0\x9f\x98", "\"" + r + "\""},                      // four-byte sequence cut at the end
      {"\xed\xa0\x80", "\"" + r + r + r + "\""},               // surrogate U+D800
      {"\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},       // above U+10FFFF
      {"\xf5\xf8\xfe\xff", "\"" + r + r + r + r + "\""},       // bytes never in UTF-8
      {"\xc3\xa9\xff\xe2\x82\xac", "\"\xc3\xa9" + r + "\xe2\x82\xac\""},  // between valid sequences
      {"\"\xff\n", "\"\\\"" + r + "\\n\""},                      // next to escapes
      {"Host error: 0123456789\xff after a long run", "\"Host error: 0123456789" + r + " after a long run\""},
  };
  for (const auto& c : cases) {
    std::string out;
    p::write_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Three pieces of code must agree on the replacement: write_string, the printer of JSON
    // values, and utf8_lossy below. Changing the rule in one of them alone breaks this loop.
    EXPECT_EQ(out, p::print_value(p::JsonValue(c.in))) << c.in;
    auto back = p::read_text<std::string>(out);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, qs::utf8_lossy(c.in));
  }
  // A whole message: a host error text with a stray byte in a busy answer.
  Busy busy{"host", "s", "Host error: \xff"};
  // Wrapped in SignalMessage so that the `type` member is written; the reader below needs it to
  // pick Busy again.
  const std::string compact = p::to_compact(SignalMessage(busy));
  EXPECT_EQ(compact, R"({"type":"busy","from":"host","sessionId":"s","reason":"Host error: )" + r + "\"}");
  auto read = p::read_text<SignalMessage>(compact);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(std::get<Busy>(*read).reason, "Host error: " + r);
  // Writing the repaired message again changes nothing, so replacement happens once and does not
  // build up as a message is passed on.
  EXPECT_EQ(p::to_compact(*read), compact);
}

// ---- the registry of wire types ----

constexpr p::WireType kTypes[] = {
    p::wire_type<SignalMessage>("SignalMessage", p::ValueForm::Yes),
    p::wire_type<ControlMessage>("ControlMessage"),
};

// The entry is looked up by name at run time and works from text to text, so the caller never
// names the C++ type. Both functions normalise what they read: members out of order, or the array
// form, come out as the standard object.
TEST(Registry, ReadsByNameInEitherForm) {
  const auto* sig = p::find_wire_type(kTypes, "SignalMessage");
  ASSERT_NE(sig, nullptr);
  auto c = sig->read_compact(R"({"sessionId":"s","from":"h","type":"bye"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, R"({"type":"bye","from":"h","sessionId":"s"})");
  // This entry was registered with ValueForm::Yes. Without it the pointer is null, as the
  // ControlMessage entry shows below, so callers have to check before calling.
  ASSERT_NE(sig->read_value_form, nullptr);
  auto v = sig->read_value_form(R"(["bye","h","s"])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, R"({"from":"h","sessionId":"s","type":"bye"})");
  EXPECT_EQ(p::find_wire_type(kTypes, "ControlMessage")->read_value_form, nullptr);
  // An unknown name gives null rather than an error, so a lookup must be checked before it is
  // used.
  EXPECT_EQ(p::find_wire_type(kTypes, "Nope"), nullptr);
}

}  // namespace
}  // namespace wiretest
