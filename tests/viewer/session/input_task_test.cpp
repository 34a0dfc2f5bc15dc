/*
 * Runs the input task between a queue of input messages and two data channels, on a virtual clock
 * that moves when a test advances it. What a test puts in the queue comes out at the host's ends
 * of "input" and "motion-v1", where collectors record it. Replies sent from the host's end travel
 * back through the task to a recording sink, and the text saying why the task ended arrives on a
 * failure queue. The first test checks the matching of probe answers without any task. The others
 * start the task once, as starting moves the queue ends out of the fixture.
 */
#include "viewer/session/input_task.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/viewer/session/task_support.h"

namespace qs::viewer::session {
namespace {

using namespace std::chrono_literals;
using datachannel::testing::AsyncPair;
using protocol::InputMessage;

TEST(InputProbe, AnswersMatchOnlyTheWaitingProbe) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> waiting;
    double sent_at, now;
    std::optional<double> want;
    bool cleared;
  };
  // An answer must repeat the waiting time exactly and be less than 5000 ms old: 5999.9 - 1000 =
  // 4999.9 counts, 6000 - 1000 = 5000 does not. A refused answer leaves the probe waiting, so a
  // stray echo cannot use it up. Not-a-number equals nothing and an infinite time is refused.
  const std::vector<Case> cases{
      {1000, 1000, 1030, 30, true},
      {1000, 1000, 5999.9, 4999.9, true},
      {1000, 1000, 6000, std::nullopt, false},  // 5 s late
      {1000, 1000.001, 1030, std::nullopt, false},
      {1000, 999, 1030, std::nullopt, false},
      {std::nullopt, 1000, 1030, std::nullopt, false},
      {1000, nan, 1030, std::nullopt, false},
      {1000, 1000, inf, std::nullopt, false},
      {1000, 1000, 990, 0, true},  // a clock step back: never negative
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    InputProbe p{cases[i].waiting};
    EXPECT_EQ(p.answered(cases[i].sent_at, cases[i].now), cases[i].want) << i;
    // The probe ends up empty for two reasons: the answer matched and cleared it, or none was
    // waiting to begin with.
    EXPECT_EQ(!p.sent_at.has_value(), cases[i].cleared || !cases[i].waiting) << i;
  }
}

class InputTask : public ::testing::Test {
 protected:
  InputTask() {
    // The queues exist before the task does, so a test can queue a burst first and have the task
    // find it complete.
    auto [tx, rx] = unbounded_channel<InputMessage>();
    queue_tx = std::move(tx);
    queue_rx = std::move(rx);
    auto [ftx, frx] = unbounded_channel<std::string>();
    failures_tx = std::move(ftx);
    failures = std::move(frx);
  }

  // Call it once per test: queue_rx and failures_tx are moved into the task. The test keeps the
  // opposite ends, to send input and to read the failure text.
  void start(std::shared_ptr<datachannel::DataChannel> input, std::shared_ptr<datachannel::DataChannel> motion) {
    InputTaskInputs in;
    in.input = std::move(input);
    in.motion = std::move(motion);
    in.queue = std::move(queue_rx);
    in.sink = sink;
    in.quality = quality;
    in.failures = std::move(failures_tx);
    in.clock = &pair.clock;
    task = TaskHandle::spawn(pair.ctx.get_executor(), input_session_task(std::move(in)));
  }

  // Both channels opened and accepted; the host's ends read by collectors.
  void start_open() {
    auto [viewer_motion, host_motion] =
        testing::open_channel(pair, "motion-v1", datachannel::Reliability{false, 0, std::nullopt});
    auto [viewer_input, host_input] = testing::open_channel(pair, "input");
    // A failed ASSERT in a helper returns from the helper alone; the test body carries on without
    // a running task.
    ASSERT_TRUE(viewer_motion && viewer_input);
    host_in = host_input;
    host_mo = host_motion;
    // The collectors are attached before the task starts, so its first messages are recorded too.
    input_texts.emplace(pair, host_in);
    motion_texts.emplace(pair, host_mo);
    start(viewer_input, viewer_motion);
  }

  // `label` ("input" or "motion-v1") on a connection that never starts, so
  // it never opens (until that connection shuts down); the other one opens.
  void start_with_unopened(AsyncPair& never, std::string_view label = "input") {
    const bool motion = label == "motion-v1";
    const datachannel::Reliability reliability =
        motion ? datachannel::Reliability{false, 0, std::nullopt} : datachannel::Reliability{};
    datachannel::ChannelInit init{std::string(label), "", reliability, datachannel::kPriorityNormal, std::nullopt};
    auto unopened = never.run(never.client->open(init));
    ASSERT_TRUE(unopened);
    if (motion) {
      auto [viewer_input, host_input] = testing::open_channel(pair, "input");
      host_in = host_input;
      start(viewer_input, *unopened);
    } else {
      auto [viewer_motion, host_motion] =
          testing::open_channel(pair, "motion-v1", datachannel::Reliability{false, 0, std::nullopt});
      host_mo = host_motion;
      start(*unopened, viewer_motion);
    }
  }

  // Takes one text off the queue without waiting. A second call therefore tells whether the task
  // reported more than once.
  std::optional<std::string> failure() {
    auto f = failures.try_recv();
    return f;
  }

  // Needs host_in, so the input channel must have been opened first.
  void host_sends(const std::string& text) {
    ASSERT_TRUE(pair.run(host_in->send(datachannel::Message::text(text))));
  }

  // Members are destroyed in reverse order. The pair comes first because the collectors, the
  // channels and the task use its clock and io_context, and so it goes last.
  AsyncPair pair;
  std::shared_ptr<QualityShared> quality = std::make_shared<QualityShared>(Options{}, 60, 1080);
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  UnboundedSender<InputMessage> queue_tx;
  Receiver<InputMessage> queue_rx;
  UnboundedSender<std::string> failures_tx;
  Receiver<std::string> failures;
  std::shared_ptr<datachannel::DataChannel> host_in, host_mo;
  std::optional<testing::Collector> input_texts, motion_texts;
  TaskHandle task;
};

TEST_F(InputTask, ABurstOfQueuedInputIsHandedToTheTransportInOneRound) {
  // Three moves and a press queued together: the moves coalesce into the
  // press's edge, so nothing goes on motion-v1.
  queue_tx.send(protocol::input::MouseMove{0.1, 0.1});
  queue_tx.send(protocol::input::MouseMove{0.2, 0.2});
  queue_tx.send(protocol::input::MouseMove{0.3, 0.3});
  queue_tx.send(protocol::input::MouseDown{0, 0.3, 0.3});
  start_open();
  ASSERT_TRUE(testing::until(pair, [&] { return input_texts->size() >= 2; }));
  // Twice the 50 ms checkpoint delay passes, so a surplus message would have arrived by the time
  // the texts are counted.
  pair.advance(100ms);
  auto texts = input_texts->texts();
  ASSERT_EQ(texts.size(), 2u);  // the opening edge, then the press with the last snapshot
  EXPECT_NE(texts[1].find("\"md\""), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find("0.3"), std::string::npos) << texts[1];
  EXPECT_EQ(motion_texts->size(), 0u);

  // A lone move goes on motion-v1, and a checkpoint follows on input 50 ms
  // after it.
  queue_tx.send(protocol::input::MouseMove{0.5, 0.5});
  ASSERT_TRUE(testing::until(pair, [&] { return motion_texts->size() >= 1; }));
  ASSERT_TRUE(testing::until(pair, [&] { return input_texts->size() >= 3; }, 200ms));
  EXPECT_NE(input_texts->texts()[2].find("motion-checkpoint"), std::string::npos) << input_texts->texts()[2];
  EXPECT_FALSE(failure());
}

TEST_F(InputTask, ProbesEverySecondWhileTheHostAsksAndReportsTheTiming) {
  // No pointer input is queued in this test, so the texts on the input channel are the probes
  // alone and text number `round` is that round's probe.
  quality->input_telemetry = true;
  start_open();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(testing::until(pair, [&] { return input_texts->size() >= std::size_t(round + 1); }, 2s));
    auto probe = InputMessage::from_buffered_text(input_texts->texts()[round]);
    ASSERT_TRUE(probe && std::holds_alternative<protocol::input::Probe>(*probe)) << input_texts->texts()[round];
    const double sent_at = std::get<protocol::input::Probe>(*probe).sent_at;
    // A whole number survives std::to_string, which prints six decimals. The echo has to match
    // exactly, so a finer fraction could be lost in the JSON built below.
    EXPECT_EQ(sent_at, std::floor(sent_at));
    // A wrong echo is ignored; the right one gives the figures.
    host_sends("{\"type\":\"input-ack\",\"sentAt\":" + std::to_string(sent_at + 0.5) +
               ",\"queueMs\":1.5,\"injectMs\":0.5}");
    // A negative figure makes the answer invalid but must not use up the probe, because the next
    // message answers with the same sentAt and has to count.
    host_sends("{\"type\":\"input-ack\",\"sentAt\":" + std::to_string(sent_at) + ",\"queueMs\":-1,\"injectMs\":0.5}");
    host_sends("{\"type\":\"input-ack\",\"sentAt\":" + std::to_string(sent_at) + ",\"queueMs\":1.5,\"injectMs\":0.5}");
    ASSERT_TRUE(testing::until(pair, [&] { return sink->timings().size() >= std::size_t(round + 1); }));
  }
  for (const auto& t : sink->timings()) {
    ASSERT_TRUE(t);
    // The first figure is measured by the viewer from sending to answer; the other two are queueMs
    // and injectMs as the host gave them.
    EXPECT_GT((*t)[0], 0);
    EXPECT_EQ((*t)[1], 1.5);
    EXPECT_EQ((*t)[2], 0.5);
  }

  // The host's gamepad messages reach the sink.
  host_sends(R"({"type":"gamepad","slot":0,"state":"failed","reason":"no \u001b device"})");
  ASSERT_TRUE(testing::until(pair, [&] { return sink->control_messages().size() == 1; }));
  EXPECT_EQ(sink->control_messages()[0].tag(), "gamepad");
}

TEST_F(InputTask, AnUnansweredProbeIsReportedAndReplacedEveryFiveSeconds) {
  quality->input_telemetry = true;
  start_open();
  ASSERT_TRUE(testing::until(pair, [&] { return input_texts->size() >= 1; }, 2s));
  pair.advance(3900ms);
  EXPECT_TRUE(sink->timings().empty());
  // One probe waits at a time: nearly four seconds pass without a second one, although answered
  // probes follow each other every second.
  EXPECT_EQ(input_texts->size(), 1u);
  ASSERT_TRUE(testing::until(pair, [&] { return sink->timings().size() >= 1; }, 2s));
  // An empty timing tells the sink that the probe went unanswered for 5 s. The replacement follows
  // at once.
  EXPECT_EQ(sink->timings()[0], std::nullopt);
  ASSERT_TRUE(testing::until(pair, [&] { return input_texts->size() >= 2; }));
  ASSERT_TRUE(testing::until(pair, [&] { return sink->timings().size() >= 2; }, 6s));
  EXPECT_EQ(sink->timings()[1], std::nullopt);
  ASSERT_TRUE(testing::until(pair, [&] { return input_texts->size() >= 3; }));

  // Telemetry off forgets the waiting probe: nothing more is reported.
  quality->input_telemetry = false;
  // Twelve seconds would cover two more lapses of 5 s, so a probe still remembered would show up
  // as a third report.
  pair.advance(12s);
  EXPECT_EQ(sink->timings().size(), 2u);
  EXPECT_EQ(input_texts->size(), 3u);
}

TEST_F(InputTask, TheChannelsMustOpenWithin25Seconds) {
  AsyncPair never(1 << 20, false);
  start_with_unopened(never);
  // Starting the task is the helper's last step, so the time counts from there: 24.9 s is still in
  // time, and the next 200 ms reach 25.1 s.
  pair.advance(24900ms);
  EXPECT_FALSE(failure());
  pair.advance(200ms);
  EXPECT_EQ(failure(), "Connection closed: input stopped (input channels did not open in time)");
  EXPECT_TRUE(task.finished());
}

// Either channel closing before both are open ends the task with its label.
class InputTaskEarlyClose : public InputTask, public ::testing::WithParamInterface<std::string_view> {};
TEST_P(InputTaskEarlyClose, EndsItWithTheChannelsLabel) {
  AsyncPair never(1 << 20, false);
  start_with_unopened(never, GetParam());
  pair.advance(10ms);
  never.client->shutdown();
  // This connection has its own io_context, which advancing the fixture's pair does not run. The
  // poll lets the shutdown reach the channel.
  never.ctx.poll();
  ASSERT_TRUE(testing::until(pair, [&] { return task.finished(); }));
  EXPECT_EQ(failure(), "Connection closed: input stopped (" + std::string(GetParam()) +
                           " channel closed before input was ready)");
}
// GoogleTest allows no hyphen in a parameter's name, so "motion-v1" needs a name of its own.
INSTANTIATE_TEST_SUITE_P(Channels, InputTaskEarlyClose, ::testing::Values("input", "motion-v1"),
                         [](const auto& info) { return info.param == "input" ? "Input" : "Motion"; });

TEST_F(InputTask, AChannelClosingLaterEndsTheTaskWithOneText) {
  start_open();
  pair.advance(100ms);
  // The host closes the motion channel, yet the text names the input channel: once both are open,
  // either one closing gives the same text.
  host_mo->close();
  ASSERT_TRUE(testing::until(pair, [&] { return task.finished(); }));
  EXPECT_EQ(failure(), "Connection closed: the input channel closed");
  EXPECT_FALSE(failure());
  // Both channels were closed by the task.
  EXPECT_TRUE(testing::until(pair, [&] { return input_texts->closed(); }));
}

TEST_F(InputTask, TheInputQueueClosingEndsTheTask) {
  start_open();
  pair.advance(100ms);
  // Dropping the sender closes the queue, and the task ends with the text used for a closed
  // channel.
  queue_tx.reset();
  ASSERT_TRUE(testing::until(pair, [&] { return task.finished(); }));
  EXPECT_EQ(failure(), "Connection closed: the input channel closed");
}

}  // namespace
}  // namespace qs::viewer::session
