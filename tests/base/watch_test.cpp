#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "base/watch.h"

namespace qs {
namespace {

struct Loop {
  boost::asio::io_context ctx;
  void settle() {
    ctx.restart();
    ctx.poll();
  }
};

// Notifications before anyone waits collapse into one stored wake-up.
TEST(Wakeup, StoresOneWakeUpForTheNextWait) {
  Loop loop;
  Wakeup w;
  w.notify();
  w.notify();
  int woken = 0;
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    co_await w.wait();
    ++woken;
    co_await w.wait();
    ++woken;
  };
  boost::asio::co_spawn(loop.ctx, waiter(), [](std::exception_ptr) {});
  loop.settle();
  EXPECT_EQ(woken, 1);  // the second wait finds nothing stored
  w.notify();
  loop.settle();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(w.take());
  w.notify();
  EXPECT_TRUE(w.take());
  EXPECT_FALSE(w.take());
}

// Every waiting reader wakes on a publish and sees the new version; a reader
// that is behind completes at once.
TEST(Watch, PublishWakesEveryReader) {
  Loop loop;
  Watch<std::string> cell;
  EXPECT_EQ(cell.get(), std::make_pair(std::string(), std::uint64_t{0}));
  std::vector<std::string> seen;
  auto reader = [&]() -> boost::asio::awaitable<void> {
    const std::uint64_t v = co_await cell.changed(0);
    seen.push_back(cell.value() + "@" + std::to_string(v));
  };
  boost::asio::co_spawn(loop.ctx, reader(), [](std::exception_ptr) {});
  boost::asio::co_spawn(loop.ctx, reader(), [](std::exception_ptr) {});
  loop.settle();
  EXPECT_TRUE(seen.empty());
  cell.publish("control");
  loop.settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"control@1", "control@1"}));
  boost::asio::co_spawn(loop.ctx, reader(), [](std::exception_ptr) {});
  loop.settle();
  EXPECT_EQ(seen.size(), 3u);
}

// A cancelled reader stops with operation_aborted and is forgotten.
TEST(Watch, CancelledReaderStops) {
  Loop loop;
  Watch<int> cell;
  boost::asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool done = false;
  auto reader = [&]() -> boost::asio::awaitable<void> { (void)co_await cell.changed(0); };
  boost::asio::co_spawn(loop.ctx, reader(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                          ended = e;
                          done = true;
                        }));
  loop.settle();
  cancel.emit(boost::asio::cancellation_type::terminal);
  loop.settle();
  ASSERT_TRUE(done);
  EXPECT_TRUE(ended);
  cell.publish(3);  // nobody left to wake
  loop.settle();
  EXPECT_EQ(cell.get(), std::make_pair(3, std::uint64_t{1}));
}

}  // namespace
}  // namespace qs
