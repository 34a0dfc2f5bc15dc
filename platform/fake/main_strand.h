// A main strand for tests: posted work runs when the test runs it, delayed
// steps fall due on a virtual clock. Work that real threads post (a child
// process's completion) is awaited with `run_until`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "platform/main_strand.h"

namespace qs::platform::fake {

class FakeMainStrand final : public MainStrand {
 public:
  explicit FakeMainStrand(VirtualClock& clock) : clock_(clock) {}

  Clock& clock() override { return clock_; }
  void post(std::function<void()> work) override;
  TimerId post_after(Duration delay, std::function<void()> work) override;
  void cancel(TimerId id) override;

  // Runs posted work, in order, until none is left; the count that ran.
  std::size_t run_pending();
  // Moves the virtual clock forward, running the work of each delayed step
  // as it falls due (and whatever that work posts).
  void advance(Duration d);
  // Runs posted work as it arrives until `done` holds, waiting in real time
  // at most `limit` for work from other threads; whether `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Delayed steps not yet run.
  std::size_t pending_delays() const;

 private:
  VirtualClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> queue_;
  std::set<TimerId> live_;
};

}  // namespace qs::platform::fake
