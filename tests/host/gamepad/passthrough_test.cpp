/*
 * Drives `PassthroughState` on the test's own thread: `apply` hands it a command, `pass` does the
 * work that is due and returns the next instant it wants, and `run_until` repeats passes while the
 * virtual clock jumps between those instants. Results are read from the state's fields, the
 * statuses it reports and the frames a fake app received. Sequence numbers run on within a
 * connection and start at 1 on a new one, so an expected frame list also shows what was retried
 * and where a reconnect took place. The last test runs the real thread on the real clock.
 */
#include "host/gamepad/passthrough.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "tests/host/gamepad/passthrough_support.h"

namespace qs::host::gamepad {
namespace {

using namespace std::chrono_literals;
using testing::plug_frame;
using testing::Reply;
using testing::report_frame;

class Passthrough : public testing::PassthroughFixture {};

TEST_F(Passthrough, SeventyStatesWithAlternatingButtonsQueueSixtyFour) {
  // The buttons differ from one state to the next, so none can be merged with its neighbour. The
  // queue holds 64 and drops from the front: of 0 to 69 the first six go, leaving 6 to 69.
  for (int i = 0; i < 70; ++i) apply(state_cmd(0, i % 2 ? button::kA : 0, static_cast<std::int16_t>(i)));
  const auto& queue = state.slots[0].queue;
  ASSERT_EQ(queue.size(), 64u);
  EXPECT_EQ(queue.front().lx, 6);
  EXPECT_EQ(queue.back().lx, 69);
}

TEST_F(Passthrough, MovementBetweenButtonChangesCollapses) {
  apply(state_cmd(0, button::kA, 100));
  // Same buttons, new stick position: the queued state is replaced, as no press or release is lost
  // by it. No report has gone out yet, so it is due at once.
  apply(state_cmd(0, button::kA, 200));
  ASSERT_EQ(state.slots[0].queue.size(), 1u);
  EXPECT_EQ(state.slots[0].queue.front().lx, 200);
  EXPECT_EQ(state.slots[0].due, now());
}

TEST_F(Passthrough, FirstStatePlugsInAndReportsReady) {
  apply(state_cmd(0, button::kA));
  // No instant returned means nothing is left to do: one pass connects, plugs in and sends the
  // report.
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(frames(3), (std::vector<PadFrame>{make_frame(PadFrameKind::UnplugAll, 0, 1), plug_frame(0, 2),
                                               report_frame(0, 3, PadState{button::kA})}));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], PadStatus(pad_status::Ready{0, std::nullopt}));
  EXPECT_EQ(to_string(statuses[0]), "Ready { slot: 0, player: None }");
  EXPECT_TRUE(test::logged("controller 1 connected (Xbox Wireless Controller or DualShock 4 via the Quillstone "
                           "app (macOS 15 or later))"));
  EXPECT_TRUE(state.socket->plugged[0]);
}

TEST_F(Passthrough, ButtonChangesArePacedSixteenMillisecondsStickChangesAreNot) {
  apply(state_cmd(1, button::kA));
  pass();
  const Instant first = now();
  clock.advance(5ms);
  apply(state_cmd(1, button::kB));
  // The wait is counted from the last report, not from the arrival of the change: with 5 ms gone,
  // 11 ms remain.
  EXPECT_EQ(pass(), first + kButtonPace);
  run_until(first + kButtonPace - 1ms);
  EXPECT_EQ(state.slots[1].queue.size(), 1u);
  run_until(first + kButtonPace);
  EXPECT_TRUE(state.slots[1].queue.empty());
  EXPECT_EQ(state.slots[1].last_report, first + kButtonPace);
  // The frame names app slot 0 although the controller is slot 1: app slots are given out
  // separately, starting from the first free one.
  EXPECT_EQ(frames(4).back(), report_frame(0, 4, PadState{button::kB}));
  // A stick-only change goes out at once.
  clock.advance(1ms);
  apply(state_cmd(1, button::kB, 1000));
  pass();
  EXPECT_TRUE(state.slots[1].queue.empty());
  EXPECT_EQ(frames(5).back(), report_frame(0, 5, PadState{button::kB, 1000}));
}

TEST_F(Passthrough, WithFourControllersPluggedPluggingFailsAndRetriesEverySecond) {
  all_plugged = true;
  apply(state_cmd(2, button::kA));
  const Instant t0 = now();
  EXPECT_EQ(pass(), t0 + 1s);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(to_string(statuses[0]), "Failed { slot: 2, reason: \"four controllers are plugged in already\" }");
  EXPECT_TRUE(test::logged("controller 3 could not be plugged in: four controllers are plugged in already"));
  clock.advance(1s);
  EXPECT_EQ(pass(), t0 + 2s);
  // One warning per slot.
  EXPECT_EQ(statuses.size(), 1u);
  EXPECT_EQ(state.slots[2].queue.size(), 1u);
}

TEST_F(Passthrough, RefusedPlugInIsRetriedAfterASecond) {
  scripts.push_back({Reply::refused(1)});
  apply(state_cmd(0, 0));
  const Instant t0 = now();
  EXPECT_EQ(pass(), t0 + 1s);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], PadStatus(pad_status::Failed{0, "macOS refused the controller (code 1)"}));
  run_until(t0 + 1s);
  // The retry uses the same connection, as the numbers go on from 2 to 3 without a new UnplugAll,
  // and the state that started it is still queued to be reported.
  EXPECT_EQ(frames(4), (std::vector<PadFrame>{make_frame(PadFrameKind::UnplugAll, 0, 1), plug_frame(0, 2),
                                               plug_frame(0, 3), report_frame(0, 4, PadState{})}));
  EXPECT_EQ(statuses.back(), PadStatus(pad_status::Ready{0, std::nullopt}));
}

TEST_F(Passthrough, SilenceOnPlugInTimesOutAfterThreeSeconds) {
  scripts.push_back({Reply::silence()});
  apply(state_cmd(0, 0));
  const Instant t0 = now();
  // The retry is due a second after the pass began, which the 3 s wait
  // has passed already.
  EXPECT_EQ(pass(), t0 + 1s);
  EXPECT_EQ(now(), t0 + kReceiveTimeout);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], PadStatus(pad_status::Failed{0, errno_text(EAGAIN)}));
  EXPECT_FALSE(state.socket->plugged[0]);
}

TEST_F(Passthrough, KindChangeUnplugsAndTheNextStatePlugsTheNewKind) {
  apply(state_cmd(0, 0));
  pass();
  // The unplug happens inside `apply`, without a pass. The new kind is plugged in when the next
  // state arrives, not before.
  apply(pad_command::Kind{0, PadKind::PlayStation});
  EXPECT_TRUE(test::logged("controller 1 removed (another kind of controller took its place)"));
  EXPECT_FALSE(state.slots[0].plugged);
  apply(state_cmd(0, button::kY));
  pass();
  EXPECT_EQ(frames(6), (std::vector<PadFrame>{make_frame(PadFrameKind::UnplugAll, 0, 1), plug_frame(0, 2),
                                               report_frame(0, 3, PadState{}), make_frame(PadFrameKind::Unplug, 0, 4),
                                               plug_frame(0, 5, PadKind::PlayStation),
                                               report_frame(0, 6, PadState{button::kY}, PadKind::PlayStation)}));
  // The same kind again changes nothing.
  apply(pad_command::Kind{0, PadKind::PlayStation});
  EXPECT_TRUE(state.slots[0].plugged);
}

TEST_F(Passthrough, UnavailableDropsStatesUntilResumed) {
  refuse_connect = "controllers need the host started by the Quillstone app";
  apply(state_cmd(0, 0));
  apply(state_cmd(1, button::kA));
  EXPECT_EQ(pass(), std::nullopt);
  // Two slots had states waiting, yet there is one status: a failed connection concerns the whole
  // passthrough, not a slot.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(to_string(statuses[0]),
            "Unavailable { reason: \"controllers need the host started by the Quillstone app\" }");
  EXPECT_TRUE(test::logged("gamepad passthrough unavailable: controllers need the host started by the Quillstone app"));
  EXPECT_TRUE(state.slots[1].queue.empty());
  apply(state_cmd(0, button::kB));
  EXPECT_TRUE(state.slots[0].queue.empty());
  refuse_connect.reset();
  // Resume lifts the block but brings back none of the dropped states, so the button has to be
  // sent again. The refused attempt made no fake app, which is why the new connection is app 0.
  apply(pad_command::Resume{});
  apply(state_cmd(0, button::kB));
  pass();
  EXPECT_EQ(frames(3).back(), report_frame(0, 3, PadState{button::kB}));
}

TEST_F(Passthrough, NeutralEmptiesAnUnpluggedSlotAndReportsOnAPluggedOne) {
  apply(state_cmd(3, button::kA));
  // The slot was never plugged in, so there is nothing to put at rest: the command just cancels
  // what was queued.
  apply(pad_command::Neutral{3});
  EXPECT_TRUE(state.slots[3].queue.empty());
  EXPECT_FALSE(state.slots[3].due);
  apply(state_cmd(3, button::kA, 5));
  pass();
  apply(state_cmd(3, button::kB));
  apply(state_cmd(3, button::kX));
  apply(pad_command::Neutral{3});
  ASSERT_EQ(state.slots[3].queue.size(), 1u);
  // The neutral report is not held back by the pacing.
  pass();
  EXPECT_EQ(frames(4).back(), report_frame(0, 4, PadState{}));
}

TEST_F(Passthrough, FailingReportsReconnectThreeTimesThenWarnOnce) {
  apply(state_cmd(0, button::kA));
  pass();
  for (int round = 1; round <= 3; ++round) {
    clock.advance(1s);
    app(round - 1).hang_up();
    // Each round flips the button against the state delivered before, and `lx` holds the round
    // number, so the report after the reconnect can be told from an older one.
    apply(state_cmd(0, round % 2 ? 0 : button::kA, static_cast<std::int16_t>(round)));
    const Instant failing = now();
    // Retried every 10 ms for a second, then a reconnect 250 ms later.
    run_until(failing + kReportLimit - 10ms);
    EXPECT_EQ(apps.size(), static_cast<std::size_t>(round));
    run_until(failing + kReportLimit + kReconnectDelay);
    ASSERT_EQ(apps.size(), static_cast<std::size_t>(round + 1)) << "round " << round;
    // The count goes up although the reconnects before it delivered their reports: success in
    // between does not reset it.
    EXPECT_EQ(state.reconnects, round);
    // The newest state was delivered on the new connection.
    const PadState newest{static_cast<std::uint16_t>(round % 2 ? 0 : button::kA), static_cast<std::int16_t>(round)};
    EXPECT_EQ(frames(3, round), (std::vector<PadFrame>{make_frame(PadFrameKind::UnplugAll, 0, 1), plug_frame(0, 2),
                                                        report_frame(0, 3, newest)}));
  }
  EXPECT_TRUE(test::logged("controller 1 refuses reports ("));
  EXPECT_TRUE(test::logged("); reconnecting to the driver"));
  const std::size_t before = statuses.size();
  clock.advance(1s);
  app(3).hang_up();
  apply(state_cmd(0, button::kY));
  run_for(kReportLimit + 1s);
  // The first connection and three reconnects make four. The limit is used up, so this failure
  // opens no new connection and ends in one warning while the retries go on.
  EXPECT_EQ(apps.size(), 4u);
  ASSERT_EQ(statuses.size(), before + 1);
  EXPECT_EQ(statuses.back(), PadStatus(pad_status::Failed{0, errno_text(EPIPE)}));
  EXPECT_TRUE(test::logged("controller 1 update failed: " + errno_text(EPIPE)));
  // From then on every 250 ms with the newest state only.
  EXPECT_EQ(state.slots[0].queue.size(), 1u);
  const auto due = state.slots[0].due;
  ASSERT_TRUE(due);
  EXPECT_LE(*due - now(), kReconnectDelay);
}

TEST_F(Passthrough, AFreshControllerGetsThreeSecondsForItsFirstReport) {
  // The plug-in succeeds and the connection then closes, so the controller is plugged in but has
  // no report delivered. Until a first one gets through, the longer limit applies.
  scripts.push_back({Reply::done_then_hang_up()});
  apply(state_cmd(0, 0));
  const Instant t0 = now();
  run_until(t0 + kFirstReportLimit - 10ms);
  EXPECT_EQ(apps.size(), 1u);
  EXPECT_FALSE(state.slots[0].reported);
  run_until(t0 + kFirstReportLimit + kReconnectDelay);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(state.reconnects, 1);
  EXPECT_TRUE(state.slots[0].reported);
}

TEST_F(Passthrough, UnplugThatKeepsFailingGoesOnTheStuckListAndIsRetried) {
  apply(state_cmd(0, 0));
  pass();
  for (int i = 0; i < 4; ++i) app().script(Reply::refused(2));
  const Instant t0 = now();
  apply(pad_command::Remove{0, "no session took it over"});
  // Four attempts have three gaps between them. They are waited out inside `apply`, through the
  // fixture's `sleep_until`, which moves the virtual clock.
  EXPECT_EQ(now() - t0, 3 * kUnplugGap);
  EXPECT_TRUE(test::logged("controller 1 did not unplug: macOS refused the controller (code 2)"));
  // The app slot is kept for a later retry while the controller itself is let go, so the log says
  // it was removed as well.
  ASSERT_EQ(state.stuck.size(), 1u);
  EXPECT_EQ(state.retry_at, now() + kStuckRetry);
  EXPECT_TRUE(test::logged("controller 1 removed (no session took it over)"));
  run_for(kStuckRetry);
  EXPECT_TRUE(state.stuck.empty());
  EXPECT_FALSE(state.retry_at);
  const auto f = frames(8);
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f.back(), make_frame(PadFrameKind::Unplug, 0, 8));
}

TEST_F(Passthrough, ANewControllerDoesNotTakeAnAppSlotStillToBeUnplugged) {
  apply(state_cmd(0, 0));
  pass();
  for (int i = 0; i < 4; ++i) app().script(Reply::refused(2));
  apply(pad_command::Remove{0, "no session took it over"});
  ASSERT_EQ(state.stuck.size(), 1u);
  apply(state_cmd(1, 0));
  pass();
  ASSERT_TRUE(state.slots[1].plugged);
  // App slot 0 is still waiting for its unplug. Giving it out again would let the later retry
  // unplug the new controller.
  EXPECT_EQ(state.slots[1].plugged->app_slot, 1);
  // The retry unplugs app slot 0 only; controller 2 stays.
  run_for(kStuckRetry);
  EXPECT_TRUE(state.stuck.empty());
  EXPECT_TRUE(state.socket->plugged[1]);
  const auto f = frames(10);
  EXPECT_EQ(f.back(), make_frame(PadFrameKind::Unplug, 0, 10));
}

TEST_F(Passthrough, ReleaseAllRemovesEverySlotAndClosesTheSocket) {
  apply(state_cmd(0, 0));
  apply(state_cmd(1, 0));
  pass();
  apply(pad_command::ReleaseAll{});
  EXPECT_FALSE(state.socket);
  EXPECT_TRUE(test::logged("controller 2 removed (the session ended)"));
  // Each controller is unplugged by its app slot first, then a final UnplugAll goes out before the
  // socket closes.
  EXPECT_EQ(frames(8), (std::vector<PadFrame>{make_frame(PadFrameKind::UnplugAll, 0, 1), plug_frame(0, 2),
                                               report_frame(0, 3, PadState{}), plug_frame(1, 4),
                                               report_frame(1, 5, PadState{}), make_frame(PadFrameKind::Unplug, 0, 6),
                                               make_frame(PadFrameKind::Unplug, 1, 7),
                                               make_frame(PadFrameKind::UnplugAll, 0, 8)}));
}

TEST(PassthroughThread, DroppingTheLastSenderUnplugsEverythingAndEnds) {
  (void)test::log_lines();
  testing::FakeApp app;
  auto [tx, rx] = make_command_channel<PadCommand>(kUnbounded);
  // No observer is passed, so the thread has to run without one. `app` is captured by reference
  // and must outlive the thread, which the `join` below ensures.
  auto state = make_state(real_clock(), [&] { return app.connect(real_clock()); }, nullptr);
  std::thread t([&, rx = std::move(rx)]() mutable { passthrough_thread(std::move(state), std::move(rx)); });
  PadState s;
  s.buttons = button::kStart;
  ASSERT_EQ(tx.try_send(pad_command::State{0, s}), SendResult::Sent);
  // Waits for the report before the sender goes, so that the frames below do not depend on how
  // fast the thread ran.
  app.wait_frames(3);
  { auto drop = std::move(tx); }
  // Returns because the closed channel ends the thread; no command tells it to stop.
  t.join();
  EXPECT_EQ(app.frames(5), (std::vector<PadFrame>{make_frame(PadFrameKind::UnplugAll, 0, 1), plug_frame(0, 2),
                                                  report_frame(0, 3, s), make_frame(PadFrameKind::Unplug, 0, 4),
                                                  make_frame(PadFrameKind::UnplugAll, 0, 5)}));
  EXPECT_TRUE(test::logged("controller 1 removed (the session ended)"));
}

}  // namespace
}  // namespace qs::host::gamepad
