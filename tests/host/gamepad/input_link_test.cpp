// The input thread's side of the controllers: `gp` events, the generation
// that ends a session, the expiry passes on the thread's own wait, and the
// commands that reach the passthrough.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/gamepad/status_broadcast.h"
#include "host/input/thread.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"
#include "tests/support/log_capture.h"

namespace qs::host::input {
namespace {

using namespace std::chrono_literals;
using Msg = protocol::InputMessage;
namespace pc = gamepad::pad_command;

// Runs the real `injector_loop` on its own thread between two channels: tests push commands in at
// one end and read the controller commands that come out at the other. `clock` is virtual, so
// waits inside the loop move with `advance`, while the helpers wait in real time for the thread to
// catch up.
class InputControllers : public ::testing::Test {
 protected:
  InputControllers() {
    (void)test::log_lines();
    auto [ptx, prx] = make_command_channel<gamepad::PadCommand>(kUnbounded);
    pads.emplace(std::move(prx));
    input::InputServices s;
    s.make_injector = [this]() -> Result<std::shared_ptr<platform::InputInjector>> { return injector; };
    s.displays = std::make_shared<platform::fake::FakeDisplayServer>(platform::PixelSize{1920, 1080});
    s.clock = &clock;
    s.pad_commands.emplace(std::move(ptx));
    auto [tx, rx] = make_command_channel<input::InputCommand>(input::kCommandCapacity);
    commands.emplace(std::move(tx));
    // Started in the constructor body, once every member has its initial value. The loop shares
    // `generation` with the test and holds a plain pointer to `clock`, so the thread must be
    // joined before the members go.
    thread = std::thread([rx = std::move(rx), g = generation, s = std::move(s)]() mutable {
      input::injector_loop(std::move(rx), g, std::move(s));
    });
  }
  ~InputControllers() override {
    // The sender goes first: that closes the channel and so ends the loop. With the sender still
    // alive, `join` would wait for a thread that has no reason to stop.
    commands.reset();
    thread.join();
  }

  void send(input::InputCommand c) { ASSERT_EQ(commands->try_send(std::move(c)), SendResult::Sent); }
  void gp(std::uint8_t slot, std::vector<float> b, std::optional<std::string> k = {}) {
    send(command::Event{generation->load(), Msg::Gamepad{slot, std::move(b), {}, std::move(k)}});
  }
  // The next controller command, waiting up to 5 s of real time.
  std::optional<gamepad::PadCommand> next_pad() {
    bool timed_out = false;
    return pads->recv_until(real_clock(), real_clock().now() + 5s, timed_out);
  }
  bool nothing_more() {
    bool timed_out = false;
    return !pads->recv_until(real_clock(), real_clock().now() + 50ms, timed_out);
  }

  std::shared_ptr<platform::fake::RecordingInjector> injector = std::make_shared<platform::fake::RecordingInjector>();
  VirtualClock clock;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<CommandSender<input::InputCommand>> commands;
  std::optional<CommandReceiver<gamepad::PadCommand>> pads;
  std::thread thread;
};

TEST_F(InputControllers, GamepadEventsBecomeControllerStates) {
  gp(1, {1.0f}, "ps");
  EXPECT_EQ(next_pad(), gamepad::PadCommand(pc::Kind{1, gamepad::PadKind::PlayStation}));
  EXPECT_EQ(next_pad(), gamepad::PadCommand(pc::State{1, gamepad::PadState{gamepad::button::kA}}));
  // An event of an old generation is dropped.
  send(command::Event{generation->load() + 7, Msg::Gamepad{1, {0.0f, 1.0f}, {}, std::nullopt}});
  // The event carried generation 7 while the current one is 0, so no state for its second button
  // may come out.
  EXPECT_TRUE(nothing_more());
}

TEST_F(InputControllers, ASessionEndParksAndTheThreadsOwnWaitExpiresTheController) {
  gp(0, {1.0f});
  ASSERT_TRUE(next_pad());
  // The new generation is stored before the wake is sent: a thread woken earlier could look, find
  // the old number and go back to waiting.
  generation->fetch_add(1);
  send(command::Wake{});
  EXPECT_EQ(next_pad(), gamepad::PadCommand(pc::Neutral{0}));
  EXPECT_TRUE(test::logged("controller 1 at rest for 120 s for whoever takes it over (the session ended)"));
  // No command arrives: the thread waits a second at a time on its clock.
  std::optional<gamepad::PadCommand> removed;
  // Expiry is due after 120 virtual seconds, well within 400 steps. Each step also gives the
  // thread up to 10 ms of real time to notice the clock, so a failing run ends after about 4 s.
  for (int i = 0; i < 400 && !removed; ++i) {
    clock.advance(1s);
    bool timed_out = false;
    removed = pads->recv_until(real_clock(), real_clock().now() + 10ms, timed_out);
  }
  EXPECT_EQ(removed, gamepad::PadCommand(pc::Remove{0, "no session took it over"}));
}

TEST_F(InputControllers, ReleaseResumeAndShutdownReachThePassthrough) {
  gp(2, {0.0f, 0.0f, 0.0f, 1.0f});
  ASSERT_TRUE(next_pad());
  send(command::ReleaseAll{});
  EXPECT_EQ(next_pad(), gamepad::PadCommand(pc::Neutral{2}));
  command::ResumeControllers resume;
  // The future is taken before the command is moved into the channel, since the promise goes with
  // it.
  auto resumed = resume.reply.get_future();
  send(std::move(resume));
  resumed.get();
  EXPECT_EQ(next_pad(), gamepad::PadCommand(pc::Resume{}));
  command::Shutdown stop;
  auto stopped = stop.reply.get_future();
  send(std::move(stop));
  stopped.get();
  EXPECT_EQ(next_pad(), gamepad::PadCommand(pc::ReleaseAll{}));
}

TEST(InputHandleStatus, SubscribersHearThePassthroughsStatuses) {
  auto broadcast = std::make_shared<gamepad::StatusBroadcast>();
  auto one = broadcast->subscribe();
  auto observer = gamepad::StatusBroadcast::observer_of(broadcast);
  // Twenty statuses go out before the first read. The subscriber has room for 16, so four are lost
  // and the observer still returns.
  for (int i = 0; i < 20; ++i) (*observer)(gamepad::pad_status::Ready{static_cast<std::uint8_t>(i % 4), {}});
  std::size_t got = 0;
  while (one.try_recv()) ++got;
  // Room for 16; the passthrough never waits for a slow subscriber.
  EXPECT_EQ(got, gamepad::StatusBroadcast::kRoom);
}

}  // namespace
}  // namespace qs::host::input
