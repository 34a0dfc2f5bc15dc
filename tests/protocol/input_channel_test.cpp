/*
 * Tests the JSON forms of pointer motions and of the packets and input messages that share one
 * channel. Texts go through read_motion or read_incoming, and the result is compared with a value
 * or its error with a fixed text; what the writers produce is also read back. A motion can stand
 * alone or inside an input-edge or motion-checkpoint packet, and the two paths differ: read_motion
 * gives precise errors, while read_incoming tries several shapes and reports one general message
 * when none fits. The tests share no state, so their order does not matter.
 */
#include "protocol/input_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "protocol/fields.h"
#include "tests/support/read_helpers.h"

namespace qs::input {
namespace {

using testing_records::error_of;

TEST(MotionChannel, Readings) {
  // The array form is positional: epoch, seq, mode, x, y.
  EXPECT_EQ(*read_motion(R"([5,1,"relative",-3.5,12])"), (Motion{5, 1, PointerMode::Relative, -3.5, 12.0}));
  // The key order is free, the extra `t` is ignored and a trailing newline is allowed.
  EXPECT_EQ(*read_motion(R"({"epoch":3,"mode":"absolute","seq":2,"t":"motion","x":0.5,"y":0.25})" "\n"),
            (Motion{3, 2, PointerMode::Absolute, 0.5, 0.25}));
  EXPECT_EQ(read_motion(R"({"epoch":0,"seq":0,"mode":"absolute","x":1,"y":0})")->x, 1.0);
  EXPECT_EQ(read_motion(R"({"epoch":1,"seq":1,"mode":{"relative":null},"x":0,"y":0})")->mode, PointerMode::Relative);
  // The largest 64-bit value must come back exactly, which it would not if it passed through a
  // double.
  EXPECT_EQ(read_motion(R"({"epoch":18446744073709551615,"seq":1,"mode":"absolute","x":0,"y":0})")->epoch,
            18446744073709551615u);
}

TEST(MotionChannel, Refusals) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: any error
  };
  // An array that is too short is an invalid length, but a sixth element is reported as trailing
  // characters. An integer field does not take 1.0, and a coordinate does not take a string or
  // null.
  const Case cases[] = {
      {R"([5,1,"relative",-3.5])", "invalid length 4, expected struct Motion with 5 elements"},
      {R"([5,1,"relative",-3.5,12,0])", "trailing characters"},
      {R"({"seq":1,"mode":"absolute","y":0})", "missing field `epoch`"},
      {R"({"epoch":1,"mode":"absolute","x":0,"y":0})", "missing field `seq`"},
      {R"({"epoch":1,"seq":1,"mode":"Absolute","x":0,"y":0})",
       "unknown variant `Absolute`, expected `absolute` or `relative`"},
      {R"({"epoch":1,"seq":1,"mode":"absolute","x":"0.5","y":0})", "invalid type: string \"0.5\", expected f64"},
      {R"({"epoch":1,"seq":1,"mode":"absolute","x":null,"y":0})", "invalid type: null, expected f64"},
      {R"({"epoch":1.0,"seq":1,"mode":"absolute","x":0,"y":0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"epoch":-1,"seq":1,"mode":"absolute","x":0,"y":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"epoch":1,"epoch":1,"seq":1,"mode":"absolute","x":0,"y":0})", "duplicate field `epoch`"},
      {R"({"epoch":1,"seq":1,"mode":{"relative":{}},"x":0,"y":0})", nullptr},
      {R"({"epoch":1,"seq":1,"mode":{"absolute":null,"relative":null},"x":0,"y":0})", nullptr},
      {R"({"epoch":1,"seq":1,"mode":{},"x":0,"y":0})", nullptr},
      {R"({"epoch":1,"seq":1,"mode":3,"x":0,"y":0})", nullptr},
      {R"({"epoch":1,"seq":1,"mode":"absolute","x":0,"y":0} {})", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct Motion"},
  };
  for (const auto& c : cases) {
    auto r = read_motion(c.json);
    ASSERT_FALSE(r) << c.json;
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace qs::input

namespace qs::input {
namespace {

using protocol::InputMessage;
using testing_records::error_of;

// The one answer for well-formed JSON that fits no shape; the reason each shape failed is not
// kept.
constexpr const char* kNoMatch = "data did not match any variant of untagged enum Incoming";

// Incoming nests two variants: a Packet or an InputMessage, the Packet being an Edge or a
// Checkpoint. std::get throws on another kind. The reference points into the argument, which must
// outlive its use.
const Edge& edge_of(const Incoming& in) { return std::get<Edge>(std::get<Packet>(in)); }

TEST(InputChannel, EdgeAsTheSenderWritesIt) {
  auto in = read_incoming(
      R"({"epoch":3,"event":{"b":0,"t":"md","x":0.5,"y":0.5},"motion":{"epoch":3,"mode":"absolute","seq":2,"t":"motion","x":0.5,"y":0.5},"t":"input-edge"})");
  ASSERT_TRUE(in) << in.error().to_string();
  const Edge& e = edge_of(*in);
  EXPECT_EQ(e.epoch, 3u);
  ASSERT_TRUE(e.motion);
  EXPECT_EQ(*e.motion, (Motion{3, 2, PointerMode::Absolute, 0.5, 0.5}));
  ASSERT_TRUE(e.event);
  const auto& down = std::get<InputMessage::MouseDown>(*e.event);
  EXPECT_EQ(down.b, 0);
  EXPECT_EQ(down.x, 0.5);
}

TEST(InputChannel, WrittenTextsReadBack) {
  const Motion abs{3, 2, PointerMode::Absolute, 0.5, 0.25};
  const Motion rel{4, 1, PointerMode::Relative, -3.5, 12};
  EXPECT_EQ(write_motion(abs), R"({"epoch":3,"mode":"absolute","seq":2,"t":"motion","x":0.5,"y":0.25})");
  EXPECT_EQ(*read_motion(write_motion(rel)), rel);

  // The four edges cover neither part, both, motion alone and event alone.
  const Edge edges[] = {
      {0, std::nullopt, std::nullopt},
      {3, abs, InputMessage::MouseDown{1, 0.5, 0.25}},
      {4, rel, std::nullopt},
      {5, std::nullopt, InputMessage::Gamepad{2, {1, 0}, {-0.5f}, "ps"}},
  };
  for (const Edge& e : edges) {
    const std::string text = write_edge(e);
    auto in = read_incoming(text);
    ASSERT_TRUE(in) << text << ": " << in.error().to_string();
    EXPECT_EQ(edge_of(*in), e) << text;
  }
  // Absent parts are written as null, not left out; the reader accepts both.
  EXPECT_EQ(write_edge(edges[0]), R"({"epoch":0,"event":null,"motion":null,"t":"input-edge"})");

  const std::string checkpoint = write_checkpoint(Checkpoint{rel});
  EXPECT_EQ(checkpoint,
            R"({"motion":{"epoch":4,"mode":"relative","seq":1,"t":"motion","x":-3.5,"y":12.0},"t":"motion-checkpoint"})");
  auto in = read_incoming(checkpoint);
  ASSERT_TRUE(in) << in.error().to_string();
  EXPECT_EQ(std::get<Checkpoint>(std::get<Packet>(*in)).motion, rel);
}

TEST(InputChannel, Readings) {
  // Four spellings of the same edge: parts missing, parts null, positional, and the numeric tag 0.
  // As an input message, tag 0 would be a probe, but without `sentAt` that reading fails.
  for (const char* json : {R"({"t":"input-edge","epoch":7})", R"({"t":"input-edge","epoch":7,"motion":null,"event":null})",
                           R"(["input-edge",7,null,null])", R"({"epoch":7,"t":0})"}) {
    auto in = read_incoming(json);
    ASSERT_TRUE(in) << json << ": " << in.error().to_string();
    EXPECT_EQ(edge_of(*in), (Edge{7, std::nullopt, std::nullopt})) << json;
  }
  auto checkpoint = read_incoming(R"(["motion-checkpoint",[1,1,"absolute",0.5,0.5]])");
  ASSERT_TRUE(checkpoint) << checkpoint.error().to_string();
  EXPECT_EQ(std::get<Checkpoint>(std::get<Packet>(*checkpoint)).motion, (Motion{1, 1, PointerMode::Absolute, 0.5, 0.5}));

  auto probe = read_incoming(R"({"t":"probe","sentAt":1234})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(std::get<InputMessage::Probe>(std::get<InputMessage>(*probe)).sent_at, 1234.0);
  auto mm = read_incoming(R"({"t":"mm","x":0.5,"y":0.25})");
  ASSERT_TRUE(mm);
  EXPECT_TRUE(std::holds_alternative<InputMessage::MouseMove>(std::get<InputMessage>(*mm)));
  // The tag 1 first names motion-checkpoint, which lacks `motion`; then mm.
  auto numeric = read_incoming(R"({"t":1,"x":0.5,"y":0.5})");
  ASSERT_TRUE(numeric);
  EXPECT_TRUE(std::holds_alternative<InputMessage::MouseMove>(std::get<InputMessage>(*numeric)));
  auto md = read_incoming(R"({"t":"md","b":0,"x":0.1,"y":0.2})");
  ASSERT_TRUE(md);
  EXPECT_TRUE(std::holds_alternative<InputMessage::MouseDown>(std::get<InputMessage>(*md)));

  // Inside a wrapper a mode may be {"relative":{}} and a motion's array form
  // with six elements is an invalid length.
  auto relaxed = read_incoming(
      R"({"t":"motion-checkpoint","motion":{"epoch":1,"seq":1,"mode":{"relative":{}},"x":0,"y":0}})");
  // read_motion refuses this same mode when the motion stands alone.
  ASSERT_TRUE(relaxed) << relaxed.error().to_string();
  EXPECT_EQ(std::get<Checkpoint>(std::get<Packet>(*relaxed)).motion.mode, PointerMode::Relative);
  auto motion_x_int = read_incoming(R"(["motion-checkpoint",[1,1,{"relative":null},1,2]])");
  ASSERT_TRUE(motion_x_int);
  EXPECT_EQ(std::get<Checkpoint>(std::get<Packet>(*motion_x_int)).motion.x, 1.0);
  // Whitespace is allowed on both sides of the document.
  EXPECT_TRUE(Incoming::deserialize("  {\"t\":\"probe\",\"sentAt\":1}\r\n"));
}

TEST(InputChannel, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The object form lets an edge omit motion and event, but the array form needs their slots even
  // when null: ["input-edge",7] is refused. A bad motion or event sinks the whole packet. In the
  // last two the text itself is not one complete JSON document, so the reader's own error comes
  // through instead.
  const Case cases[] = {
      {R"({"t":"input-edge","motion":null,"event":null})", kNoMatch},
      {R"({"t":"motion-checkpoint","motion":null})", kNoMatch},
      {R"({"t":"input-edge","epoch":1.0})", kNoMatch},
      {R"({"t":"input-edge","epoch":-1})", kNoMatch},
      {R"({"t":"input-edge","epoch":3,"motion":{"epoch":3,"mode":"absolute","x":0,"y":0},"event":{"t":"md","b":0,"x":0,"y":0}})",
       kNoMatch},
      {R"({"t":"input-edge","epoch":3,"event":{"t":"zz"}})", kNoMatch},
      {R"({"t":"zz"})", kNoMatch},
      {R"({"t":"input-edge","t":"input-edge","epoch":1})", kNoMatch},
      {R"(["input-edge",7])", kNoMatch},
      {R"(["input-edge",7,null,null,null])", kNoMatch},
      {R"(["motion-checkpoint"])", kNoMatch},
      {R"(["motion-checkpoint",[1,1,"absolute",0.5,0.5],1])", kNoMatch},
      {R"(["motion-checkpoint",[1,1,"absolute",0.5,0.5,9]])", kNoMatch},
      {R"({"t":"motion-checkpoint","motion":{"epoch":1,"seq":1,"mode":{"absolute":null,"relative":null},"x":0,"y":0}})",
       kNoMatch},
      {R"({"t":9,"x":0})", kNoMatch},
      {"[]", kNoMatch},
      {"null", kNoMatch},
      {"7", kNoMatch},
      {R"({"t":"probe","sentAt":1} x)", "trailing characters"},
      {R"({"t":"probe","sentAt":)", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_incoming(c.json)), c.error) << c.json;
}

TEST(InputChannel, PeerTextsAndNumbersAreReachedForLogsAndChecks) {
  auto in = read_incoming(
      R"({"t":"input-edge","epoch":1,"motion":{"epoch":1,"seq":1,"mode":"relative","x":2,"y":3},)"
      R"("event":{"t":"kd","code":"KeyA","key":"\n"}})");
  ASSERT_TRUE(in) << in.error().to_string();
  std::vector<std::pair<std::string, std::string>> texts;
  // Visits the event's strings with their keys. They arrive decoded: the escape in the JSON text
  // is a real newline here.
  protocol::for_each_text(*in, [&](std::string_view key, std::string_view text) { texts.emplace_back(key, text); });
  EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{{"code", "KeyA"}, {"key", "\n"}}));

  // The NaN sits in the motion inside the edge, so the check has to descend through both variants
  // and the optional.
  Incoming bad = Packet(Edge{1, Motion{1, 1, PointerMode::Absolute, std::nan(""), 0}, std::nullopt});
  EXPECT_FALSE(protocol::all_finite(bad));
  EXPECT_TRUE(protocol::all_finite(*in));
}

TEST(InputChannel, NestingLimitIsTheReadersOwn) {
  // The brackets balance, so depth is the sole fault. The limit must be reported as itself and not
  // turned into kNoMatch.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(error_of(read_incoming(deep)), "recursion limit exceeded");
}

}  // namespace
}  // namespace qs::input
