// The typing-pointer keeper on the virtual clock, with a real keeper thread
// and a recording function in place of the window server's.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/session/typing_hide.h"
#include "tests/support/eventually.h"

namespace qs::host::session {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  VirtualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Duration> calls;  // since the start of the test
  Instant start = clock.now();
  std::vector<std::thread> threads;

  Keeper::Fn fn() {
    return [this](double arg) {
      EXPECT_EQ(arg, 0.5);
      std::lock_guard l(mu);
      calls.push_back(clock.now() - start);
      cv.notify_all();
    };
  }
  Keeper::ThreadStarter starter() {
    return [this](std::function<void()> body) {
      threads.emplace_back(std::move(body));
      return true;
    };
  }
  // Waits (real time, bounded) for the keeper thread to have made `n` calls
  // and to be waiting again (a timer armed, or asleep with no session).
  bool wait_calls(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return calls.size() >= n; });
  }
  void settle_timer() {
    ASSERT_TRUE(test::eventually([&] { return clock.pending_timers() != 0; }));
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return calls.size();
  }
  ~Recorder() {
    for (auto& t : threads) t.join();
  }
};

TEST(TypingKeeper, WithoutTheFunctionNoThreadStarts) {
  VirtualClock clock;
  int started = 0;
  {
    Keeper k(std::nullopt, clock, [&](std::function<void()>) { return ++started, true; });
    k.session_started();
    k.session_ended();
    EXPECT_FALSE(k.keeper_started());
    EXPECT_EQ(k.active_sessions(), 0u);
  }
  EXPECT_EQ(started, 0);
}

// One second of one session: a call at once, then one every 250 ms.
TEST(TypingKeeper, CallsAtOnceThenEveryQuarterSecond) {
  Recorder r;
  {
    Keeper k(r.fn(), r.clock, r.starter());
    k.session_started();
    ASSERT_TRUE(r.wait_calls(1));
    for (int i = 0; i < 4; ++i) {
      r.settle_timer();
      r.clock.advance(250ms);
      ASSERT_TRUE(r.wait_calls(static_cast<std::size_t>(i) + 2));
    }
    EXPECT_EQ(r.calls, (std::vector<Duration>{0ms, 250ms, 500ms, 750ms, 1000ms}));
    k.session_ended();
  }
}

// A replacing session (1 -> 2 -> 1) neither adds a call nor leaves a gap; the
// last end stops the calls; a later session calls at once.
TEST(TypingKeeper, ReplacementKeepsTheRhythmAndTheLastEndStopsIt) {
  Recorder r;
  {
    Keeper k(r.fn(), r.clock, r.starter());
    k.session_started();
    ASSERT_TRUE(r.wait_calls(1));
    r.settle_timer();
    r.clock.advance(100ms);
    k.session_started();  // the new session of a replacement
    k.session_ended();    // the old one released
    EXPECT_EQ(k.active_sessions(), 1u);
    std::this_thread::sleep_for(20ms);  // let a wrongly early call show
    EXPECT_EQ(r.count(), 1u);
    r.settle_timer();
    r.clock.advance(150ms);
    ASSERT_TRUE(r.wait_calls(2));
    EXPECT_EQ(r.calls.back(), 250ms);

    r.settle_timer();
    k.session_ended();  // during the wait
    k.session_ended();  // once more: stays at 0
    EXPECT_EQ(k.active_sessions(), 0u);
    r.clock.advance(1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.count(), 2u);

    k.session_started();
    ASSERT_TRUE(r.wait_calls(3));
    EXPECT_EQ(r.calls.back(), 1250ms);
    k.session_ended();
  }
}

TEST(TypingKeeper, AFailedThreadStartIsTriedAgainByTheNextSession) {
  VirtualClock clock;
  int attempts = 0;
  std::vector<std::thread> threads;
  {
    Keeper k([](double) {}, clock, [&](std::function<void()> body) {
      if (++attempts == 1) return false;
      threads.emplace_back(std::move(body));
      return true;
    });
    k.session_started();
    EXPECT_FALSE(k.keeper_started());
    EXPECT_EQ(k.active_sessions(), 1u);
    k.session_started();
    EXPECT_TRUE(k.keeper_started());
    EXPECT_EQ(attempts, 2);
    k.session_ended();
    k.session_ended();
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace qs::host::session
