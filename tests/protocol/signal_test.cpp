// Signal messages and ICE candidates: both readers, both writers, the
// reader that stands inside a larger document.
#include "protocol/signal.h"

#include <gtest/gtest.h>

#include "tests/protocol/wire_test_util.h"

namespace qs::protocol {
namespace {

using testing::Case;
using testing::error_of;
using testing::without_position;

// Kinds convert to the message on the way in.
std::string compact(const SignalMessage& m) { return testing::compact(m); }
// Goes through a JsonValue, so keys come out sorted and not in the order of the text writer.
std::string printed_value(const SignalMessage& m) { return testing::printed_value(m); }

// Reads a message that must be valid. A failure is recorded with the input and the error, and a
// default message is returned so that the remaining rows of a table still run. ASSERT_TRUE cannot
// be used here, because it returns without a value.
SignalMessage read(std::string_view text) {
  auto r = SignalMessage::from_json_text(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : SignalMessage{};
}

// The error text of a message that must not read, without its position, so that rows can be
// compared whatever their length.
std::string read_error(std::string_view text) { return without_position(error_of(SignalMessage::from_json_text(text))); }

const char kCandidate[] = "candidate:1 1 udp 2130706431 127.0.0.1 47821 typ host";

TEST(SignalMessage, ReadsAndWritesEveryKind) {
  // Whatever the order of the input, the output starts with `type`, `from` and `sessionId`,
  // followed by the kind's own fields. Members that a kind does not have are dropped, as `sdp` and
  // `caps` are from the bye. A null or absent optional is left out when written, but an empty
  // string stays. A hello's missing `codecs`, `userAgent` and `localCursor` are written with their
  // defaults. The sender is not checked against a list: "v" reads as well as "host".
  const Case cases[] = {
      {R"({"from":"viewer","sessionId":"s1","type":"offer","sdp":"v=0\r\n"})",
       R"({"type":"offer","from":"viewer","sessionId":"s1","sdp":"v=0\r\n"})"},
      {R"({"type":"answer","from":"host","sessionId":"s1","sdp":""})",
       R"({"type":"answer","from":"host","sessionId":"s1","sdp":""})"},
      {R"(["bye","host","s0"])", R"({"type":"bye","from":"host","sessionId":"s0"})"},
      {R"({"type":"bye","from":"viewer","sessionId":"s","sdp":"x","caps":{"maxFps":1}})",
       R"({"type":"bye","from":"viewer","sessionId":"s"})"},
      {R"({"type":"busy","from":"host","sessionId":"s","reason":"Another viewer is connected to this computer."})",
       R"({"type":"busy","from":"host","sessionId":"s","reason":"Another viewer is connected to this computer."})"},
      {R"({"type":"ice","from":"host","sessionId":"","candidate":{"candidate":"c","sdpMid":null}})",
       R"({"type":"ice","from":"host","sessionId":"","candidate":{"candidate":"c"}})"},
      {R"({"type":"ice","from":"viewer","sessionId":"s","candidate":["c"]})",
       R"({"type":"ice","from":"viewer","sessionId":"s","candidate":{"candidate":"c"}})"},
      {R"({"type":"ice","from":"viewer","sessionId":"s","candidate":["c","0",65535,"uf"]})",
       R"({"type":"ice","from":"viewer","sessionId":"s","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"uf"}})"},
      {R"({"type":"ice","from":"v","sessionId":"s","candidate":{"usernameFragment":"u","sdpMLineIndex":0,"candidate":"c"}})",
       R"({"type":"ice","from":"v","sessionId":"s","candidate":{"candidate":"c","sdpMLineIndex":0,"usernameFragment":"u"}})"},
      {R"({"type":"hello","from":"viewer","sessionId":"s","caps":{"maxFps":60,"maxHeight":1080}})",
       R"({"type":"hello","from":"viewer","sessionId":"s","caps":{"maxFps":60,"maxHeight":1080,"codecs":[],"userAgent":"","localCursor":false}})"},
      {" {\"type\":\"bye\",\"from\":\"host\",\"sessionId\":\"s\"}  \r", R"({"type":"bye","from":"host","sessionId":"s"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(read(c.input)), c.expect) << c.input;
}

TEST(SignalMessage, KindsAndFieldsComeOutAsRead) {
  auto bye = read(R"(["bye","host","s0"])");
  // Checks the kind itself, since the accessors below answer for the message whatever kind it
  // holds.
  ASSERT_TRUE(std::holds_alternative<SignalMessage::Bye>(bye));
  EXPECT_EQ(bye.from(), "host");
  EXPECT_EQ(bye.session_id(), "s0");
  EXPECT_EQ(bye.tag(), "bye");
  // With `type` last, the reader meets all the fields before it knows which kind they belong to,
  // and must still fill them in.
  auto offer = read(R"({"from":"viewer","sessionId":"s1","sdp":"v=0","type":"offer"})");
  EXPECT_EQ(offer, SignalMessage(SignalMessage::Offer{"viewer", "s1", "v=0"}));
}

TEST(SignalMessage, RejectsBadMessages) {
  // In the array form the tag is not counted in the reported lengths: ["hello","viewer","s"] is
  // length 2 of 3, and ["bye","viewer","s","x"] is length 3 where 2 are expected. An empty array
  // has no tag at all, so it reports the missing `type` and not a length. When several fields are
  // missing, the first in written order is named: a bare bye reports `from`, not `sessionId`. Tags
  // are matched with their case, so `Hello` is unknown.
  const Case cases[] = {
      {R"({"type":"Hello","from":"v","sessionId":"s"})",
       "unknown variant `Hello`, expected one of `hello`, `offer`, `answer`, `ice`, `busy`, `bye`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"offer","from":"v","sessionId":"s"})", "missing field `sdp`"},
      {R"({"type":"hello","from":"v","sessionId":"s"})", "missing field `caps`"},
      {R"({"type":"bye"})", "missing field `from`"},
      {R"({"type":"bye","from":"v"})", "missing field `sessionId`"},
      {R"({"from":"v","sessionId":"s"})", "missing field `type`"},
      {R"({"type":"bye","type":"bye","from":"v","sessionId":"s"})", "duplicate field `type`"},
      {R"({"type":"bye","from":"v","sessionId":"s","sessionId":"s"})", "duplicate field `sessionId`"},
      {R"(["hello","viewer","s"])", "invalid length 2, expected struct variant SignalMessage::Hello with 3 elements"},
      {R"(["bye","viewer"])", "invalid length 1, expected struct variant SignalMessage::Bye with 2 elements"},
      {R"(["bye","viewer","s","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["offer","viewer","s","v=0",1])", "invalid length 4, expected 3 elements in sequence"},
      {R"([])", "missing field `type`"},
      {R"({"type":"bye","from":"v","sessionId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"offer","from":"v","sessionId":"s","sdp":null})", "invalid type: null, expected a string"},
      {R"({"type":"busy","from":"v","sessionId":"s","reason":["x"]})", "invalid type: sequence, expected a string"},
      {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum SignalMessage"},
      {R"(null)", "invalid type: null, expected internally tagged enum SignalMessage"},
      {"", "EOF while parsing a value"},
      {R"({"type":"bye","from":"v","sessionId":"s"}x)", "trailing characters"},
      {R"({"type":"bye","from":"v","sessionId":"s"} {})", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.expect) << c.input;
  // One error with its position kept, as the table strips it. The object takes 41 characters, so
  // the stray x stands at column 42.
  EXPECT_EQ(error_of(SignalMessage::from_json_text(R"({"type":"bye","from":"v","sessionId":"s"}x)")),
            "trailing characters at line 1 column 42");
}

TEST(SignalMessage, ChecksTheCandidateRecord) {
  // Puts a candidate's JSON text into an otherwise valid ice message, so any error comes from the
  // candidate.
  auto ice = [](std::string_view candidate) {
    return std::string(R"({"type":"ice","from":"v","sessionId":"s","candidate":)") + std::string(candidate) + "}";
  };
  // `sdpMLineIndex` takes integers from 0 to 65535 only; 1e2 counts as floating point although its
  // value is whole. Null is refused for `candidate`, which is required, while the optional fields
  // accept it. The candidate's array has no tag, so here the reported length counts each element:
  // five are reported as 5.
  const Case failing[] = {
      {R"({"candidate":"c","sdpMLineIndex":0.0})", "invalid type: floating point `0.0`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":1e2})", "invalid type: floating point `100.0`, expected u16"},
      {R"({"candidate":"c","sdpMid":5})", "invalid type: integer `5`, expected a string"},
      {R"({"sdpMid":"0"})", "missing field `candidate`"},
      {R"({"candidate":null})", "invalid type: null, expected a string"},
      {R"({"candidate":"c","candidate":"c"})", "duplicate field `candidate`"},
      {R"({"candidate":"c","sdpMid":"0","sdpMid":"0"})", "duplicate field `sdpMid`"},
      {R"([])", "invalid length 0, expected struct IceCandidateInit with 4 elements"},
      {R"(["c","0",0,"u",1])", "invalid length 5, expected 4 elements in sequence"},
      {R"("candidate:1")", "invalid type: string \"candidate:1\", expected struct IceCandidateInit"},
      {R"(null)", "invalid type: null, expected struct IceCandidateInit"},
  };
  for (const auto& c : failing) EXPECT_EQ(read_error(ice(c.input)), c.expect) << c.input;

  // 65535 is the largest index accepted, one below the refused 65536. The unknown `extra` appears
  // twice without a duplicate error, which is kept for known fields, and its nested value is
  // skipped whole.
  auto max = read(ice(R"({"candidate":"c","sdpMLineIndex":65535,"extra":{"x":[1]},"extra":2})"));
  EXPECT_EQ(std::get<SignalMessage::Ice>(max).candidate.sdp_m_line_index, 65535);
  // Elements left off the end and elements given as null lead to the same record, with all three
  // optional fields empty.
  auto one = read(ice(R"(["c"])"));
  EXPECT_EQ(std::get<SignalMessage::Ice>(one).candidate, (IceCandidateInit{"c", std::nullopt, std::nullopt, std::nullopt}));
  auto nulls = read(ice(R"(["c",null,null,null])"));
  EXPECT_EQ(std::get<SignalMessage::Ice>(nulls).candidate, (IceCandidateInit{"c", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(SignalMessage, JsonValueFormListsKeysInByteOrder) {
  // Byte order puts `sdpMLineIndex` before `sdpMid`, because the capital L sorts before the small
  // i. The text writer has them the other way round.
  SignalMessage ice = SignalMessage::Ice{"viewer", "s", IceCandidateInit{kCandidate, "0", 0, "uf"}};
  EXPECT_EQ(printed_value(ice),
            R"({"candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 47821 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"uf"},"from":"viewer","sessionId":"s","type":"ice"})");
  // With no optional fields set, neither form writes a null for them; their keys are absent.
  SignalMessage bare = SignalMessage::Ice{"host", "s", IceCandidateInit{kCandidate, {}, {}, {}}};
  EXPECT_EQ(compact(bare),
            R"({"type":"ice","from":"host","sessionId":"s","candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 47821 typ host"}})");
  EXPECT_EQ(printed_value(bare),
            R"({"candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 47821 typ host"},"from":"host","sessionId":"s","type":"ice"})");
  // The display's scale of 2.0 is printed as 2, and the empty last field, the viewer's window,
  // leaves no key in `caps`.
  SignalMessage hello = SignalMessage::Hello{"viewer", "s", ViewerCapabilities{30, 720, {"video/H264"}, "Q", true,
                                                                              ViewerDisplay{1512, 982, 2.0, 120}, {}}};
  EXPECT_EQ(printed_value(hello),
            R"({"caps":{"codecs":["video/H264"],"display":{"height":982,"refresh":120,"scale":2,"width":1512},"localCursor":true,"maxFps":30,"maxHeight":720,"userAgent":"Q"},"from":"viewer","sessionId":"s","type":"hello"})");
}

TEST(SignalMessage, EveryKindReadsBackFromBothForms) {
  // Covers values that a writer must escape or could lose: line ends inside an sdp, quotes, a tab
  // and a letter outside ASCII in the reason, an empty session id, a refresh of 0, and candidates
  // with and without their optional fields.
  const SignalMessage messages[] = {
      SignalMessage::Hello{"viewer", "s", ViewerCapabilities{60, 1080, {"video/H265", "video/H264"},
                                                             "QuillstoneClient/0.1.87 (macos)", true,
                                                             ViewerDisplay{1512, 982, 1.75, 0}, ViewerWindow{800, 600}}},
      SignalMessage::Offer{"viewer", "s", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
      SignalMessage::Answer{"host", "s", "v=0\r\n"},
      SignalMessage::Ice{"host", "s", IceCandidateInit{kCandidate, {}, {}, {}}},
      SignalMessage::Ice{"viewer", "s", IceCandidateInit{kCandidate, "0", 1, "abcd"}},
      SignalMessage::Busy{"host", "s", "Host error: \"quoted\"\ttab \u00e9"},
      SignalMessage::Bye{"viewer", ""},
  };
  for (const auto& m : messages) {
    // Adds the message's text to any failure below, so the loop shows which entry failed.
    SCOPED_TRACE(compact(m));
    EXPECT_EQ(read(compact(m)), m);
    // The JSON-value form, printed, read by the reader that stands in a document.
    std::string printed = printed_value(m);
    // Sorted keys put `type` last in the printed text of each kind, so this reading also covers a
    // tag that comes after all the fields. The reading of the compact text above has it first.
    JsonReader reader(printed);
    auto r = SignalMessage::from_json_bytes(reader);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, m);
    // from_json_bytes does not look past the message, so finish() is what shows that nothing was
    // left over.
    EXPECT_TRUE(reader.finish().has_value());
    EXPECT_EQ(m.clone(), m);
  }
}

TEST(SignalMessage, ReaderInADocumentLeavesTheRestToItsCaller) {
  // Two messages one after the other: each read leaves the next in place.
  JsonReader reader(R"({"type":"bye","from":"host","sessionId":"a"} ["bye","viewer","b"] x)");
  // Both reads share one reader, and their order matters: the second starts where the first
  // stopped, at the space before the array. The first is an object and the second an array, so
  // neither form takes too much.
  auto first = SignalMessage::from_json_bytes(reader);
  auto second = SignalMessage::from_json_bytes(reader);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->session_id(), "a");
  EXPECT_EQ(second->session_id(), "b");
  // Only finish() objects to the x. The object fills columns 1 to 44 and the array 46 to 65, which
  // puts the x at 67.
  EXPECT_EQ(reader.finish().error().to_string(), "trailing characters at line 1 column 67");

  // The `message` member of an enclosing object, read by a hand-written reader.
  JsonReader plaintext(R"({"sessionId":"s","message":{"sessionId":"s","from":"host","type":"bye"},"n":1})");
  // A reference to the reader's own source, not a second one. What is consumed through `src`,
  // `map` or `plaintext` moves the same position, which lets the message reader take over in the
  // middle of the object.
  TextSource& src = plaintext.source();
  // Skips white space and looks at the next character without taking it; the brace is consumed by
  // eat() below, once enter() has accepted the new level.
  ASSERT_EQ(src.peek_ws(), '{');
  ASSERT_TRUE(src.enter());
  src.eat();
  TextMap map(src);
  std::optional<SignalMessage> message;
  for (;;) {
    std::string_view key;
    bool done = false;
    // There are two ways to stop: a false return is an error and ends the test, while `done`
    // reports the end of the object with no key to read.
    ASSERT_TRUE(map.next_key(key, done));
    if (done) break;
    if (key == "message") {
      // The callback must consume exactly one value, so that the next call of next_key finds a
      // comma or the closing brace. It ignores its parameter and reads through `plaintext`, which
      // stands at the same place. A failed read returns false and the assertion ends the test.
      ASSERT_TRUE(map.value([&](TextSource&) {
        auto r = SignalMessage::from_json_bytes(plaintext);
        if (r) message = std::move(*r);
        return r.has_value();
      }));
    } else {
      // The values of `sessionId` and `n` must be consumed as well, or next_key would meet a value
      // where it expects the next member. `n` comes after the message and so shows that the loop
      // can go on from there.
      ASSERT_TRUE(map.skip_value());
    }
  }
  // Closes the object after the last key. leave() then undoes the enter() above, and finish() can
  // check that the document ends here.
  ASSERT_TRUE(src.end_map());
  src.leave();
  EXPECT_TRUE(plaintext.finish().has_value());
  // Stays empty if the loop never met a `message` key, so this check must come before the value is
  // used.
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, SignalMessage(SignalMessage::Bye{"host", "s"}));
}

}  // namespace
}  // namespace qs::protocol
