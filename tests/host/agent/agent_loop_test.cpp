// The agent loop on the virtual clock with fake neighbours: start-up and its
// refusals, the status and memory ticks, the heartbeat schedule and its
// outcomes, shutdown and the end of signalling.
#include "tests/host/agent/agent_harness.h"
#include "host/account/removed.h"
#include "tests/support/case_name.h"

namespace qs::host::agent::testing {
namespace {

using local::reachability::ReachabilityState;

// Gives these tests their own suite name and the parameterised fixtures below a common base.
class AgentLoop : public AgentHarness {};

// --- start-up ------------------------------------------------------------------

struct Refusal {
  // Becomes part of the test name, so it must be unique in the table and use only letters, digits
  // and underscores.
  std::string name;
  // Runs after SetUp and before start(), the last point at which config_ and options_ can still
  // shape the run.
  std::function<void(AgentLoop&)> arrange;
  std::string text;
};

class StartUpRefusals : public AgentLoop, public ::testing::WithParamInterface<Refusal> {};

// The result must be there as soon as start() returns, without the clock moving. Port mapping,
// speaker mute and status writes are checked because each would leave a trace if the refusal came
// too late.
TEST_P(StartUpRefusals, EndTheRunBeforeAnythingStarts) {
  GetParam().arrange(*this);
  start();
  ASSERT_TRUE(result_);
  ASSERT_FALSE(*result_);
  EXPECT_EQ(result_->error().to_string(), GetParam().text);
  EXPECT_TRUE(ports_->started_for.empty());
  EXPECT_EQ(speaker_mute_calls_, 0);
  EXPECT_TRUE(written_.empty());
}

// A listener on a free loopback port, held by the test.
UniqueFd held_port(std::uint16_t& port) {
  // Asking for port 0 lets the system choose a free one; getsockname then tells which it was.
  auto fd = bind_instance_listener("127.0.0.1", 0);
  EXPECT_TRUE(fd);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  // The port stays taken only as long as the caller keeps this descriptor.
  return std::move(*fd);
}

// Some cases arrange two obstacles at once, and the expected text shows which check comes first:
// the pending confirmation wins over a held port, and the held port wins over a missing pairing.
const Refusal kRefusals[] = {
    {"link_confirmation_pending_even_with_the_port_held",
     [](AgentLoop& t) {
       t.config_.link_confirmation_pending = true;
       // Static so that the listener survives the lambda. A plain local would close on return and
       // free the port before start() runs.
       static UniqueFd fd;
       fd = held_port(t.options_.instance_port);
     },
     "confirm the linked account in the Quillstone app first"},
    {"another_agent_holds_the_port_before_a_missing_pairing",
     [](AgentLoop& t) {
       // Static for the same reason as above: the port has to be held while the run starts.
       static UniqueFd fd;
       fd = held_port(t.options_.instance_port);
       t.config_.pairing.reset();
     },
     "another Quillstone host is already running on this computer"},
    {"not_paired", [](AgentLoop& t) { t.config_.pairing.reset(); },
     "this computer is not paired yet; run `quillstone-host pair <CODE>` first"},
    {"pairing_without_realtime", [](AgentLoop& t) { t.config_.pairing->realtime.reset(); },
     "the backend did not provide signaling details (is Supabase configured on the server?); re-pair against a "
     "configured deployment"},
    {"input_thread_fails", [](AgentLoop& t) { t.input_error_ = Error("could not start input thread: no threads"); },
     "could not start input thread: no threads"},
    // Viewer sessions have no stand-in: an agent without them does not run.
    {"no_viewer_sessions", [](AgentLoop& t) { t.options_.neighbours.sessions.reset(); },
     "the agent has no viewer sessions wired"},
};
INSTANTIATE_TEST_SUITE_P(Order, StartUpRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// The port is held for the first 2 s, during which the run neither ends nor writes a status.
// Within 250 ms of the release the agent has bound and written its first one.
TEST_F(AgentLoop, AReplacementBindsOnTheFirstAttemptAfterThePortIsFreed) {
  UniqueFd holder = held_port(options_.instance_port);
  options_.replacing = true;
  start();
  EXPECT_FALSE(result_);
  advance(2s);
  EXPECT_TRUE(written_.empty());
  holder.reset();
  advance(250ms);
  EXPECT_EQ(written_.size(), 1u);
  // The status carries the present time, so the successful attempt fell exactly on the 250 ms step
  // and not somewhere before it.
  EXPECT_EQ(written_.front().at - clock_.now(), Duration(0));
  EXPECT_FALSE(result_);
}

// At 29.75 s the replacement is still trying; the step to 30 s ends the run with the same text an
// ordinary start gets at once.
TEST_F(AgentLoop, AReplacementGivesUpAfterThirtySeconds) {
  UniqueFd holder = held_port(options_.instance_port);
  options_.replacing = true;
  start();
  advance(29750ms);
  EXPECT_FALSE(result_);
  advance(250ms);
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->error().to_string(), "another Quillstone host is already running on this computer");
}

TEST_F(AgentLoop, StartsItsNeighboursAndReportsAtOnce) {
  config_.max_fps = 30;
  start();
  EXPECT_FALSE(result_);
  EXPECT_EQ(ports_->started_for, std::vector<std::string>{std::string(kDevice)});
  EXPECT_EQ(speaker_mute_calls_, 1);
  EXPECT_TRUE(logged("online as device-loop (channel chan-loop)"));
  ASSERT_EQ(written_.size(), 1u);
  const auto& st = written_.front().status;
  EXPECT_EQ(st.device_id, kDevice);
  EXPECT_EQ(st.viewers, 0u);
  EXPECT_FALSE(st.signaling_ready);
  EXPECT_FALSE(st.removed);
  EXPECT_EQ(st.reachability, local::reachability::Reachability::initial());
  // The first beat goes out during start-up, without waiting for an interval, and stays
  // outstanding until the test replies.
  ASSERT_EQ(beats_.size(), 1u);
  EXPECT_TRUE(beats_.front().input.account_wanted);
  EXPECT_EQ(beats_.front().input.reachability, local::reachability::Reachability::initial());
  EXPECT_EQ(beats_.front().input.pairing.agent_token, kToken);
}

TEST_F(AgentLoop, ChangesToTheConfigurationAfterStartDoNotReachSessions) {
  config_.max_fps = 30;
  start();
  auto v = viewer("s1");
  deliver(v.seal(v.hello()));
  ASSERT_EQ(factory_->starts.size(), 1u);
  EXPECT_EQ(factory_->starts[0].settings.max_fps, 30u);
}

// --- status tick -----------------------------------------------------------------

TEST_F(AgentLoop, StatusIsWrittenEveryTwoSecondsWithTheReadyFlag) {
  start();
  // Set after the first status was written, so only the later ones can carry it.
  ready_->store(true);
  advance(2s);
  advance(2s);
  // One status at start, one at 2 s and one at 4 s.
  ASSERT_EQ(written_.size(), 3u);
  EXPECT_EQ(written_[1].at - written_[0].at, 2s);
  EXPECT_EQ(written_[2].at - written_[1].at, 2s);
  EXPECT_TRUE(written_[2].status.signaling_ready);
}

TEST_F(AgentLoop, TicksMissedWhileTheLoopWasBusyComeBackToBack) {
  // The loop waits for the session build, so holding the gate shut keeps it from handling ticks
  // while the clock moves on.
  auto [gate_tx, gate_rx] = channel<bool>(1);
  factory_->script.build_gate = std::make_shared<Receiver<bool>>(std::move(gate_rx));
  start();
  auto v = viewer("s1");
  deliver(v.seal(v.hello()));  // building waits for the gate
  advance(7s);
  EXPECT_EQ(written_.size(), 1u);
  gate_tx.try_send(true);
  drive();
  // The ticks due at 2, 4 and 6 s, all at once.
  ASSERT_EQ(written_.size(), 4u);
  // Equal times show that the late ticks ran back to back at 7 s rather than being spread out
  // again.
  EXPECT_EQ(written_[1].at, written_[3].at);
  advance(1s);
  // Catching up does not shift the schedule: the next tick is due at 8 s, one second from here,
  // and not two seconds after the catch-up.
  EXPECT_EQ(written_.size(), 5u);
}

// --- heartbeat -------------------------------------------------------------------

struct BeatCase {
  std::string name;
  // Without a value the reply keeps the 20 seconds that ok() fills in.
  std::optional<std::uint64_t> next;
  Duration expected;
};
class HeartbeatInterval : public AgentLoop, public ::testing::WithParamInterface<BeatCase> {};

// Values between 5 and 60 pass unchanged, so 30 gives 30 s, while 0 becomes 5 s and both 90 and
// 3600 become 60 s. Stopping 1 ms short first proves the beat is not early.
TEST_P(HeartbeatInterval, NextInSecondsIsClampedToFiveToSixty) {
  start();
  auto reply = ok();
  if (GetParam().next) reply.next_in_seconds = *GetParam().next;
  const Instant replied = clock_.now();
  reply_beat(reply);
  advance(GetParam().expected - 1ms);
  EXPECT_EQ(beats_.size(), 1u);
  advance(1ms);
  ASSERT_EQ(beats_.size(), 2u);
  EXPECT_EQ(beats_[1].at - replied, GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Replies, HeartbeatInterval,
                         ::testing::Values(BeatCase{"absent", std::nullopt, 20s}, BeatCase{"zero", 0, 5s},
                                           BeatCase{"thirty", 30, 30s}, BeatCase{"ninety", 90, 60s},
                                           BeatCase{"an_hour", 3600, 60s}),
                         [](const auto& info) { return info.param.name; });

// The timer fires at 20 s and 40 s while the first beat is unanswered, and neither firing adds a
// beat.
TEST_F(AgentLoop, WhileABeatIsOutstandingTheTimerStartsNoSecondOne) {
  start();
  advance(45s);
  EXPECT_EQ(beats_.size(), 1u);
  reply_beat(ok(30));
  // The timer had been re-armed at 40 s for 60 s; the reply sets 30 s from now.
  advance(29s);
  // This is 74 s into the run, past the 60 s the timer was armed for, so the reply at 45 s has
  // replaced that time with 75 s.
  EXPECT_EQ(beats_.size(), 1u);
  advance(1s);
  EXPECT_EQ(beats_.size(), 2u);
}

// The failure at 0 s reaches the status at the 2 s tick. The retry goes out at 20 s, and its
// success clears the error at the 22 s tick.
TEST_F(AgentLoop, AnAcceptedBeatUpdatesTheStatusAtTheNextTick) {
  start();
  reply_beat(fail("connection refused"));
  advance(2s);
  ASSERT_TRUE(written_.back().status.last_error);
  EXPECT_EQ(*written_.back().status.last_error, "Account status could not be updated: connection refused");
  EXPECT_TRUE(logged("WARN heartbeat failed: connection refused"));
  advance(18s);
  ASSERT_EQ(beats_.size(), 2u);
  reply_beat(ok());
  EXPECT_TRUE(written_.back().status.last_error.has_value());  // written at the next tick
  advance(2s);
  EXPECT_FALSE(written_.back().status.last_error.has_value());
  // The stamp is the time of the accepted beat, 20 s into the run, not that of the tick that wrote
  // it.
  EXPECT_EQ(written_.back().status.last_heartbeat_ms, (kWallStart + 20) * 1000);
}

// The accepted reply sets an interval of 60 s, so both rejections retry after min(60, 20) = 20 s.
// After ok(10) the interval is 10 s, and the failure that follows retries after min(10, 20) = 10
// s.
TEST_F(AgentLoop, RejectedAndFailedBeatsRetryAfterTheShorterOfIntervalAndTwentySeconds) {
  start();
  reply_beat(ok(60));
  advance(60s);
  ASSERT_EQ(beats_.size(), 2u);
  reply_beat(account::HeartbeatResponse{false, 50, std::nullopt});
  EXPECT_TRUE(logged("WARN heartbeat rejected"));
  advance(20s);
  ASSERT_EQ(beats_.size(), 3u);
  reply_beat(account::HeartbeatResponse{false, 50, std::nullopt});
  advance(20s);
  ASSERT_EQ(beats_.size(), 4u);
  reply_beat(ok(10));
  advance(10s);
  ASSERT_EQ(beats_.size(), 5u);
  reply_beat(fail("HTTP status 500"));
  advance(10s);
  EXPECT_EQ(beats_.size(), 6u);
}

TEST_F(AgentLoop, ATaskThatEndsWithoutResultCountsAsStopped) {
  start();
  beat_replies_.reset();  // the fake throws when no reply can come
  drive();
  EXPECT_TRUE(logged("WARN heartbeat failed: heartbeat task stopped: no reply scripted"));
  advance(2s);
  // The exception's own text goes to the log only; the status shows the shorter message.
  EXPECT_EQ(*written_.back().status.last_error, "Account status could not be updated: heartbeat task stopped");
}

// Asking and saving are separate: a beat that did not ask still has its reply's address saved if
// it is new.
TEST_F(AgentLoop, TheAccountEmailIsAskedForUntilOneIsStored) {
  stored_email_ = "old@example.com";
  start();
  EXPECT_TRUE(beats_[0].input.account_wanted);  // the first beat always asks
  reply_beat(ok(5, std::string("  ")));
  // An address of blanks counts as none and is not saved.
  EXPECT_TRUE(saved_emails_.empty());
  advance(5s);
  EXPECT_FALSE(beats_[1].input.account_wanted);
  reply_beat(ok(5, std::string(" new@example.com ")));
  // The address is saved exactly as received, with the spaces around it.
  ASSERT_EQ(saved_emails_, std::vector<std::string>{" new@example.com "});
  advance(5s);
  reply_beat(ok(5, std::string(" new@example.com ")));
  // stored_email_ still holds the old address, so the repeat is recognised from what this run has
  // saved, not from reading the store again.
  EXPECT_EQ(saved_emails_.size(), 1u);
}

TEST_F(AgentLoop, AFailedSaveKeepsAskingAndWarns) {
  save_fails_ = true;
  start();
  reply_beat(ok(5, std::string("a@example.com")));
  EXPECT_TRUE(logged("WARN could not save the account for the app: disk full"));
  advance(5s);
  // Nothing was stored, so the next beat has to ask again.
  EXPECT_TRUE(beats_[1].input.account_wanted);
}

// The reply had put the next beat at 60 s. The change made at 4 s is there for the ticks at 6 s
// and 8 s, but the beat waits until 10 s have passed since the last one.
TEST_F(AgentLoop, AReachabilityChangeBringsTheBeatForwardTenSecondsAfterTheLast) {
  start();
  reply_beat(ok(60));
  advance(4s);
  ports_->record.state = ReachabilityState::Anywhere;
  advance(5s);
  EXPECT_EQ(beats_.size(), 1u);
  advance(1s);  // the tick at 10 s
  ASSERT_EQ(beats_.size(), 2u);
  EXPECT_EQ(beats_[1].at - beats_[0].at, 10s);
  EXPECT_EQ(beats_[1].input.reachability.state, ReachabilityState::Anywhere);
}

// Only checked_at_ms differs, so the ticks up to 30 s leave the next beat at 60 s.
TEST_F(AgentLoop, ACheckTimeChangeAloneBringsNothingForward) {
  start();
  reply_beat(ok(60));
  ports_->record.checked_at_ms = 12345;
  advance(30s);
  EXPECT_EQ(beats_.size(), 1u);
}

TEST_F(AgentLoop, RemovalMarksTheStatusAndEndsTheRun) {
  start();
  auto v = viewer("s1");
  deliver(v.seal(v.hello()));
  // The viewer counts in the status only once its session reports connected.
  factory_->connected["s1"]->store(true);
  advance(2s);
  EXPECT_EQ(written_.back().status.viewers, 1u);
  // The removal is wrapped in another error, and holds_removed must still find it in what the run
  // returns.
  reply_beat(fail(Error("heartbeat failed", account::removed_error())));
  ASSERT_TRUE(result_);
  ASSERT_FALSE(*result_);
  EXPECT_TRUE(account::holds_removed(result_->error()));
  const auto& st = written_.back().status;
  EXPECT_TRUE(st.removed);
  // The fake's connected flag is still true, so the zero comes from the run letting go of its
  // sessions and not from a disconnect.
  EXPECT_EQ(st.viewers, 0u);
  EXPECT_FALSE(st.signaling_ready);
  EXPECT_TRUE(factory_->logs["s1"]->closed);
  EXPECT_TRUE(received_by(v).empty());  // no bye
  EXPECT_EQ(ports_->unmaps, 1);
}

// --- memory tick -----------------------------------------------------------------

TEST_F(AgentLoop, MemoryAboveTheLimitRestartsWithByeToTheViewer) {
  // With limits of zero a readable footprint is already too much. The first tick runs within
  // start(), so it has to find none, or the run would end before the viewer joins.
  options_.thresholds = memory::MemoryThresholds{0, 0, 0};
  footprint_.reset();  // the first tick cannot read it
  start();
  auto v = viewer("s1");
  deliver(v.seal(v.hello()));
  footprint_ = 5ull << 20;
  // The next memory tick comes 60 s after the first and is the first to see the 5 MB.
  advance(60s);
  ASSERT_TRUE(result_);
  // A restart ends the run with an error, which sets it apart from a requested stop, where the
  // result is a success.
  EXPECT_EQ(result_->error().to_string(), kRestartedText);
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(logged("ERROR host memory 5 MB is above its 0 MB limit; restarting to free it"));
  auto got = received_by(v);
  ASSERT_EQ(got.size(), 1u);
  // The viewer is told before the restart, unlike on a stop request or a removal, which send
  // nothing.
  EXPECT_EQ(got[0], SignalMessage(protocol::signal::Bye{"host", "s1"}));
}

TEST_F(AgentLoop, WithoutAViewerTheLowerLimitApplies) {
  footprint_ = 3000ull << 20;
  options_.thresholds = memory::MemoryThresholds{};
  start();  // first tick: not in session, 3,000 MB >= 2,048 MB
  ASSERT_TRUE(result_);
  EXPECT_TRUE(logged("host memory 3000 MB is above its 2048 MB limit"));
}

// A footprint that ends the run without a viewer only causes a warning here, because a session is
// under way.
TEST_F(AgentLoop, HighMemoryWarnsAtMostEveryTenMinutes) {
  footprint_.reset();
  start();
  auto v = viewer("s1");
  deliver(v.seal(v.hello()));
  factory_->connected["s1"]->store(true);
  footprint_ = 3000ull << 20;
  // Ten ticks, at 60 s to 600 s. The first one warns, and the other nine fall within ten minutes
  // of it.
  for (int i = 0; i < 10; ++i) advance(60s);
  EXPECT_EQ(count_logged("WARN host memory is high: 3000 MB (peak 3000 MB), during a session"), 1u);
  advance(60s);
  // The tick at 660 s is exactly ten minutes after the first warning, so the second is due.
  EXPECT_EQ(count_logged("WARN host memory is high: 3000 MB (peak 3000 MB), during a session"), 2u);
  EXPECT_FALSE(result_);
}

// --- ends --------------------------------------------------------------------------

TEST_F(AgentLoop, AStopRequestShutsDownInOrder) {
  start();
  auto v = viewer("s1");
  deliver(v.seal(v.hello()));
  factory_->connected["s1"]->store(true);
  advance(2s);
  stop_.try_send(true);
  // try_send only queues the request; the loop acts on it here.
  drive();
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
  EXPECT_TRUE(logged("INFO shutting down"));
  // Input is handed over once, flagged as the end of the run.
  EXPECT_EQ(input_->hand_overs, std::vector<bool>{true});
  EXPECT_TRUE(factory_->logs["s1"]->closed);
  EXPECT_TRUE(received_by(v).empty());
  EXPECT_EQ(ports_->unmaps, 1);
  EXPECT_EQ(written_.back().status.viewers, 0u);
}

// Losing the connection is no orderly shutdown: the session is destroyed without close(), the port
// mapping is left in place and the run returns an error.
TEST_F(AgentLoop, TheEndOfSignallingEndsTheRun) {
  start();
  auto v = viewer("s1");
  deliver(v.seal(v.hello()));
  incoming_.reset();
  drive();
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->error().to_string(), "signaling channel closed");
  EXPECT_TRUE(factory_->logs["s1"]->released);
  EXPECT_FALSE(factory_->logs["s1"]->closed);
  EXPECT_EQ(ports_->unmaps, 0);
}

TEST_F(AgentLoop, ASupervisedAgentStopsWhenItsStandardInputHangsUp) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  options_.supervised = true;
  // The agent gets only the descriptor number. The pipe stays with the test and must remain open
  // while the run watches it.
  options_.stdin_fd = pipe->read.get();
  start();
  ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
  advance(1s);
  EXPECT_FALSE(result_);  // data alone is no hang-up
  // Closing the write end is the hang-up. The agent notices within 100 ms and ends as if asked to
  // stop, with a success.
  pipe->write.reset();
  advance(100ms);
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
}

// Repeats the hang-up without setting `supervised`; a whole second passes and the run goes on.
TEST_F(AgentLoop, AnUnsupervisedAgentIgnoresItsStandardInput) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  options_.stdin_fd = pipe->read.get();
  start();
  pipe->write.reset();
  advance(1s);
  EXPECT_FALSE(result_);
}

}  // namespace
}  // namespace qs::host::agent::testing
