// The `input` and `motion-v1` handlers: the motion order and the event limits
// as tables over the message readers, then the tasks over real data channels
// (two connections on an in-memory link, virtual clock) with the input
// thread's command queue read by the test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host/gamepad/status_broadcast.h"
#include "host/session/input_channels.h"
#include "base/task_handle.h"
#include "protocol/control.h"
#include "tests/support/case_name.h"
#include "tests/host/session/channels_support.h"
#include "tests/support/log_capture.h"
#include "tests/transport/datachannel/async_pair.h"
#include "tests/transport/datachannel/viewer_channels.h"

namespace qs::host::session {
namespace {

using namespace std::chrono_literals;
using protocol::InputMessage;

// Turns an event into a short text so that expected sequences can be written as plain strings.
// Only the fields printed here are compared: a button event shows its button but not its position,
// and a key event its code but not its key text.
std::string show(const InputMessage& m) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InputMessage::MouseMove>) return fmt::format("mm {} {}", e.x, e.y);
        if constexpr (std::is_same_v<T, InputMessage::MouseRelative>) return fmt::format("mr {} {}", e.dx, e.dy);
        if constexpr (std::is_same_v<T, InputMessage::MouseDown>) return fmt::format("md {}", e.b);
        if constexpr (std::is_same_v<T, InputMessage::MouseUp>) return fmt::format("mu {}", e.b);
        if constexpr (std::is_same_v<T, InputMessage::KeyDown>) return "kd " + e.code;
        if constexpr (std::is_same_v<T, InputMessage::KeyUp>) return "ku " + e.code;
        if constexpr (std::is_same_v<T, InputMessage::Wheel>) return fmt::format("mw {} {}", e.dx, e.dy);
        if constexpr (std::is_same_v<T, InputMessage::Gamepad>) return fmt::format("gp {}", e.i);
        // Reached by whatever alternative no branch above names, so a newly added event kind would
        // also print as "probe" until it gets a branch of its own.
        return "probe";
      },
      m);
}

// ---- motion order and limits, message by message ----

std::string abs_motion(int epoch, int seq, const char* x, const char* y = "0.5") {
  // The coordinates are passed as text and pasted in unchanged, so a case can put a literal such
  // as 1.0000001 on the wire without number formatting touching it. Doubled braces are literal
  // braces to fmt.
  return fmt::format(R"({{"epoch":{},"seq":{},"mode":"absolute","x":{},"y":{}}})", epoch, seq, x, y);
}
// Here x is a running total, not a step: totals 5, 8, 8 are expected to come out as moves of 5, 3
// and 0.
std::string rel_motion(int epoch, int seq, int x) {
  return fmt::format(R"({{"epoch":{},"seq":{},"mode":"relative","x":{},"y":0}})", epoch, seq, x);
}
// Both arguments are ready JSON objects, and an empty string leaves the field out altogether. That
// way an edge can carry a motion, an event, both, or nothing but its epoch.
std::string edge(int epoch, const std::string& motion, const std::string& event) {
  // The outer object stays open here so that the optional fields can follow; the closing brace is
  // added at the return.
  std::string out = fmt::format(R"({{"t":"input-edge","epoch":{})", epoch);
  if (!motion.empty()) out += R"(,"motion":)" + motion;
  if (!event.empty()) out += R"(,"event":)" + event;
  return out + "}";
}
const std::string kClick = R"({"t":"md","b":0,"x":-1,"y":-1})";

// One message: on `motion-v1` (M) or `input` (I).
struct Step {
  // Anything other than 'M' is fed to the `input` reader.
  char channel;
  std::string bytes;
};
// A sequence of messages fed to one fresh tracker, so a row can show how an earlier message
// changes the fate of a later one.
struct OrderCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> events;  // what reaches the input thread, in order
  // Tells a dropped edge from an applied one even where no event shows it: an accepted edge moves
  // the epoch on by one, a dropped one leaves it alone.
  std::uint64_t epoch_after;
};
std::string describe(const OrderCase& c) { return c.name; }

class MotionOrder : public ::testing::TestWithParam<OrderCase> {};

// Both readers work on the same tracker and counters, as the two channels of a session do. That
// sharing lets an edge read from `input` release a motion that came earlier on `motion-v1`.
TEST_P(MotionOrder, EventsInTrackerOrder) {
  const auto& c = GetParam();
  MotionTracker tracker;
  InputCounters counters;
  std::vector<std::string> seen;
  const EventSink sink = [&](InputMessage e) { seen.push_back(show(e)); };
  for (const auto& s : c.steps) {
    if (s.channel == 'M') {
      take_motion_message(tracker, counters, s.bytes, sink);
    } else if (auto probe = take_input_message(tracker, counters, s.bytes, sink)) {
      // A bare probe is returned to the caller instead of going through the sink, so it is added
      // to the list by hand to keep its place in the order.
      seen.push_back("probe");
    }
  }
  EXPECT_EQ(seen, c.events);
  EXPECT_EQ(tracker.state.current_epoch, c.epoch_after);
  // Every message counts as a packet, including those that are dropped as stale, malformed or too
  // large.
  EXPECT_EQ(counters.packets, c.steps.size());
}

// A tracker starts at epoch 0. In the second row the motion of epoch 1 is held, the edge of epoch
// 0 delivers its own motion and then its click, the epoch becomes 1, and only then does the held
// motion come out. In the size row the wheel message is 24 bytes long, so the padding makes it
// exactly 4096 bytes, which passes, and then 4097, which does not; motion messages are cut off in
// the same way between 512 and 513.
INSTANTIATE_TEST_SUITE_P(
    Table, MotionOrder,
    ::testing::Values(
        OrderCase{"edge of a later epoch is dropped, the current one is taken",
                  {{'I', edge(1, "", kClick)}, {'I', edge(0, "", kClick)}},
                  {"md 0"},
                  1},
        OrderCase{"a motion of the next epoch waits for its edge",
                  {{'M', abs_motion(1, 1, "0.25")}, {'I', edge(0, abs_motion(0, 3, "0.75"), kClick)}},
                  {"mm 0.75 0.5", "md 0", "mm 0.25 0.5"},
                  1},
        OrderCase{"of two held motions of one epoch the higher seq stays",
                  {{'M', abs_motion(1, 2, "0.2")}, {'M', abs_motion(1, 1, "0.1")}, {'I', edge(0, "", kClick)}},
                  {"md 0", "mm 0.2 0.5"},
                  1},
        OrderCase{"relative totals become moves",
                  {{'M', rel_motion(0, 1, 5)}, {'M', rel_motion(0, 2, 8)}, {'M', rel_motion(0, 3, 8)}},
                  {"mr 5 0", "mr 3 0", "mr 0 0"},
                  0},
        OrderCase{"a late lower seq is dropped",
                  {{'M', rel_motion(0, 2, 8)}, {'M', rel_motion(0, 1, 5)}},
                  {"mr 8 0"},
                  0},
        OrderCase{"absolute 1.0 is taken, just above is not",
                  {{'M', abs_motion(0, 1, "1.0")}, {'M', abs_motion(0, 2, "1.0000001")}},
                  {"mm 1 0.5"},
                  0},
        OrderCase{"a stale epoch is dropped",
                  {{'I', edge(0, "", kClick)}, {'M', abs_motion(0, 9, "0.5")}},
                  {"md 0"},
                  1},
        OrderCase{"button 5 is dropped bare and takes its edge along",
                  {{'I', R"({"t":"md","b":5,"x":0,"y":0})"},
                   {'I', edge(0, abs_motion(0, 1, "0.5"), R"({"t":"md","b":5,"x":0,"y":0})")},
                   {'I', edge(0, "", kClick)}},
                  {"md 0"},
                  1},
        OrderCase{"key fields of 64 bytes pass, 65 do not",
                  {{'I', fmt::format(R"({{"t":"kd","code":"{}","key":""}})", std::string(64, 'K'))},
                   {'I', fmt::format(R"({{"t":"kd","code":"{}","key":""}})", std::string(65, 'K'))},
                   {'I', fmt::format(R"({{"t":"ku","code":"A","key":"{}"}})", std::string(65, 'k'))}},
                  {"kd " + std::string(64, 'K')},
                  0},
        OrderCase{"controller limits",
                  {{'I', fmt::format(R"({{"t":"gp","i":1,"b":[{}],"a":[],"k":"ps"}})",
                                     fmt::join(std::vector<int>(32, 0), ","))},
                   {'I', fmt::format(R"({{"t":"gp","i":2,"b":[{}],"a":[]}})", fmt::join(std::vector<int>(33, 0), ","))},
                   {'I', fmt::format(R"({{"t":"gp","i":3,"b":[],"a":[{}]}})", fmt::join(std::vector<int>(17, 0), ","))},
                   {'I', R"({"t":"gp","i":4,"b":[],"a":[],"k":"123456789"})"}},
                  {"gp 1"},
                  0},
        OrderCase{"oversized messages are counted and dropped",
                  {{'I', R"({"t":"mw","dx":0,"dy":1})" + std::string(4096 - 24, ' ')},
                   {'I', R"({"t":"mw","dx":0,"dy":2})" + std::string(4097 - 24, ' ')},
                   {'M', abs_motion(0, 1, "0.5") + std::string(512 - abs_motion(0, 1, "0.5").size(), ' ')},
                   {'M', abs_motion(0, 2, "0.6") + std::string(513 - abs_motion(0, 2, "0.6").size(), ' ')}},
                  {"mw 0 1", "mm 0.5 0.5"},
                  0},
        OrderCase{"text after the value or a bad record is dropped",
                  {{'I', R"({"t":"mw","dx":0,"dy":1} x)"}, {'M', abs_motion(0, 1, "0.5") + "{}"}, {'I', "[]"}},
                  {},
                  0},
        OrderCase{"an edge carrying a move, a probe or another epoch's motion is dropped",
                  {{'I', edge(0, "", R"({"t":"mm","x":0,"y":0})")},
                   {'I', edge(0, "", R"({"t":"probe","sentAt":1})")},
                   {'I', edge(0, abs_motion(1, 1, "0.5"), kClick)},
                   {'I', edge(0, abs_motion(0, 1, "2"), kClick)}},
                  {},
                  0},
        OrderCase{"a checkpoint applies its motion; an edge without event closes the epoch",
                  {{'I', R"({"t":"motion-checkpoint","motion":)" + abs_motion(0, 1, "0.3") + "}"},
                   {'I', edge(0, "", "")},
                   {'I', R"({"t":"motion-checkpoint","motion":)" + abs_motion(1, 1, "0.4") + "}"}},
                  {"mm 0.3 0.5", "mm 0.4 0.5"},
                  1},
        OrderCase{"a bare probe goes back to the caller",
                  {{'I', R"({"t":"probe","sentAt":12.5})"}},
                  {"probe"},
                  0}),
    test::DescribedName{});

// Runs under the plain suite name, while the rows above run as Table/MotionOrder, so the two do
// not clash.
TEST(MotionOrder, ClosedTrackerRefusesMotion) {
  MotionTracker tracker;
  tracker.state.closed = true;
  InputCounters counters;
  int events = 0;
  // Epoch 0 and seq 1 would be accepted by an open tracker, so the closed flag alone accounts for
  // the missing event. The packet is counted all the same.
  take_motion_message(tracker, counters, abs_motion(0, 1, "0.5"), [&](InputMessage) { ++events; });
  EXPECT_EQ(events, 0);
  EXPECT_EQ(counters.packets, 1u);
}

// Seven messages give seven accepted events: six messages in the loop, of which the probe is no
// event, and an edge that brings two, its motion and its click. Key down and key up make 2 keys;
// the button up and the click in the edge make 2 buttons.
TEST(MotionOrder, CountersByKind) {
  MotionTracker tracker;
  InputCounters c;
  const EventSink none = [](InputMessage) {};
  for (const char* m : {R"({"t":"kd","code":"A","key":"a"})", R"({"t":"ku","code":"A","key":"a"})",
                        R"({"t":"mu","b":1,"x":0,"y":0})", R"({"t":"mw","dx":1,"dy":0})",
                        R"({"t":"gp","i":0,"b":[],"a":[]})", R"({"t":"probe","sentAt":1})"})
    (void)take_input_message(tracker, c, m, none);
  (void)take_input_message(tracker, c, edge(0, abs_motion(0, 1, "0.5"), kClick), none);
  EXPECT_EQ(c.key, 2u);
  EXPECT_EQ(c.button, 2u);
  // One of these is the motion inside the edge. The wheel and the controller message supply the
  // other one and the single `other`.
  EXPECT_EQ(c.motion, 2u);
  EXPECT_EQ(c.other, 1u);
  EXPECT_EQ(c.probes, 1u);
  EXPECT_EQ(c.packets, 7u);
}

// ---- the tasks over real channels ----

using datachannel::DataChannel;
using datachannel::Message;
using datachannel::testing::AsyncPair;

using testing::FakeInputThread;

// Reduces drained commands to the same short texts as above. Command kinds not tested for here
// leave no entry, so an empty result means no event, wake or probe rather than an empty queue.
std::vector<std::string> events_of(const std::vector<input::InputCommand>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) {
    if (auto* e = std::get_if<input::command::Event>(&c)) out.push_back(show(e->event));
    if (std::holds_alternative<input::command::Wake>(c)) out.push_back("wake");
    if (std::holds_alternative<input::command::Probe>(c)) out.push_back("probe");
  }
  return out;
}

// Holds one viewer and one host end for each channel, at index 0 for `input` and 1 for
// `motion-v1`. No task is started here: each test spawns those it needs, after adjusting the
// context if necessary.
class InputTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    test::log_lines();
    // The test's own name serves as session id, so that log lines written by other tests in the
    // same process can be filtered out.
    session_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const char* label : {"input", "motion-v1"}) {
      // Comparing with a std::string compares the characters; two `const char*` would compare
      // addresses.
      const bool input = label == std::string("input");
      auto [v, h] = testing::open_channel(p, label, input ? datachannel::Reliability{} : datachannel::Reliability{false, 0, {}});
      // A fatal failure in SetUp keeps the test body from running, so the tests can index both
      // vectors without checking.
      ASSERT_TRUE(v && h);
      viewer.push_back(v);
      host.push_back(h);
    }
  }

  // Each call hands out the same tracker and stop flag, so an input task and a motion task spawned
  // with separate contexts still act as one session.
  InputChannelContext context() {
    InputChannelContext cx{*thread.handle, tracker, stop, session_id, &p.clock, std::chrono::milliseconds(2000)};
    return cx;
  }

  // A failed assertion returns from this helper only; the calling test continues, though it is
  // marked as failed.
  void send(int channel, const std::string& text) { ASSERT_TRUE(p.run(viewer[channel]->send(Message::text(text)))); }

  template <class F>
  bool until(F done, Duration limit = 5s) {
    return testing::until(p, done, limit);
  }

  // Sends probes until the task offers one to the input thread.
  std::optional<input::command::Probe> next_probe(double sent_at) {
    // Repeating is needed because the task drops a probe while an earlier one is still unanswered.
    // Each of the 50 tries waits at most 50 ms, so a task that never recovers ends in nullopt
    // instead of a hang.
    for (int attempt = 0; attempt < 50; ++attempt) {
      send(0, fmt::format(R"({{"t":"probe","sentAt":{}}})", sent_at));
      std::optional<input::command::Probe> probe;
      until(
          [&] {
            // Draining empties the queue, so commands other than probes are lost here. The probe
            // is moved out because the test answers it later through its `reply`.
            for (auto& c : thread.drain())
              if (auto* pr = std::get_if<input::command::Probe>(&c)) probe.emplace(std::move(*pr));
            return probe.has_value();
          },
          50ms);
      if (probe) return probe;
    }
    return std::nullopt;
  }

  // The closing quote is part of the search text, so a test whose name merely begins with this one
  // is not matched.
  std::vector<std::string> lines_of_session() {
    std::vector<std::string> out;
    for (const auto& l : test::log_lines().lines())
      if (l.find("session=\"" + session_id + "\"") != std::string::npos) out.push_back(l);
    return out;
  }
  bool logged(const std::string& text) {
    for (const auto& l : lines_of_session())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  AsyncPair p;
  std::vector<std::shared_ptr<DataChannel>> viewer;  // input, motion-v1
  std::vector<std::shared_ptr<DataChannel>> host;
  FakeInputThread thread;
  std::shared_ptr<MotionTracker> tracker = std::make_shared<MotionTracker>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::string session_id;
};

// Runs both tasks at once. The motion of epoch 1 arrives first and must stay back until the edge
// of epoch 0 has been applied, though the two messages travel on different channels.
TEST_F(InputTasks, EdgesAndMotionReachTheInputThreadInOrder) {
  auto in = TaskHandle::spawn(p.ctx.get_executor(), input_channel_task(host[0], context()));
  auto mo = TaskHandle::spawn(p.ctx.get_executor(), motion_channel_task(host[1], context()));
  send(1, abs_motion(1, 1, "0.25"));
  // Gives the motion time to be read, so that the empty queue shows it is being held and not
  // merely on its way.
  p.advance(50ms);
  EXPECT_TRUE(events_of(thread.drain()).empty());
  send(0, edge(0, abs_motion(0, 1, "0.75"), kClick));
  // The epoch is waited for instead of the events, because draining inside the condition would
  // take the commands that the next line compares.
  ASSERT_TRUE(until([&] { return tracker->state.current_epoch == 1; }));
  EXPECT_EQ(events_of(thread.drain()), (std::vector<std::string>{"mm 0.75 0.5", "md 0", "mm 0.25 0.5"}));

  // The viewer closes `input`: its task ends with a "closed" line, the
  // generation moves on, and motion is refused from then on.
  viewer[0]->close();
  ASSERT_TRUE(until([&] { return in.finished(); }));
  // One packet with three events: the edge brings a motion and the click, and the held motion it
  // releases is counted by the input task too, hence 2 motion. The packet that carried the held
  // motion does not appear in this task's count.
  EXPECT_TRUE(logged(
      "input channel closed: 1 packets, 3 accepted events (0 key, 1 button, 2 motion, 0 other), 0 probes, 0 worker "
      "acknowledgements, max queue 0.0 ms, max last injection 0.0 ms over"));
  // Commands carry the generation they were queued under, so raising it from 0 to 1 marks anything
  // still queued as out of date. The wake checked next is queued along with it.
  EXPECT_EQ(thread.handle->generation->load(), 1u);
  EXPECT_EQ(events_of(thread.drain()), std::vector<std::string>{"wake"});
  // Epoch 1 is current and seq 2 is above the last one, so an open tracker would take this motion.
  // It is refused because the input task closed the tracker the two tasks share.
  send(1, abs_motion(1, 2, "0.5"));
  p.advance(50ms);
  EXPECT_TRUE(events_of(thread.drain()).empty());
  // The motion task outlives the input task; it stays attached and has its motions refused.
  EXPECT_FALSE(mo.finished());
}

// Follows a probe all the way round: viewer message, command to the input thread, the reply set by
// the test, and the `input-ack` back on the same channel.
TEST_F(InputTasks, ProbeIsAnsweredWithInputAckOneAtATime) {
  auto in = TaskHandle::spawn(p.ctx.get_executor(), input_channel_task(host[0], context()));
  send(0, R"({"t":"probe","sentAt":1234.5})");
  std::optional<input::command::Probe> probe;
  ASSERT_TRUE(until([&] {
    for (auto& c : thread.drain())
      if (auto* pr = std::get_if<input::command::Probe>(&c)) probe.emplace(std::move(*pr));
    return probe.has_value();
  }));
  // A second probe while the first waits is dropped.
  send(0, R"({"t":"probe","sentAt":99})");
  p.advance(20ms);
  EXPECT_TRUE(events_of(thread.drain()).empty());

  // The first value returns as queueMs and the second as injectMs.
  probe->reply.set_value({2.5, 0.75});
  auto ack = p.run(datachannel::testing::next_message(viewer[0]));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->as_text(), R"({"type":"input-ack","sentAt":1234.5,"queueMs":2.5,"injectMs":0.75})");

  // Once answered, the next probe is answered too.
  p.advance(5ms);
  send(0, R"({"t":"probe","sentAt":7})");
  // Without the reset the wait below would succeed at once on the probe answered before.
  probe.reset();
  ASSERT_TRUE(until([&] {
    for (auto& c : thread.drain())
      if (auto* pr = std::get_if<input::command::Probe>(&c)) probe.emplace(std::move(*pr));
    return probe.has_value();
  }));
  probe->reply.set_value({1.0, 0.5});
  ack = p.run(datachannel::testing::next_message(viewer[0]));
  ASSERT_TRUE(ack);
  // The sentAt sent as 7 comes back as 7.0: the numbers are handled as floating point and written
  // with a fraction.
  EXPECT_EQ(ack->as_text(), R"({"type":"input-ack","sentAt":7.0,"queueMs":1.0,"injectMs":0.5})");

  viewer[0]->close();
  ASSERT_TRUE(until([&] { return in.finished(); }));
  // All 3 probes count, including the one dropped while another waited, but only 2 were
  // acknowledged. The maxima come from the first answer, with 0.75 printed to one decimal as 0.8.
  EXPECT_TRUE(logged("input channel closed: 3 packets, 0 accepted events (0 key, 0 button, 0 motion, 0 other), 3 "
                     "probes, 2 worker acknowledgements, max queue 2.5 ms, max last injection 0.8 ms over"));
}

// A probe whose reply is destroyed unanswered must not block those that follow.
TEST_F(InputTasks, ProbeDroppedUnansweredSendsNoAck) {
  auto cx = context();
  cx.probe_timeout = 50ms;
  auto in = TaskHandle::spawn(p.ctx.get_executor(), input_channel_task(host[0], cx));
  send(0, R"({"t":"probe","sentAt":1})");
  ASSERT_TRUE(until([&] { return !thread.drain().empty(); }));  // dropped: its reply is broken
  // Probes are dropped until the broken answer has been seen; then one is
  // offered and answered.
  auto probe = next_probe(2);
  ASSERT_TRUE(probe);
  probe->reply.set_value({0, 0});
  auto ack = p.run(datachannel::testing::next_message(viewer[0]));
  ASSERT_TRUE(ack);
  // The first message the viewer receives belongs to the probe with sentAt 2, which shows that
  // nothing was sent for the broken one.
  EXPECT_EQ(ack->as_text(), R"({"type":"input-ack","sentAt":2.0,"queueMs":0.0,"injectMs":0.0})");
}

// With room for two commands the third click finds the queue full. It is not queued, and the
// generation goes from 0 to 1.
TEST_F(InputTasks, FullInputQueueFlushesByGeneration) {
  FakeInputThread small(2);
  auto cx = context();
  // Has to be replaced before the task is spawned, since the context is handed over there.
  cx.input = *small.handle;
  auto in = TaskHandle::spawn(p.ctx.get_executor(), input_channel_task(host[0], cx));
  for (int i = 0; i < 3; ++i) send(0, fmt::format(R"({{"t":"md","b":{},"x":0,"y":0}})", i));
  ASSERT_TRUE(until([&] { return small.handle->generation->load() == 1; }));
  // The two queued clicks carry the old generation: the thread skips them.
  auto queued = small.drain();
  ASSERT_EQ(queued.size(), 2u);
  // std::get throws if the command is something other than an event, so this also checks that only
  // clicks were queued.
  for (const auto& c : queued) EXPECT_EQ(std::get<input::command::Event>(c).generation, 0u);
  send(0, R"({"t":"md","b":3,"x":0,"y":0})");
  std::vector<input::InputCommand> later;
  ASSERT_TRUE(until([&] {
    later = small.drain();
    return !later.empty();
  }));
  // A click sent after the overflow carries the new generation, so input resumes without the
  // session being restarted.
  EXPECT_EQ(std::get<input::command::Event>(later[0]).generation, 1u);
}

// The minute line is due even when nothing was received; advancing the virtual clock makes it
// appear without a real wait.
TEST_F(InputTasks, MinuteStatisticsWithoutTraffic) {
  auto in = TaskHandle::spawn(p.ctx.get_executor(), input_channel_task(host[0], context()));
  p.advance(60s);
  EXPECT_TRUE(logged("input channel last minute: 0 packets, 0 accepted events (0 key, 0 button, 0 motion, 0 other), "
                     "0 probes, 0 worker acknowledgements, max queue 0.0 ms, max last injection 0.0 ms over 60.0 s"));
  EXPECT_TRUE(logged("input channel attached"));
}

// Each channel gets one message after the flag is set. The messages end the tasks but are neither
// applied nor counted, which is why the log lines below say 0 packets.
TEST_F(InputTasks, MessageAfterStopEndsBothTasks) {
  auto in = TaskHandle::spawn(p.ctx.get_executor(), input_channel_task(host[0], context()));
  auto mo = TaskHandle::spawn(p.ctx.get_executor(), motion_channel_task(host[1], context()));
  stop->store(true);
  send(0, kClick);
  send(1, abs_motion(0, 1, "0.5"));
  ASSERT_TRUE(until([&] { return in.finished() && mo.finished(); }));
  // Two tasks end, yet a single wake is expected.
  EXPECT_EQ(events_of(thread.drain()), std::vector<std::string>{"wake"});
  int stopped = 0;
  for (const auto& l : lines_of_session())
    if (l.find("input channel host stopped: 0 packets") != std::string::npos) ++stopped;
  // One line per task: the motion task uses the same "input channel" wording as the input task.
  EXPECT_EQ(stopped, 2);
  EXPECT_TRUE(tracker->state.closed);
}

// What the input thread's controller broadcast reports reaches the viewer
// as `gamepad` messages on `input`.
TEST_F(InputTasks, ControllerStatusesGoToTheViewer) {
  auto controllers = std::make_shared<gamepad::StatusBroadcast>();
  // Set before context() reads the handle, so the spawned task finds the broadcast there.
  thread.handle->pad_status = controllers;
  auto in = TaskHandle::spawn(p.ctx.get_executor(), input_channel_task(host[0], context()));
  p.advance(10ms);
  controllers->publish(gamepad::pad_status::Ready{1, 2});
  auto m = p.run(datachannel::testing::next_message(viewer[0]));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->as_text(), R"({"type":"gamepad","slot":1,"state":"ready","player":2})");
  controllers->publish(gamepad::pad_status::Unavailable{"no socket"});
  m = p.run(datachannel::testing::next_message(viewer[0]));
  ASSERT_TRUE(m);
  // This status has no slot of its own, and the message reports slot 0.
  EXPECT_EQ(m->as_text(), R"({"type":"gamepad","slot":0,"state":"unavailable","reason":"no socket"})");
  controllers->publish(gamepad::pad_status::Failed{3, "macOS refused the controller (code 1)"});
  m = p.run(datachannel::testing::next_message(viewer[0]));
  ASSERT_TRUE(m);
  // The reason ends in a parenthesis followed by a quote, which would close a plain raw string
  // early, hence the `j` delimiter.
  EXPECT_EQ(m->as_text(),
            R"j({"type":"gamepad","slot":3,"state":"failed","reason":"macOS refused the controller (code 1)"})j");
}

// A session that has no input thread still gets a usable context: it shares the session's tracker
// and stop flag, and its command queue reports Closed at once, so a caller needs no separate check
// for a missing thread.
TEST(InputContext, WithoutAnInputThreadOffersFail) {
  SessionShared shared;
  shared.session_id = "s1";
  auto cx = input_channel_context(shared, real_clock());
  EXPECT_EQ(cx.tracker, shared.motion);
  EXPECT_EQ(cx.stop, shared.stop);
  EXPECT_EQ(cx.input.commands.try_send(input::command::Wake{}), input::SendResult::Closed);
}

}  // namespace
}  // namespace qs::host::session
