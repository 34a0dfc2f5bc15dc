// The input transport on its own: the exact texts it writes for each
// channel, as a table of input sequences, and its checkpoint timing on
// instants the test passes in.
#include "viewer/media/motion_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace qs::viewer {
namespace {

using namespace std::chrono_literals;
using protocol::InputMessage;
using Channel = input::Outgoing::Channel;

// Shared time base: table steps add their at_ms to it and the timer tests add durations directly,
// so every expected deadline reads as an offset from this instant and no test has to wait on a
// real clock.
const Instant kStart = Instant{} + 1000s;

// The edge of epoch 0, which the first send puts ahead of whatever that message itself produces.
// It carries neither event nor motion, so the first real input belongs to epoch 1. Each row of the
// table expects it as its first text.
constexpr const char* kOpening = R"({"epoch":0,"event":null,"motion":null,"t":"input-edge"})";

// One call on the transport at `at_ms` after the start.
struct Step {
  // Chooses the transport call and with it the fields that count: message is read for Send only,
  // and at_ms for Send and Checkpoint but not for TakeMotion.
  enum Kind { Send, TakeMotion, Checkpoint } kind = Send;
  InputMessage message{};
  int at_ms = 0;
};
// Rows that don't test timing leave at_ms out, so their sends all happen at the same instant. Time
// matters only once a row also has a checkpoint step.
Step send(InputMessage m, int at_ms = 0) { return {Step::Send, std::move(m), at_ms}; }
Step take() { return {Step::TakeMotion, {}, 0}; }
Step checkpoint(int at_ms) { return {Step::Checkpoint, {}, at_ms}; }

// Every text the steps gave, "input " or "motion-v1 " before it.
std::vector<std::string> run(MotionTransport& t, const std::vector<Step>& steps) {
  // The transport comes in by reference and keeps its epoch, sequence number and running sum from
  // step to step, so a row's texts depend on all the steps before them. Texts are gathered in call
  // order across both channels.
  std::vector<std::string> out;
  for (const auto& s : steps) {
    const Instant at = kStart + std::chrono::milliseconds(s.at_ms);
    switch (s.kind) {
      case Step::Send:
        // One send can give no text, one or several. A move within an open epoch is only stored
        // until it is taken, whereas a key as the very first message gives two texts: the opening
        // edge and the key's own edge.
        for (const auto& o : t.send(s.message, at))
          out.push_back((o.channel == Channel::Input ? "input " : "motion-v1 ") + o.text);
        break;
      case Step::TakeMotion:
        // An empty result adds no line. A row therefore shows that nothing was left to take by
        // having no further text in its expected list.
        if (auto m = t.take_motion()) out.push_back("motion-v1 " + *m);
        break;
      case Step::Checkpoint:
        // A checkpoint that isn't due adds nothing either. The label is fixed because the call
        // returns bare text without a channel; checkpoints belong on the input channel, along with
        // the edges.
        if (auto c = t.checkpoint(at)) out.push_back("input " + *c);
        break;
    }
  }
  return out;
}

// These two prefixes must stay identical to the ones run() writes, since the table compares whole
// strings.
std::string in(const std::string& text) { return "input " + text; }
std::string mo(const std::string& text) { return "motion-v1 " + text; }

// The texts are the complete output in order, so a surplus, missing or swapped text fails the row.
// The name also goes into the generated test name through case_name.
struct TextCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> texts;
};

class Texts : public ::testing::TestWithParam<TextCase> {};

TEST_P(Texts, AsWritten) {
  // A fresh transport for each row, so numbering restarts at epoch 0 and rows can't affect one
  // another.
  MotionTransport t;
  EXPECT_EQ(run(t, GetParam().steps), GetParam().texts);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The comparison is textual, so key order and number form (3.0, not 3) count. The sequence number
// counts accepted moves in the epoch, not frames sent: steps (1,0), (2,0) and (0,3) leave as one
// frame with seq 3 and the totals x 3, y 3. In the overflow row 1e308 + 1e308 exceeds the range of
// double, so that step is dropped whole and not counted; the next one gives 1e308 - 1e308 = 0 and
// y 5 at seq 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Texts,
    ::testing::Values(
        TextCase{"relative moves of one batch leave as one frame",
                 {send(InputMessage::MouseRelative{1, 0}), send(InputMessage::MouseRelative{2, 0}),
                  send(InputMessage::MouseRelative{0, 3}), take()},
                 {in(kOpening), mo(R"({"epoch":1,"mode":"relative","seq":3,"t":"motion","x":3.0,"y":3.0})")}},
        TextCase{"a button closes the epoch with its last frame; the next motion starts over",
                 {send(InputMessage::MouseMove{0.25, 0.5}), take(), send(InputMessage::MouseMove{0.75, 0.5}),
                  send(InputMessage::MouseDown{0, 0.75, 0.5}), send(InputMessage::MouseMove{0.5, 0.125}), take()},
                 {in(kOpening), mo(R"({"epoch":1,"mode":"absolute","seq":1,"t":"motion","x":0.25,"y":0.5})"),
                  in(R"({"epoch":1,"event":{"b":0,"t":"md","x":0.75,"y":0.5},)"
                     R"("motion":{"epoch":1,"mode":"absolute","seq":2,"t":"motion","x":0.75,"y":0.5},"t":"input-edge"})"),
                  mo(R"({"epoch":2,"mode":"absolute","seq":1,"t":"motion","x":0.5,"y":0.125})")}},
        TextCase{"a key with no motion since the last edge",
                 {send(InputMessage::KeyDown{"KeyA", "a"}), send(InputMessage::KeyUp{"KeyA", "a"})},
                 {in(kOpening), in(R"({"epoch":1,"event":{"code":"KeyA","key":"a","t":"kd"},"motion":null,"t":"input-edge"})"),
                  in(R"({"epoch":2,"event":{"code":"KeyA","key":"a","t":"ku"},"motion":null,"t":"input-edge"})")}},
        TextCase{"absolute then relative: an edge without event, the sum starts afresh",
                 {send(InputMessage::MouseMove{0.5, 0.5}), send(InputMessage::MouseRelative{2, -1}), take()},
                 {in(kOpening),
                  in(R"({"epoch":1,"event":null,)"
                     R"("motion":{"epoch":1,"mode":"absolute","seq":1,"t":"motion","x":0.5,"y":0.5},"t":"input-edge"})"),
                  mo(R"({"epoch":2,"mode":"relative","seq":1,"t":"motion","x":2.0,"y":-1.0})")}},
        TextCase{"relative then absolute: the position replaces the sum",
                 {send(InputMessage::MouseRelative{4, 4}), send(InputMessage::MouseMove{0.5, 0.25}),
                  send(InputMessage::MouseMove{0.125, 0.25}), take()},
                 {in(kOpening),
                  in(R"({"epoch":1,"event":null,)"
                     R"("motion":{"epoch":1,"mode":"relative","seq":1,"t":"motion","x":4.0,"y":4.0},"t":"input-edge"})"),
                  mo(R"({"epoch":2,"mode":"absolute","seq":2,"t":"motion","x":0.125,"y":0.25})")}},
        TextCase{"a probe first: the opening edge, then the probe unwrapped",
                 {send(InputMessage::Probe{1234.5}), send(InputMessage::Probe{7})},
                 {in(kOpening), in(R"({"t":"probe","sentAt":1234.5})"), in(R"({"t":"probe","sentAt":7.0})")}},
        TextCase{"a probe leaves the epoch open",
                 {send(InputMessage::MouseMove{0.5, 0.5}), send(InputMessage::Probe{1}),
                  send(InputMessage::MouseMove{0.5, 0.75}), take()},
                 {in(kOpening), in(R"({"t":"probe","sentAt":1.0})"),
                  mo(R"({"epoch":1,"mode":"absolute","seq":2,"t":"motion","x":0.5,"y":0.75})")}},
        TextCase{"wheel, release and controller edges with their fields in key order",
                 {send(InputMessage::Wheel{0, -120}), send(InputMessage::MouseUp{2, -1, -1}),
                  send(InputMessage::Gamepad{1, {1, 0.5}, {-1, 0.25}, "ps"}),
                  send(InputMessage::Gamepad{0, {}, {}, std::nullopt})},
                 {in(kOpening), in(R"({"epoch":1,"event":{"dx":0.0,"dy":-120.0,"t":"mw"},"motion":null,"t":"input-edge"})"),
                  in(R"({"epoch":2,"event":{"b":2,"t":"mu","x":-1.0,"y":-1.0},"motion":null,"t":"input-edge"})"),
                  in(R"({"epoch":3,"event":{"a":[-1.0,0.25],"b":[1.0,0.5],"i":1,"k":"ps","t":"gp"},"motion":null,"t":"input-edge"})"),
                  in(R"({"epoch":4,"event":{"a":[],"b":[],"i":0,"t":"gp"},"motion":null,"t":"input-edge"})")}},
        TextCase{"key texts keep the wire escapes",
                 {send(InputMessage::KeyDown{"Quote", "\"\\\u00e9"})},
                 {in(kOpening), in("{\"epoch\":1,\"event\":{\"code\":\"Quote\",\"key\":\"\\\"\\\\\u00e9\",\"t\":\"kd\"},"
                                   "\"motion\":null,\"t\":\"input-edge\"}")}},
        TextCase{"the checkpoint repeats the last frame once; nothing is left to take",
                 {send(InputMessage::MouseMove{0.5, 0.5}, 0), checkpoint(50), checkpoint(60), take()},
                 {in(kOpening),
                  in(R"({"motion":{"epoch":1,"mode":"absolute","seq":1,"t":"motion","x":0.5,"y":0.5},"t":"motion-checkpoint"})")}},
        TextCase{"after a checkpoint the epoch goes on",
                 {send(InputMessage::MouseRelative{1, 1}, 0), take(), checkpoint(50),
                  send(InputMessage::MouseRelative{1, 1}, 70), take(), send(InputMessage::KeyDown{"KeyB", "b"}, 80)},
                 {in(kOpening), mo(R"({"epoch":1,"mode":"relative","seq":1,"t":"motion","x":1.0,"y":1.0})"),
                  in(R"({"motion":{"epoch":1,"mode":"relative","seq":1,"t":"motion","x":1.0,"y":1.0},"t":"motion-checkpoint"})"),
                  mo(R"({"epoch":1,"mode":"relative","seq":2,"t":"motion","x":2.0,"y":2.0})"),
                  in(R"({"epoch":1,"event":{"code":"KeyB","key":"b","t":"kd"},)"
                     R"("motion":{"epoch":1,"mode":"relative","seq":2,"t":"motion","x":2.0,"y":2.0},"t":"input-edge"})")}},
        TextCase{"motion with a non-finite coordinate is ignored",
                 {send(InputMessage::MouseMove{0.5, 0.5}), send(InputMessage::MouseMove{kNaN, 0.5}),
                  send(InputMessage::MouseRelative{1, std::numeric_limits<double>::infinity()}), take(),
                  checkpoint(50)},
                 {in(kOpening), mo(R"({"epoch":1,"mode":"absolute","seq":1,"t":"motion","x":0.5,"y":0.5})"),
                  in(R"({"motion":{"epoch":1,"mode":"absolute","seq":1,"t":"motion","x":0.5,"y":0.5},"t":"motion-checkpoint"})")}},
        TextCase{"a relative sum that would overflow keeps the last finite sum",
                 {send(InputMessage::MouseRelative{1e308, 0}), send(InputMessage::MouseRelative{1e308, 0}),
                  send(InputMessage::MouseRelative{-1e308, 5}), take()},
                 {in(kOpening), mo(R"({"epoch":1,"mode":"relative","seq":2,"t":"motion","x":0.0,"y":5.0})")}}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// The transport drops non-finite motion before it reaches a frame, so the writer is called
// directly here. JSON has no form for NaN or infinity, hence null.
TEST(MotionFrame, NonFiniteCoordinatesAreNull) {
  using qs::input::Motion;
  using qs::input::PointerMode;
  EXPECT_EQ(qs::input::write_motion(Motion{1, 1, PointerMode::Absolute, kNaN, 0.5}),
            R"({"epoch":1,"mode":"absolute","seq":1,"t":"motion","x":null,"y":0.5})");
  // The largest 64-bit unsigned value must come out digit for digit; passing it through a double
  // would round it.
  EXPECT_EQ(qs::input::write_motion(Motion{18446744073709551615u, 2, PointerMode::Relative,
                                           -std::numeric_limits<double>::infinity(), 1e-7}),
            R"({"epoch":18446744073709551615,"mode":"relative","seq":2,"t":"motion","x":null,"y":1e-7})");
  // Compared as a JSON value rather than as text. Epoch 3 and sequence 4 differ so that swapping
  // the two fields would show.
  EXPECT_EQ(qs::input::snapshot_json(Motion{3, 4, PointerMode::Absolute, 0.5, 0.5}),
            (protocol::JsonValue{{"epoch", 3u}, {"mode", "absolute"}, {"seq", 4u}, {"t", "motion"}, {"x", 0.5}, {"y", 0.5}}));
}

// Before the first send there is no deadline at all, so even a checkpoint call an hour later gives
// nothing: lateness alone doesn't make one due.
TEST(MotionTimers, NewTransportHasNothingDue) {
  MotionTransport t;
  EXPECT_FALSE(t.checkpoint_at());
  EXPECT_FALSE(t.started());
  EXPECT_EQ(t.epoch(), 0u);
  EXPECT_FALSE(t.take_motion());
  EXPECT_FALSE(t.checkpoint(kStart + 1h));
}

// The deadline is the latest accepted move plus 50 ms. The move at 30 ms shifts it from 50 to 80,
// so a checkpoint appears only once motion has paused.
TEST(MotionTimers, EachMovePushesTheCheckpointBack) {
  MotionTransport t;
  t.send(InputMessage::MouseMove{0.1, 0.1}, kStart);
  EXPECT_EQ(t.checkpoint_at(), kStart + 50ms);
  t.send(InputMessage::MouseMove{0.2, 0.1}, kStart + 30ms);
  EXPECT_EQ(t.checkpoint_at(), kStart + 80ms);
  // Not yet due: nothing, and the deadline stands.
  EXPECT_FALSE(t.checkpoint(kStart + 79ms));
  // Asking too early must not use up the deadline, or the final position would never be repeated
  // on the input channel.
  EXPECT_EQ(t.checkpoint_at(), kStart + 80ms);
  // Due exactly at the deadline; then nothing more is due.
  EXPECT_TRUE(t.checkpoint(kStart + 80ms));
  // Giving the checkpoint clears the deadline, and it stays clear until another move arrives, so a
  // resting pointer isn't reported over and over.
  EXPECT_FALSE(t.checkpoint_at());
  EXPECT_FALSE(t.checkpoint(kStart + 200ms));
}

// An edge already carries the epoch's last motion, which leaves a checkpoint nothing to add.
TEST(MotionTimers, AnEdgeClearsTheDeadline) {
  MotionTransport t;
  t.send(InputMessage::MouseRelative{1, 0}, kStart);
  // Makes sure a deadline existed first; otherwise the checks after the button would pass without
  // showing that the edge cleared it.
  ASSERT_TRUE(t.checkpoint_at());
  t.send(InputMessage::MouseDown{0, -1, -1}, kStart + 10ms);
  EXPECT_FALSE(t.checkpoint_at());
  EXPECT_FALSE(t.checkpoint(kStart + 1s));
  // A change of mode is an edge too: the deadline is the new move's.
  t.send(InputMessage::MouseRelative{1, 0}, kStart + 20ms);
  // Switching from relative to absolute closes the relative epoch and drops its deadline of 70 ms.
  // The new position then sets its own, 30 + 50 = 80.
  t.send(InputMessage::MouseMove{0.5, 0.5}, kStart + 30ms);
  EXPECT_EQ(t.checkpoint_at(), kStart + 80ms);
}

// The NaN move at 40 ms would have pushed the deadline to 90 ms had it counted. It stays at 50, as
// set by the last valid move.
TEST(MotionTimers, IgnoredMotionLeavesTheDeadline) {
  MotionTransport t;
  t.send(InputMessage::MouseMove{0.1, 0.1}, kStart);
  t.send(InputMessage::MouseMove{kNaN, 0.1}, kStart + 40ms);
  EXPECT_EQ(t.checkpoint_at(), kStart + 50ms);
}

TEST(MotionTimers, EdgeCountsEpochsAndTakesTheOpeningPlace) {
  MotionTransport t;
  // Called directly before any send, an edge is epoch 0; the first send
  // still opens with its own edge.
  EXPECT_EQ(t.edge(std::nullopt), kOpening);
  // Each edge closes the current epoch and opens the next, whether or not it carries an event.
  EXPECT_EQ(t.epoch(), 1u);
  const auto out = t.send(InputMessage::KeyDown{"KeyA", "a"}, kStart);
  // Two texts: the opening edge, then the key's edge. An assertion, because out[0] is read next.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, R"({"epoch":1,"event":null,"motion":null,"t":"input-edge"})");
  EXPECT_TRUE(t.started());
  // One direct edge, the opening edge and the key's edge have closed epochs 0, 1 and 2, which
  // leaves epoch 3 open.
  EXPECT_EQ(t.epoch(), 3u);
}

}  // namespace
}  // namespace qs::viewer
