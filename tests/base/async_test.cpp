#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/strand.h"
#include "base/channel.h"
#include "base/task_handle.h"
#include "base/task_set.h"
#include "base/watch.h"
#include "tests/support/eventually.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// A single-threaded io_context driven by the test, with a virtual clock.
struct Loop {
  asio::io_context ctx;
  VirtualClock clock;

  void settle() {
    ctx.restart();
    ctx.poll();
  }
  void advance(Duration d) {
    clock.advance(d, [this] { settle(); });
  }
  template <class F>
  void spawn(F&& f) {
    asio::co_spawn(ctx, std::forward<F>(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
};

// One deadline at a time: a new one replaces the old, the same one keeps it,
// none or cancel stops it; the callback runs on the executor.
TEST(DeadlineTimer, ReplacesKeepsAndCancels) {
  Loop loop;
  std::vector<Duration> fired;
  Instant start = loop.clock.now();
  auto timer = DeadlineTimer::create(loop.clock, loop.ctx.get_executor(),
                                     [&] { fired.push_back(loop.clock.now() - start); });
  timer->set(start + 100ms);
  timer->set(start + 50ms);  // replaces
  timer->set(start + 50ms);  // the same: kept
  loop.advance(60ms);
  ASSERT_EQ(fired, std::vector<Duration>{50ms});
  EXPECT_FALSE(timer->deadline());
  timer->set(start + 200ms);
  timer->set(std::nullopt);
  loop.advance(200ms);
  timer->set(start + 300ms);
  timer->cancel();
  loop.advance(100ms);
  EXPECT_EQ(fired.size(), 1u);
  // A timer dropped before its deadline never calls back.
  timer->set(start + 400ms);
  timer.reset();
  loop.advance(100ms);
  EXPECT_EQ(fired.size(), 1u);
}

TEST(VirtualClock, TimersFireInOrderOnlyWhenAdvanced) {
  VirtualClock clock;
  std::vector<int> fired;
  Instant t0 = clock.now();
  clock.schedule(t0 + 3s, [&] { fired.push_back(3); });
  clock.schedule(t0 + 1s, [&] { fired.push_back(1); });
  auto cancelled = clock.schedule(t0 + 2s, [&] { fired.push_back(2); });
  clock.schedule(t0 + 1s, [&] { fired.push_back(11); });
  EXPECT_TRUE(clock.cancel(cancelled));
  EXPECT_FALSE(clock.cancel(cancelled));
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(clock.next_deadline(), t0 + 1s);

  Instant seen;
  clock.schedule(t0 + 2500ms, [&] { seen = clock.now(); });
  clock.advance(2500ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 11}));
  EXPECT_EQ(seen, t0 + 2500ms);
  EXPECT_EQ(clock.now(), t0 + 2500ms);
  clock.advance(10s);
  EXPECT_EQ(fired, (std::vector<int>{1, 11, 3}));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(VirtualClock, WallTimeFollowsAndCanJump) {
  VirtualClock clock(WallTime(std::chrono::seconds(1000)));
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_now(), WallTime(std::chrono::milliseconds(1001500)));
  clock.set_wall(WallTime(std::chrono::seconds(5)));
  clock.advance(1s);
  EXPECT_EQ(clock.wall_now(), WallTime(std::chrono::seconds(6)));
}

TEST(RealClock, ProcessStartIsReadOnce) {
  const Instant first = clock::process_start();
  EXPECT_LE(first, real_clock().now());
  EXPECT_EQ(clock::process_start(), first);
}

TEST(Async, SleepsWakeOnTheVirtualClock) {
  Loop loop;
  std::vector<Duration> woke;
  Instant t0 = loop.clock.now();
  loop.spawn([&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      co_await sleep_for(loop.clock, 2s);
      woke.push_back(loop.clock.now() - t0);
    }
  });
  loop.settle();
  EXPECT_TRUE(woke.empty());
  loop.advance(1999ms);
  EXPECT_TRUE(woke.empty());
  loop.advance(10s);  // each wake schedules the next sleep inside the same step
  EXPECT_EQ(woke, (std::vector<Duration>{2s, 4s, 6s}));
}

TEST(Async, IntervalSkipsMissedTicks) {
  VirtualClock clock;
  asio::io_context ctx;
  std::vector<Duration> ticks;
  Instant t0 = clock.now();
  Interval interval(clock, 2s);
  bool busy = false;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    for (int i = 0; i < 4; ++i) {
      co_await interval.tick();
      ticks.push_back(clock.now() - t0);
      if (i == 1) busy = true;  // the loop is held up here for 5 s
      while (busy) co_await sleep_for(clock, 5s), busy = false;
    }
  }, asio::detached);
  auto settle = [&] { ctx.restart(); ctx.poll(); };
  settle();
  clock.advance(20s, settle);
  // ticks at 0 and 2; held until 7; the 4 s and 6 s ticks are skipped.
  EXPECT_EQ(ticks, (std::vector<Duration>{0s, 2s, 7s, 9s}));
}

TEST(Async, CancellingASleepEndsItWithOperationAborted) {
  Loop loop;
  asio::cancellation_signal signal;
  std::string outcome;
  asio::co_spawn(loop.ctx, sleep_for(loop.clock, 1h),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   try {
                     if (e) std::rethrow_exception(e);
                     outcome = "elapsed";
                   } catch (const boost::system::system_error& se) {
                     outcome = se.code() == asio::error::operation_aborted ? "aborted" : "other";
                   }
                 }));
  loop.settle();
  EXPECT_EQ(loop.clock.pending_timers(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  loop.settle();
  EXPECT_EQ(outcome, "aborted");
  EXPECT_EQ(loop.clock.pending_timers(), 0u);
}

// A task awaiting work on another strand is aborted: the cancellation
// reaches the work there, and both end.
TEST(AwaitOn, CancellingTheAwaitingTaskReachesTheTaskOnItsStrand) {
  Runtime rt(2);
  auto inner_outcome = std::make_shared<std::atomic<int>>(0);  // 1 elapsed, 2 aborted
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto strand = asio::make_strand(rt.executor());
  auto inner = [](std::shared_ptr<std::atomic<int>> outcome, std::shared_ptr<std::atomic<bool>> started) -> Task<int> {
    try {
      started->store(true);
      co_await sleep_for(real_clock(), 1h);
      outcome->store(1);
    } catch (const boost::system::system_error&) {
      outcome->store(2);
      throw;
    }
    co_return 7;
  };
  auto handle = TaskHandle::spawn(rt.executor(), [](asio::any_io_executor strand, Task<int> work) -> Task<void> {
    co_await await_on(strand, std::move(work));
  }(strand, inner(inner_outcome, started)));
  ASSERT_TRUE(test::eventually([&] { return started->load(); }));
  handle.abort();
  ASSERT_TRUE(test::eventually([&] { return inner_outcome->load() != 0; }));
  EXPECT_EQ(inner_outcome->load(), 2);
}

// Aborts racing the completion of steps run elsewhere, many times over, on
// several threads: nothing is touched after it is freed (the sanitizer
// build checks), and every task ends.
TEST(AwaitOn, AbortsRacingCompletionsAreSafe) {
  Runtime rt(4);
  auto ended = std::make_shared<std::atomic<int>>(0);
  constexpr int kTasks = 2000;
  std::vector<TaskHandle> handles;
  for (int i = 0; i < kTasks; ++i) {
    auto strand = asio::make_strand(rt.executor());
    handles.push_back(TaskHandle::spawn(
        rt.executor(), [](asio::any_io_executor strand, std::shared_ptr<std::atomic<int>> ended, int i) -> Task<void> {
          struct Count {
            std::shared_ptr<std::atomic<int>> n;
            ~Count() { n->fetch_add(1); }
          } count{ended};
          if (i % 2) {
            co_await run_on(strand, [] { return 1; });
          } else {
            co_await await_on(strand, [](asio::any_io_executor s) -> Task<int> {
              co_await asio::post(s, asio::use_awaitable);
              co_return 1;
            }(strand));
          }
          co_await run_on(strand, [] { return 2; });
        }(strand, ended, i)));
  }
  for (auto& h : handles) h.abort();
  EXPECT_TRUE(test::eventually([&] { return ended->load() == kTasks; })) << ended->load();
}

TEST(Async, RuntimeRunsBlockingWorkOffTheWorkers) {
  Runtime rt(2);
  EXPECT_EQ(rt.worker_count(), 2u);
  auto result = rt.block_on([]() -> Task<std::string> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    co_await run_blocking([] {});
    std::string s = co_await run_blocking([] { return std::string("done"); });
    co_return s;
  }());
  EXPECT_EQ(result, "done");
  EXPECT_THROW(rt.block_on([]() -> Task<int> {
                 co_return co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

TEST(Async, BlockingJobsOwningMemoryRunOnceAndAreFreedOnce) {
  // Jobs that own heap memory, one of them move-only: a job destroyed twice
  // would free its string twice and drop its share of `calls` twice.
  Runtime rt(2);
  auto result = rt.block_on([]() -> Task<std::string> {
    auto make = [](const char* text) {
      return [owned = std::make_unique<std::string>(text), tail = std::string(64, 'x')] {  // move-only
        return *owned + tail.substr(0, 1);
      };
    };
    auto first = make("one");
    std::string a = co_await run_blocking(std::move(first));
    auto calls = std::make_shared<int>(0);
    auto counted = [calls, owned = std::string(100, 'y')] { ++*calls; };
    co_await run_blocking(std::move(counted));
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(calls.use_count(), 1);  // the job and its captures are gone
    co_return a;
  }());
  EXPECT_EQ(result, "onex");
}

TEST(BlockingPool, GrowsOnDemandUpToItsLimit) {
  BlockingPool pool(3, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i)
    pool.submit([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++done;
    });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 3; });
  }
  EXPECT_EQ(pool.thread_count(), 3u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  while (done.load() < 5) std::this_thread::yield();
}

TEST(Channel, BoundedSendWaitsWhileFull) {
  Loop loop;
  auto [tx, rx] = channel<int>(2);
  std::vector<std::string> log;
  loop.spawn([&, tx = tx]() mutable -> Task<void> {
    for (int i = 1; i <= 4; ++i) {
      bool ok = co_await tx.send(i);
      log.push_back("sent " + std::to_string(i) + (ok ? "" : " failed"));
    }
  });
  loop.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"sent 1", "sent 2"}));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv(), 1);
  loop.settle();
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  loop.settle();
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  int v = 9;
  EXPECT_EQ(tx.try_send(std::move(v)), SendResult::Sent);
  int w = 10, x = 11;
  EXPECT_EQ(tx.try_send(std::move(w)), SendResult::Sent);
  EXPECT_EQ(tx.try_send(std::move(x)), SendResult::Full);
}

TEST(Channel, SendFailsAtOnceWhenTheReceiverIsGone) {
  Loop loop;
  auto [tx, rx] = channel<std::string>(1);
  std::vector<std::string> log;
  loop.spawn([&, tx = tx]() mutable -> Task<void> {
    log.push_back((co_await tx.send("a")) ? "a ok" : "a failed");
    log.push_back((co_await tx.send("b")) ? "b ok" : "b failed");  // waits: full
    log.push_back((co_await tx.send("c")) ? "c ok" : "c failed");
  });
  loop.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"a ok"}));
  { auto gone = std::move(rx); }
  loop.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"a ok", "b failed", "c failed"}));
  std::string s = "d";
  EXPECT_EQ(tx.try_send(std::move(s)), SendResult::Closed);
  EXPECT_EQ(s, "d");  // not consumed
}

TEST(Channel, ReceiveDrainsEverythingBeforeReportingTheEnd) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  auto tx2 = tx;
  tx.reset();
  EXPECT_TRUE(tx2.send(5));
  tx2.reset();  // every sender gone, six values still queued
  std::vector<int> got;
  bool ended = false;
  loop.spawn([&, rx = std::move(rx)]() mutable -> Task<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    ended = true;
  });
  loop.settle();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(ended);
}

TEST(Channel, CloseKeepsQueuedValuesAndWakesAWaitingReceiver) {
  Loop loop;
  auto [tx, rx] = channel<int>(4);
  EXPECT_EQ(tx.try_send(1), SendResult::Sent);
  rx.close();
  EXPECT_EQ(tx.try_send(2), SendResult::Closed);
  EXPECT_EQ(rx.try_recv(), 1);

  auto [tx2, rx2] = unbounded_channel<int>();
  std::optional<std::optional<int>> got;
  loop.spawn([&, rx2 = std::move(rx2)]() mutable -> Task<void> { got = co_await rx2.recv(); });
  loop.settle();
  EXPECT_FALSE(got);
  tx2.reset();
  loop.settle();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Channel, CancelledReceiveLosesNoValue) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>();
  asio::cancellation_signal signal;
  std::string outcome;
  asio::co_spawn(loop.ctx, [&rx = rx]() -> Task<std::optional<int>> { co_return co_await rx.recv(); },
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int> v) {
                   outcome = e ? "aborted" : "got " + std::to_string(v.value_or(-1));
                 }));
  loop.settle();
  signal.emit(asio::cancellation_type::terminal);
  loop.settle();
  tx.send(7);  // arrives after the cancellation: must stay queued
  loop.settle();
  EXPECT_EQ(outcome, "aborted");
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST(Channel, CancelledSendQueuesNothingAndLeavesTheRoomToOthers) {
  Loop loop;
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(tx.try_send(1), SendResult::Sent);
  asio::cancellation_signal signal;
  std::string outcome;
  asio::co_spawn(loop.ctx, [](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(2); }(tx),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool sent) {
                   outcome = e ? "aborted" : (sent ? "sent" : "failed");
                 }));
  loop.settle();
  EXPECT_EQ(outcome, "");  // full: the send waits
  signal.emit(asio::cancellation_type::terminal);
  loop.settle();
  EXPECT_EQ(outcome, "aborted");
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // the cancelled value never arrives
  EXPECT_EQ(tx.try_send(3), SendResult::Sent);
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Channel, ManyProducersOnARealRuntimeLoseNothing) {
  Runtime rt(4);
  auto [tx, rx] = channel<int>(8);
  constexpr int kProducers = 8, kEach = 2000;
  for (int p = 0; p < kProducers; ++p)
    asio::co_spawn(rt.executor(), [](Sender<int> tx, int base) -> Task<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(base + i);
    }(tx, p * kEach), asio::detached);
  tx.reset();
  long long sum = rt.block_on([](Receiver<int> rx) -> Task<long long> {
    long long s = 0;
    while (auto v = co_await rx.recv()) s += *v;
    co_return s;
  }(std::move(rx)));
  constexpr long long n = kProducers * kEach;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

// A send from another thread wakes a receiver whose runtime ends as soon as
// the value has arrived: the sending thread must be done with that runtime
// by then. Each round gives the race one chance; under ASan a sender still
// touching the ended runtime is a use after free.
TEST(Channel, ASendFromAnotherThreadLeavesTheEndedRuntimeAlone) {
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = unbounded_channel<int>();
    auto rt = std::make_unique<Runtime>(1);
    std::thread sender([tx = std::move(tx), round]() mutable { EXPECT_TRUE(tx.send(round)); });
    auto got = rt->block_on([](Receiver<int> rx) -> Task<std::optional<int>> {
      co_return co_await rx.recv();
    }(std::move(rx)));
    rt.reset();
    sender.join();
    ASSERT_EQ(got, round);
  }
}

// Work that outlives its runtime: a sleep on the real clock, a blocking-pool
// job and a receive whose channel is kept elsewhere are still pending when the
// runtime ends. The sleep fires, the job finishes and the channel is sent to
// afterwards; none of them may reach the ended runtime (under ASan, a post
// into it is a use after free). The sleeping and receiving tasks' frames go
// with the runtime; the blocking task's frame stays, as its job still reads
// from it (here: the gate and flags it captured by reference).
TEST(Runtime, WorkPendingWhenItEndsIsDroppedWithoutReachingIt) {
  for (int round = 0; round < 20; ++round) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> job_started{false}, job_ended{false};
    auto frames = std::make_shared<int>(0);  // one share per live task frame
    auto [tx, rx] = unbounded_channel<int>();
    {
      Runtime rt(2);
      asio::co_spawn(rt.context(), [](std::shared_ptr<int>) -> Task<void> {
        co_await sleep_for(real_clock(), 2s);
        ADD_FAILURE() << "the sleep resumed after its runtime ended";
      }(frames), asio::detached);
      asio::co_spawn(rt.context(), [](std::shared_ptr<int>, std::shared_future<void> gate,
                                      std::atomic<bool>& started, std::atomic<bool>& ended) -> Task<void> {
        auto job = [&] {
          started = true;
          gate.wait();  // the frame's own copy
          ended = true;
        };
        co_await run_blocking(std::move(job));
        ADD_FAILURE() << "the blocking job resumed its task after the runtime ended";
      }(frames, gate, job_started, job_ended), asio::detached);
      asio::co_spawn(rt.context(), [](std::shared_ptr<int>, Receiver<int> rx) -> Task<void> {
        co_await rx.recv();
        ADD_FAILURE() << "the receive resumed after its runtime ended";
      }(frames, std::move(rx)), asio::detached);
      ASSERT_TRUE(test::eventually([&] { return job_started.load() && frames.use_count() == 4; }));
    }
    EXPECT_EQ(frames.use_count(), 2);  // the blocking task's frame is kept
    release.set_value();
    ASSERT_TRUE(test::eventually([&] { return job_ended.load(); }));
    EXPECT_EQ(frames.use_count(), 2);
    EXPECT_FALSE(tx.send(1));  // its receiver went with the task's frame
    if (round == 0) std::this_thread::sleep_for(2100ms);  // the sleep fires into nothing
  }
}

// The same on a bare io_context destroyed while a real-clock sleep waits.
TEST(Runtime, ABareContextEndingBeforeItsSleepIsLeftAlone) {
  for (int round = 0; round < 20; ++round) {
    {
      asio::io_context ctx;
      asio::co_spawn(ctx, []() -> Task<void> { co_await sleep_for(real_clock(), 5ms); }(), asio::detached);
      ctx.poll();
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Operations that complete at once (a receive with a value waiting, a send
// with room, a watch already past the version seen) post their task's
// resumption straight away. A context ending before it runs them drops those
// posts with the rest of its queue: the tasks' frames are freed and nothing
// resumes, while what the operations did stays done.
TEST(Runtime, OperationsDoneAtOnceGoWithAContextEndingBeforeTheyResume) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(tx.try_send(1), SendResult::Sent);
  Watch<int> watch;
  watch.publish(5);
  struct Case {
    const char* name;
    std::function<Task<void>()> op;
  };
  const std::vector<Case> cases = {
      {"receive with a value waiting", [&rx = rx]() -> Task<void> { (void)co_await rx.recv(); }},
      {"send with room", [&tx = tx]() -> Task<void> { (void)co_await tx.send(2); }},
      {"watch already changed", [&watch]() -> Task<void> { (void)co_await watch.changed(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = std::make_shared<int>(0);
    bool started = false;
    {
      asio::io_context ctx;
      asio::co_spawn(ctx, [](std::shared_ptr<int>, const Case& c, bool& started) -> Task<void> {
        started = true;
        co_await c.op();
        ADD_FAILURE() << "resumed after its context ended";
      }(frame, c, started), asio::detached);
      while (!started) ASSERT_EQ(ctx.run_one(), 1u);
      EXPECT_EQ(frame.use_count(), 2);  // waiting in the context's queue
    }
    EXPECT_EQ(frame.use_count(), 1);
  }
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(TaskSet, ReportsTheTaskThatFailed) {
  Loop loop;
  TaskSet tasks(loop.ctx.get_executor());
  // Coroutine lambdas take what they use as parameters: captures would
  // dangle once the temporary lambda is gone.
  tasks.spawn("heartbeat", [](Clock& clock) -> Task<Result<void>> {
    co_await sleep_for(clock, 1h);
    co_return Result<void>{};
  }(loop.clock));
  tasks.spawn("signalling", [](Clock& clock) -> Task<Result<void>> {
    co_await sleep_for(clock, 5s);
    co_return fail("the realtime service closed the connection");
  }(loop.clock));
  tasks.spawn("quick", []() -> Task<void> { co_return; }());
  std::optional<TaskEnd> failure;
  bool waited = false;
  loop.spawn([&]() -> Task<void> {
    failure = co_await tasks.first_failure();
    waited = true;
  });
  loop.settle();
  EXPECT_FALSE(waited);
  loop.advance(5s);
  ASSERT_TRUE(waited);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name, "signalling");
  EXPECT_EQ(failure->outcome.error().text(), "the realtime service closed the connection");
  EXPECT_EQ(tasks.running(), 1u);

  tasks.cancel_all();
  std::optional<TaskEnd> last;
  loop.spawn([&]() -> Task<void> { last = co_await tasks.next(); });
  loop.settle();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "heartbeat");
  EXPECT_EQ(last->outcome.error().text(), "cancelled");
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(TaskSet, AnExceptionIsAFailure) {
  Loop loop;
  TaskSet tasks(loop.ctx.get_executor());
  tasks.spawn("thrower", []() -> Task<void> {
    throw std::runtime_error("bad state");
    co_return;
  }());
  std::optional<TaskEnd> end;
  loop.spawn([&]() -> Task<void> { end = co_await tasks.first_failure(); });
  loop.settle();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->outcome.error().text(), "task ended by an exception: bad state");
}

// The one-queue pattern: a loop fed by a command queue, a data queue and a
// tick, through one queue of its own; closing a source loses none of its values.
TEST(OneQueue, LoopSeesEverySourceAndNothingIsLost) {
  Loop loop;
  struct Command { std::string text; };
  struct Data { int value; };
  struct Tick {};
  struct SourceEnded { std::string which; };
  using Event = std::variant<Command, Data, Tick, SourceEnded>;

  auto [events_tx, events_rx] = unbounded_channel<Event>();
  auto [cmd_tx, cmd_rx] = channel<std::string>(4);
  auto [data_tx, data_rx] = unbounded_channel<int>();

  loop.spawn(pump(std::move(cmd_rx), events_tx, [](std::string s) { return Event(Command{s}); },
                  [] { return Event(SourceEnded{"commands"}); }));
  loop.spawn(pump(std::move(data_rx), events_tx, [](int v) { return Event(Data{v}); }));
  loop.spawn([&clock = loop.clock, tx = events_tx]() mutable -> Task<void> {
    Interval interval(clock, 2s);
    co_await interval.tick();
    for (;;) {
      co_await interval.tick();
      if (!tx.send(Tick{})) co_return;
    }
  });
  events_tx.reset();

  std::vector<std::string> seen;
  loop.spawn([&, rx = std::move(events_rx)]() mutable -> Task<void> {
    while (auto ev = co_await rx.recv()) {
      std::visit([&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Command>) seen.push_back("cmd " + e.text);
        if constexpr (std::is_same_v<E, Data>) seen.push_back("data " + std::to_string(e.value));
        if constexpr (std::is_same_v<E, Tick>) seen.push_back("tick");
        if constexpr (std::is_same_v<E, SourceEnded>) seen.push_back("end " + e.which);
      }, *ev);
      if (seen.size() == 7) co_return;
    }
  });
  loop.settle();
  EXPECT_EQ(cmd_tx.try_send("a"), SendResult::Sent);
  EXPECT_EQ(cmd_tx.try_send("b"), SendResult::Sent);
  EXPECT_EQ(cmd_tx.try_send("c"), SendResult::Sent);
  cmd_tx.reset();  // closed with three commands still queued
  loop.settle();
  data_tx.send(1);
  loop.settle();
  loop.advance(2s);
  data_tx.send(2);
  loop.settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"cmd a", "cmd b", "cmd c", "end commands", "data 1", "tick",
                                            "data 2"}));
}

}  // namespace
}  // namespace qs
