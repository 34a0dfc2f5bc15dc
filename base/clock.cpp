/*
 * Keeps one-shot timers sorted by deadline and fires them, either from a background thread that
 * sleeps until the earliest or from the caller that advances a virtual clock. Each clock guards
 * its own table with a mutex. A callback is removed from the table first and then called unlocked,
 * so it may schedule or cancel timers itself, and from that removal on cancel returns false.
 */
#include "base/clock.h"

#include <condition_variable>
#include <thread>

namespace qs {
namespace {

// The real clock keeps its timers on one background thread.
class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  TimerId schedule(Instant deadline, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    // The thread starts with the first timer, and its loop blocks on mu_ until that timer is in
    // the table.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    TimerId id = timers_.add(deadline, std::move(fire));
    cv_.notify_one();
    return id;
  }

  bool cancel(TimerId id) override {
    std::lock_guard lock(mu_);
    return timers_.remove(id);
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Instant due = timers_.first_deadline();
      if (due > now()) {
        // The new timer may be earlier or this one cancelled meanwhile, so every wake-up reads the
        // first deadline again.
        cv_.wait_until(lock, due);
        continue;
      }
      auto fire = timers_.take_first();
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  detail::TimerTable timers_;
};

}  // namespace

namespace detail {

Clock::TimerId TimerTable::add(Instant deadline, std::function<void()> fire) {
  Clock::TimerId id = next_id_++;
  timers_.emplace(std::pair{deadline, id}, std::move(fire));
  by_id_.emplace(id, deadline);
  return id;
}

bool TimerTable::remove(Clock::TimerId id) {
  // The id alone cannot find an entry in timers_; by_id_ supplies the deadline that completes its
  // key. Ids already fired or removed are absent.
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  timers_.erase({it->second, id});
  by_id_.erase(it);
  return true;
}

// The table must not be empty. by_id_ is erased first because the id is read from the entry that
// goes next.
std::function<void()> TimerTable::take_first() {
  auto first = timers_.begin();
  auto fire = std::move(first->second);
  by_id_.erase(first->first.second);
  timers_.erase(first);
  return fire;
}

}  // namespace detail

Clock& real_clock() {
  // Never destroyed: its thread may still be waiting at process exit.
  static auto* clock = new RealClock();
  return *clock;
}

VirtualClock::VirtualClock(WallTime wall_start)
    : now_(Instant(std::chrono::hours(1000))), wall_start_(wall_start), wall_anchor_(now_) {}

Instant VirtualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime VirtualClock::wall_now() const {
  std::lock_guard lock(mu_);
  // Calendar time is the set start plus the monotonic time since the anchor: five seconds after
  // set_wall(t) it reads t plus five seconds.
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - wall_anchor_);
}

Clock::TimerId VirtualClock::schedule(Instant deadline, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  return timers_.add(deadline, std::move(fire));
}

bool VirtualClock::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  return timers_.remove(id);
}

// Advancing by 10 from 0 with a timer at 3 whose callback adds one at 8 fires both, at 3 and 8,
// and ends at 10. A timer at exactly 10 fires too; one at 12 stays.
void VirtualClock::advance(Duration d, const std::function<void()>& settle) {
  Instant target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  if (settle) settle();
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      if (timers_.empty() || timers_.first_deadline() > target) {
        now_ = target;
        break;
      }
      // An overdue timer fires at the current time, as the clock never steps back to its deadline.
      if (timers_.first_deadline() > now_) now_ = timers_.first_deadline();
      fire = timers_.take_first();
    }
    fire();
    if (settle) settle();
  }
  if (settle) settle();
}

void VirtualClock::set_wall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_start_ = t;
  wall_anchor_ = now_;
}

std::size_t VirtualClock::pending_timers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

Instant VirtualClock::next_deadline() const {
  std::lock_guard lock(mu_);
  return timers_.empty() ? Instant::max() : timers_.first_deadline();
}

}  // namespace qs

namespace qs::clock {

Instant process_start() {
  // Initialised once, even with concurrent first calls; later calls return the same instant.
  static const Instant start = real_clock().now();
  return start;
}

}  // namespace qs::clock
