/*
 * Tests three waits that end on a deadline of a virtual clock: a plain block, a wait on a
 * descriptor and a receive on a thread channel. Virtual time moves only when a test advances it,
 * so one thread waits while another does the advancing, and the advance must come after the wait
 * has set its timer. The last two tests also check that a finished wait leaves no timer pending.
 */
#include "base/clock_wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/thread_channel.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Moves the virtual clock to its first pending deadline once one is set
// (the waiting thread has scheduled its wake-up).
void advance_when_waited(VirtualClock& clock, Duration by) {
  while (clock.pending_timers() == 0) std::this_thread::sleep_for(1ms);
  // Comes after the loop because callers compute their deadline from clock.now() on the other
  // thread: an earlier advance would push that deadline back as well, and nobody would move the
  // clock a second time.
  clock.advance(by);
}

TEST(ClockWait, SleepEndsWhenTheVirtualClockPassesTheDeadline) {
  VirtualClock clock;
  const Instant start = clock.now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    block_until(clock, start + 20ms);
    woke = true;
  });
  advance_when_waited(clock, 19ms);
  // Real time, to give a sleeper that woke too early the chance to set the flag; virtual time
  // stands at 19 of 20 ms.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  // A deadline already passed returns at once.
  block_until(clock, start);
}

TEST(ClockWait, DescriptorReadyOrDeadline) {
  VirtualClock clock;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread mover([&] { advance_when_waited(clock, 3s); });
  auto r = wait_ready(sv[0], POLLIN, clock, clock.now() + 3s);
  mover.join();
  ASSERT_TRUE(r);
  // A passed deadline is a result holding false, not an error.
  EXPECT_FALSE(*r);
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  r = wait_ready(sv[0], POLLIN, clock, clock.now() + 3s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Past the deadline the descriptor is still looked at once.
  r = wait_ready(sv[0], POLLIN, clock, clock.now());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(clock.pending_timers(), 0u);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(ThreadChannel, ReceiveUntilADeadlineOfTheClock) {
  VirtualClock clock;
  auto [tx, rx] = make_command_channel<int>(kUnbounded);
  bool timed_out = false;
  std::thread mover([&] { advance_when_waited(clock, 1s); });
  EXPECT_EQ(rx.recv_until(clock, clock.now() + 1s, timed_out), std::nullopt);
  mover.join();
  EXPECT_TRUE(timed_out);
  ASSERT_EQ(tx.try_send(5), SendResult::Sent);
  EXPECT_EQ(rx.recv_until(clock, clock.now() + 1s, timed_out), 5);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(rx.recv_until(clock, clock.now(), timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  { auto gone = std::move(tx); }
  // The flag still holds true from the call before, so this also shows that each call sets it
  // anew. It tells a closed channel from a passed deadline, since both return nullopt.
  EXPECT_EQ(rx.recv_until(clock, clock.now() + 1s, timed_out), std::nullopt);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace qs
