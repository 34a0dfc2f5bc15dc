/*
 * Drives the injection loop from its command queue through to the events a recording injector
 * sees. Some tests fill the queue first and run the loop on the test's own thread; others give the
 * loop a thread and use a probe's answer as the point after which results may be read. Events
 * carry a generation number that the loop compares with a shared counter, so raising the counter
 * makes queued input stale and releases what is held. The injector, the cursor signals and the
 * virtual clock are shared between fixture and loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "host/input/thread.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"
#include "tests/host/input/support.h"
#include "tests/support/eventually.h"

namespace qs::host::input {
namespace {

using platform::fake::KeyPosted;
using platform::fake::Posted;
using Msg = protocol::InputMessage;

// Generation 0 matches the counter run_queued starts with, so these events count as current.
InputCommand event(Msg m, std::uint64_t generation = 0) { return command::Event{generation, std::move(m)}; }

// Moves the commands in one by one: an initializer list would have to copy them, which a command
// holding a reply promise does not allow.
template <class... C>
std::vector<InputCommand> seq(C&&... c) {
  std::vector<InputCommand> v;
  (v.push_back(std::forward<C>(c)), ...);
  return v;
}

// The clock reaches the loop as a plain pointer, unlike the shared objects, so the fixture has to
// outlive any loop started from it.
class InputThread : public ::testing::Test {
 protected:
  InputServices services() {
    InputServices s = testing::fake_services(injector, displays, clock);
    s.cursor = cursor;
    return s;
  }

  // Queues everything first, then runs the loop on this thread until the
  // senders are gone: the order the thread sees is exactly the queue.
  void run_queued(std::vector<InputCommand> cmds, std::uint64_t generation = 0) {
    auto [tx, rx] = make_command_channel<InputCommand>(kCommandCapacity);
    // Nothing reads the channel yet, so the whole list has to fit: the 300 moves below need at
    // least 300 slots.
    for (auto& c : cmds) ASSERT_EQ(tx.try_send(std::move(c)), SendResult::Sent);
    { auto drop = std::move(tx); }
    // The block above destroys the last sender. While one lived, the loop would wait for more
    // commands on this very thread and the test would hang.
    injector_loop(std::move(rx), std::make_shared<std::atomic<std::uint64_t>>(generation), services());
  }

  // This takes the record, so key events are removed along with the mouse events and a second call
  // gives only what came since.
  std::vector<platform::MouseEvent> mouse_events() { return testing::take_mouse_events(*injector); }

  std::shared_ptr<platform::fake::RecordingInjector> injector = std::make_shared<platform::fake::RecordingInjector>();
  std::shared_ptr<platform::fake::FakeDisplayServer> displays =
      std::make_shared<platform::fake::FakeDisplayServer>(platform::PixelSize{100000, 100000});
  std::shared_ptr<CursorSignals> cursor = std::make_shared<CursorSignals>();
  VirtualClock clock;
};

// One merged event covers at most 257 of these moves, which leaves 300 - 257 = 43 for the second.
// No distance is lost: the pointer ends at 257 + 43 = 300.
TEST_F(InputThread, ThreeHundredRelativeMovesBecomeTwo) {
  std::vector<InputCommand> cmds;
  for (int i = 0; i < 300; ++i) cmds.push_back(event(Msg::MouseRelative{1, 1}));
  run_queued(std::move(cmds));
  auto e = mouse_events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].delta_x, 257);
  EXPECT_EQ(e[0].delta_y, 257);
  EXPECT_EQ(e[1].delta_x, 43);
  EXPECT_EQ(e[1].x, 300);
  // The clock is never advanced here, so the stamp has to differ from 0 even at the clock's start
  // time.
  EXPECT_NE(cursor->pointer_activity_ms.load(), 0u);
}

// Only neighbours of the same kind merge. The relative moves add up to 5 + 5 = 10, and the first
// absolute move ends that run, so the order between the kinds is kept.
TEST_F(InputThread, AbsoluteMoveBehindRelativeIsNotMerged) {
  run_queued(seq(event(Msg::MouseRelative{5, 0}), event(Msg::MouseRelative{5, 0}), event(Msg::MouseMove{0, 0}),
              event(Msg::MouseMove{1, 1})));
  auto e = mouse_events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].delta_x, 10);
  EXPECT_EQ(e[1].x, 99999);  // the later absolute position wins
}

// The largest double is about 1.8e308, so two finite deltas of 1e308 add up to infinity: the sum
// needs a check, not just each delta. Both go out separately, the infinite one posts nothing, and
// the loop carries on.
TEST_F(InputThread, NonFiniteDeltasStopTheMerge) {
  const double inf = std::numeric_limits<double>::infinity();
  run_queued(seq(event(Msg::MouseRelative{1e308, 0}), event(Msg::MouseRelative{1e308, 0}),
              event(Msg::MouseRelative{inf, 0}), event(Msg::MouseRelative{2, 0})));
  // 1e308 alone, then the overflowing sum is refused, the infinite one fails
  // ("non-finite mouse delta"), the last one moves by 2.
  auto e = mouse_events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2].delta_x, 2);
}

TEST_F(InputThread, StaleEventsAreDroppedAndHeldInputReleased) {
  auto [tx, rx] = make_command_channel<InputCommand>(kCommandCapacity);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(4);
  // The lambda refers to the fixture and to locals of this test, which must therefore stay alive
  // until the join.
  std::thread t([&, rx = std::move(rx)]() mutable { injector_loop(std::move(rx), generation, services()); });
  InputHandle handle{tx, generation};
  // Commands are handled in queue order, so once the answer is here everything sent before it is
  // done and the records can be compared.
  auto probe = [&] {
    command::Probe p;
    auto answered = p.reply.get_future();
    EXPECT_EQ(tx.try_send(std::move(p)), SendResult::Sent);
    return answered.get();
  };
  handle.forward_event(Msg::KeyDown{"ShiftLeft", "Shift"});
  handle.forward_event(Msg::MouseDown{0, -1, -1});
  probe();
  EXPECT_TRUE(cursor->button_held);
  EXPECT_NE(cursor->key_down_ms.load(), 0u);
  auto pressed = injector->take_events();
  ASSERT_EQ(pressed.size(), 2u);
  // MouseDown said nothing about Shift: the loop remembers the held modifier and adds it to the
  // click.
  EXPECT_EQ(std::get<platform::MouseEvent>(pressed[1]).flags,
            platform::flags::kNonCoalesced | platform::flags::kShift);

  handle.bump_generation();  // generation 5: an event stamped 4 is stale
  ASSERT_EQ(tx.try_send(event(Msg::KeyDown{"KeyA", "a"}, 4)), SendResult::Sent);
  ASSERT_EQ(tx.try_send(command::Wake{}), SendResult::Sent);
  probe();
  auto released = injector->take_events();
  // Two events, both releases: the stale KeyA left no trace. The held key goes up first, then the
  // button.
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0], Posted(KeyPosted{56, false}));
  EXPECT_EQ(std::get<platform::MouseEvent>(released[1]).type, platform::MouseEventType::LeftUp);
  EXPECT_FALSE(cursor->button_held);

  handle.bump_generation();
  send_command_blocking(handle, true);
  t.join();
  // The sender tx is still alive, so Closed comes from the receiving end being gone.
  EXPECT_EQ(tx.try_send(command::Wake{}), SendResult::Closed);
  // After the end, a blocking command returns at once.
  send_command_blocking(handle, false);
}

// An injector whose pointer events wait while the test holds its gate;
// everything else is recorded as usual.
class GatedInjector final : public platform::InputInjector {
 public:
  explicit GatedInjector(std::shared_ptr<platform::fake::RecordingInjector> inner) : inner_(std::move(inner)) {}
  void close_gate() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open_gate() {
    {
      // The flag changes under the mutex so a waiter cannot miss it between its check and its
      // sleep. The notify follows the block, so the woken thread does not run into a held lock.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  bool accessibility_trusted(bool prompt) override { return inner_->accessibility_trusted(prompt); }
  // The wait lets go of the mutex while it sleeps, which is why waiting() can answer true from
  // another thread. With the gate open the event passes straight through.
  Result<void> post_mouse(const platform::MouseEvent& event) override {
    std::unique_lock lock(mu_);
    waiting_ = !open_;
    cv_.wait(lock, [&] { return open_; });
    waiting_ = false;
    lock.unlock();
    return inner_->post_mouse(event);
  }
  Result<void> post_scroll(const platform::ScrollEvent& event) override { return inner_->post_scroll(event); }
  Result<void> key(std::uint16_t code, bool press) override { return inner_->key(code, press); }
  Result<void> media_key(platform::MediaKey key, bool press) override { return inner_->media_key(key, press); }
  Result<void> unicode(const std::u16string& text, bool press) override { return inner_->unicode(text, press); }
  Result<void> click_character(char32_t c) override { return inner_->click_character(c); }
  Result<platform::PointerLocation> pointer_location() override { return inner_->pointer_location(); }
  Duration double_click_interval() override { return inner_->double_click_interval(); }

 private:
  std::shared_ptr<platform::fake::RecordingInjector> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by mu_. The gate starts open, so nothing blocks until a test closes it.
  bool open_ = true;
  bool waiting_ = false;
};

// The agent's shutdown while the injector is stuck: the input queued behind
// it belongs to a session that is over and is never injected, and a
// controller in use is parked (set to rest) before the thread stops.
TEST_F(InputThread, ShutdownDropsQueuedInputAndParksControllers) {
  auto gated = std::make_shared<GatedInjector>(injector);
  InputServices s = services();
  s.make_injector = [gated]() -> Result<std::shared_ptr<platform::InputInjector>> { return gated; };
  // The pad commands are read only at the end of the test, so the channel must not fill up before
  // that.
  auto [pad_tx, pad_rx] = make_command_channel<gamepad::PadCommand>(kUnbounded);
  s.pad_commands.emplace(std::move(pad_tx));
  auto handle = start_thread(std::move(s));
  ASSERT_TRUE(handle);
  auto probe = [&] {
    command::Probe p;
    auto answered = p.reply.get_future();
    ASSERT_EQ(handle->commands.try_send(std::move(p)), SendResult::Sent);
    answered.get();
  };
  // Puts controller 0 in use; the parking checked at the end depends on it.
  handle->forward_event(Msg::Gamepad{0, {1.0f}, {0.0f, 0.0f}, std::nullopt});
  probe();
  (void)injector->take_events();

  gated->close_gate();
  handle->forward_event(Msg::MouseRelative{3, 0});
  // The loop must already be inside post_mouse with this move. If the shutdown came first, the
  // move would be stale too and nothing would be posted.
  ASSERT_TRUE(test::eventually([&] { return gated->waiting(); }));
  handle->forward_event(Msg::KeyDown{"KeyA", "a"});
  handle->forward_event(Msg::MouseDown{0, -1, -1});
  const std::uint64_t before = handle->generation->load();
  // The call waits for an answer the stuck loop cannot give yet, so it needs its own thread.
  std::thread stopping([&] { send_command_blocking(*handle, true); });
  // Opening the gate before the generation changes could let the key and the click through as
  // current input.
  ASSERT_TRUE(test::eventually([&] { return handle->generation->load() != before; }));
  gated->open_gate();
  stopping.join();

  // Only the move the injector was busy with went out.
  const auto posted = injector->take_events();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(std::get<platform::MouseEvent>(posted[0]).delta_x, 3);
  std::vector<gamepad::PadCommand> pads;
  while (auto c = pad_rx.try_recv()) pads.push_back(std::move(*c));
  EXPECT_NE(std::find(pads.begin(), pads.end(), gamepad::PadCommand(gamepad::pad_command::Neutral{0})), pads.end())
      << "the controller was not parked";
}

// A length of 65 is already too long, for the key code as well as the key text. The loop releases
// held input when it ends, so an empty record also shows that none of these was noted as held.
TEST_F(InputThread, OversizedFieldsAndButtonFiveAreIgnored) {
  run_queued(seq(event(Msg::MouseDown{5, 0.5, 0.5}), event(Msg::KeyDown{std::string(65, 'K'), "k"}),
              event(Msg::KeyDown{"KeyA", std::string(65, 'a')}), event(Msg::KeyUp{"KeyB", std::string(65, 'b')})));
  EXPECT_TRUE(injector->events().empty());
}

// Indexes 0 and 1 are the presses, 2 and 3 the releases made as the loop ends. Without them the
// key and button would stay down after the senders vanish.
TEST_F(InputThread, HeldKeysAreReleasedWhenTheSendersAreGone) {
  run_queued(seq(event(Msg::KeyDown{"KeyQ", "q"}), event(Msg::MouseDown{2, -1, -1})));
  auto e = injector->take_events();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[2], Posted(KeyPosted{12, false}));
  EXPECT_EQ(std::get<platform::MouseEvent>(e[3]).type, platform::MouseEventType::RightUp);
}

// Display 2 spans x from -800 to -1 and y from 0 to 599. The pointer was near the middle of
// display 1, so one step from there is clamped to (-1, 599), the same pixel the absolute position
// (1, 1) gives. Two location reads serve three moves.
TEST_F(InputThread, SetTargetReadsThePointerAfresh) {
  displays->set_displays({{1, 0, 0, 100000, 100000, true}, {2, -800, 0, 800, 600, false}});
  run_queued(seq(event(Msg::MouseMove{0.5, 0.5}), command::SetTarget{TargetDisplay::display(2)},
              event(Msg::MouseRelative{1, 1}), event(Msg::MouseMove{1, 1})));
  EXPECT_EQ(injector->location_reads(), 2);
  auto e = mouse_events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].x, -1);  // clamped into the new target
  EXPECT_EQ(e[1].y, 599);
  EXPECT_EQ(e[2].x, -1);
  EXPECT_EQ(e[2].y, 599);
}

// The clock moves 30 ms between queueing and the loop's start and stands still while the loop
// runs, hence 30 and 0.
TEST_F(InputThread, ProbeAnswersQueueAndInjectTimes) {
  auto [tx, rx] = make_command_channel<InputCommand>(kCommandCapacity);
  command::Probe p;
  p.queued_at = clock.now();
  auto answered = p.reply.get_future();
  ASSERT_EQ(tx.try_send(std::move(p)), SendResult::Sent);
  clock.advance(std::chrono::milliseconds(30));
  { auto drop = std::move(tx); }
  injector_loop(std::move(rx), std::make_shared<std::atomic<std::uint64_t>>(0), services());
  auto a = answered.get();
  EXPECT_DOUBLE_EQ(a.queue_ms, 30.0);
  EXPECT_DOUBLE_EQ(a.inject_ms, 0.0);
}

// A dropped probe takes its promise with it, so the waiting side gets an exception and does not
// wait forever.
TEST_F(InputThread, DisabledDropsEverythingAndBreaksReplies) {
  auto [tx, rx] = make_command_channel<InputCommand>(kCommandCapacity);
  command::Probe p;
  auto answered = p.reply.get_future();
  ASSERT_EQ(tx.try_send(std::move(p)), SendResult::Sent);
  ASSERT_EQ(tx.try_send(event(Msg::KeyDown{"KeyA", "a"})), SendResult::Sent);
  { auto drop = std::move(tx); }
  auto s = services();
  s.disabled = true;
  injector_loop(std::move(rx), std::make_shared<std::atomic<std::uint64_t>>(0), std::move(s));
  EXPECT_THROW(answered.get(), std::future_error);
  EXPECT_TRUE(injector->events().empty());
}

TEST_F(InputThread, UntrustedProcessEndsTheThreadAndSendsFail) {
  // The start still gives a handle; the missing permission shows only afterwards, as one prompt
  // and a closed queue.
  injector->set_trusted(false);
  auto handle = start_thread(services());
  ASSERT_TRUE(handle);
  send_command_blocking(*handle, false);  // returns: the thread is gone
  EXPECT_EQ(injector->prompts(), 1);
  EXPECT_EQ(handle->commands.try_send(command::Wake{}), SendResult::Closed);
}

// Once the shutdown is answered the queue is already closed: a command sent
// afterwards fails at once instead of waiting in a queue nobody reads.
TEST_F(InputThread, CommandsSentAfterTheShutdownAnswerFailAtOnce) {
  auto handle = start_thread(services());
  ASSERT_TRUE(handle);
  send_command_blocking(*handle, true);
  command::Probe p;
  auto answered = p.reply.get_future();
  EXPECT_EQ(handle->commands.try_send(std::move(p)), SendResult::Closed);
  // The refused probe is destroyed together with its promise, so get() throws and does not block.
  EXPECT_THROW(answered.get(), std::future_error);
  EXPECT_EQ(handle->commands.try_send(command::Wake{}), SendResult::Closed);
}

// With two slots and no reader the third move does not fit, so the counter goes from 0 to 1 and
// the queued moves become stale. The release command does not fit either and raises it to 2. A
// lost key release thus ends in everything being released, not in a stuck key.
TEST_F(InputThread, FullChannelMovesTheGenerationForward) {
  auto [tx, rx] = make_command_channel<InputCommand>(2);
  InputHandle handle{tx, std::make_shared<std::atomic<std::uint64_t>>(0)};
  handle.forward_event(Msg::MouseRelative{1, 0});
  handle.forward_event(Msg::MouseRelative{1, 0});
  handle.forward_event(Msg::MouseRelative{1, 0});
  EXPECT_EQ(handle.generation->load(), 1u);
  EXPECT_FALSE(handle.send_or_wake(command::ReleaseAll{}));
  EXPECT_EQ(handle.generation->load(), 2u);
}

}  // namespace
}  // namespace qs::host::input
