#include "platform/timer_display_link.h"

namespace qs::platform {

TimerDisplayLink::TimerDisplayLink(Clock& clock, Duration period) : clock_(clock), period_(period) {}

TimerDisplayLink::~TimerDisplayLink() { stop(); }

bool TimerDisplayLink::start(std::function<void()> tick) {
  std::lock_guard lock(mutex_);
  if (running_) return true;
  running_ = true;
  tick_ = std::move(tick);
  ++generation_;
  arm(clock_.now() + period_);
  return true;
}

void TimerDisplayLink::stop() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  ++generation_;
  clock_.cancel(timer_);
}

void TimerDisplayLink::arm(Instant deadline) {
  const std::uint64_t generation = generation_;
  timer_ = clock_.schedule(deadline, [this, generation, deadline] { fire(generation, deadline); });
}

void TimerDisplayLink::fire(std::uint64_t generation, Instant deadline) {
  std::function<void()> tick;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || generation != generation_) return;
    tick = tick_;
    // The next refresh keeps the cadence, skipping those already missed.
    Instant next = deadline + period_;
    const Instant now = clock_.now();
    while (next <= now) next += period_;
    arm(next);
  }
  if (tick) tick();
}

}  // namespace qs::platform
