/*
 * Queues work from any thread and runs it on whichever thread calls run_pending(), advance() or
 * run_until().
 */
#include "platform/fake/main_strand.h"

namespace qs::platform::fake {

void FakeMainStrand::post(std::function<void()> work) {
  {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(work));
  }
  arrived_.notify_all();
}

MainStrand::TimerId FakeMainStrand::post_after(Duration delay, std::function<void()> work) {
  std::lock_guard l(mu_);
  // The clock's timer only posts; a step cancelled between falling due and
  // running is dropped by its id.
  auto id = std::make_shared<TimerId>(0);
  *id = clock_.schedule(clock_.now() + delay, [this, id, work = std::move(work)]() mutable {
    post([this, id, work = std::move(work)] {
      {
        std::lock_guard l(mu_);
        // Erasing claims the step: cancel() may have removed the id while this work sat in the
        // queue.
        if (live_.erase(*id) == 0) return;
      }
      work();
    });
  });
  live_.insert(*id);
  return *id;
}

void FakeMainStrand::cancel(TimerId id) {
  std::lock_guard l(mu_);
  if (live_.erase(id) > 0) clock_.cancel(id);
}

std::size_t FakeMainStrand::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) return ran;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so the work can itself post, delay or cancel.
    next();
    ++ran;
  }
}

void FakeMainStrand::advance(Duration d) {
  // Work already posted runs at the old time, so a 10 ms delay it requests falls due within
  // advance(20 ms).
  run_pending();
  clock_.advance(d, [this] { run_pending(); });
  run_pending();
}

bool FakeMainStrand::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    run_pending();
    if (done()) return true;
    std::unique_lock l(mu_);
    // On timeout the condition gets one last check, as it may have come true without any posted
    // work.
    if (!arrived_.wait_until(l, until, [this] { return !queue_.empty(); })) return done();
  }
}

std::size_t FakeMainStrand::pending_delays() const {
  std::lock_guard l(mu_);
  return live_.size();
}

}  // namespace qs::platform::fake
