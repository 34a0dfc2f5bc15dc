// Injectable clocks. Code that reads time or waits takes a Clock&: the real
// one in the programs, a VirtualClock in tests, whose timers fire only when
// the test advances it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qs {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  using TimerId = std::uint64_t;
  virtual ~Clock() = default;

  // Monotonic time.
  virtual Instant now() const = 0;
  // Calendar time.
  virtual WallTime wall_now() const = 0;

  // Calls `fire` once, after `deadline` has passed on this clock. It runs on a
  // thread of the clock's own (the real clock's timer thread; for a virtual
  // clock, the thread that advances it) and must not block.
  virtual TimerId schedule(Instant deadline, std::function<void()> fire) = 0;
  // True when the timer had not fired yet and now never will.
  virtual bool cancel(TimerId id) = 0;
};

// The process-wide real clock.
Clock& real_clock();

namespace detail {
// Pending timers ordered by (deadline, id), so equal deadlines fire in
// creation order. Not locked: its owner locks.
class TimerTable {
 public:
  Clock::TimerId add(Instant deadline, std::function<void()> fire);
  bool remove(Clock::TimerId id);
  bool empty() const { return timers_.empty(); }
  std::size_t size() const { return timers_.size(); }
  Instant first_deadline() const { return timers_.begin()->first.first; }
  // Removes the first timer and returns its callback.
  std::function<void()> take_first();

 private:
  Clock::TimerId next_id_ = 1;
  std::map<std::pair<Instant, Clock::TimerId>, std::function<void()>> timers_;
  std::map<Clock::TimerId, Instant> by_id_;
};
}  // namespace detail

class VirtualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant and at `wall_start`.
  explicit VirtualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));

  Instant now() const override;
  WallTime wall_now() const override;
  TimerId schedule(Instant deadline, std::function<void()> fire) override;
  bool cancel(TimerId id) override;

  // Moves time forward by `d`, firing every timer that falls due, in deadline
  // order, with now() set to each timer's deadline while it fires. After each
  // firing `settle` runs (for example: poll an io_context so that woken tasks
  // schedule their next timers); timers created then that fall inside the
  // step fire too.
  void advance(Duration d, const std::function<void()>& settle = {});
  // Moves the calendar time without moving monotonic time (a clock change).
  void set_wall(WallTime t);

  std::size_t pending_timers() const;
  // The earliest pending deadline, or Instant::max() when none.
  Instant next_deadline() const;

 private:
  mutable std::mutex mu_;
  Instant now_;
  WallTime wall_start_;
  Instant wall_anchor_;
  detail::TimerTable timers_;
};

}  // namespace qs

namespace qs::clock {
// The monotonic clock's reading at first use: the process's start instant.
Instant process_start();
}  // namespace qs::clock
