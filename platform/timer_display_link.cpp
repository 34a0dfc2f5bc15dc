/*
 * Produces a steady tick by chaining one-shot timers: start arms the first, and each firing arms
 * its successor before it runs the callback. Every timer captures the shared state, so a late
 * firing still finds a valid mutex and flags. The mutex guards that state, but is released while
 * the callback runs.
 */
#include "platform/timer_display_link.h"

namespace qs::platform {

TimerDisplayLink::TimerDisplayLink(Clock& clock, Duration period)
    : state_(std::make_shared<State>(clock, period)) {}

TimerDisplayLink::~TimerDisplayLink() { stop(); }

bool TimerDisplayLink::start(std::function<void()> tick) {
  std::lock_guard lock(state_->mutex);
  if (state_->running) return true;
  state_->running = true;
  state_->tick = std::move(tick);
  ++state_->generation;
  arm(state_, state_->clock.now() + state_->period);
  return true;
}

void TimerDisplayLink::stop() {
  std::unique_lock lock(state_->mutex);
  if (state_->running) {
    state_->running = false;
    ++state_->generation;
    state_->clock.cancel(state_->timer);
  }
  // A tick already under way finishes before the link's owner may go;
  // a stop from inside a tick cannot wait for itself.
  if (state_->in_flight > 0 && state_->ticking_thread == std::this_thread::get_id()) return;
  state_->idle.wait(lock, [&] { return state_->in_flight == 0; });
}

void TimerDisplayLink::arm(const std::shared_ptr<State>& state, Instant deadline) {
  const std::uint64_t generation = state->generation;
  state->timer = state->clock.schedule(deadline, [state, generation, deadline] { fire(state, generation, deadline); });
}

void TimerDisplayLink::fire(const std::shared_ptr<State>& state, std::uint64_t generation, Instant deadline) {
  std::function<void()> tick;
  {
    std::lock_guard lock(state->mutex);
    // A cancelled timer may already be waiting for the mutex; the generation turns it away even if
    // a restart has set running again.
    if (!state->running || generation != state->generation) return;
    tick = state->tick;
    // The next refresh keeps the cadence, skipping those already missed.
    Instant next = deadline + state->period;
    // With a period of 10, a timer due at 100 that runs at 125 passes over 110 and 120 and arms
    // 130.
    const Instant now = state->clock.now();
    while (next <= now) next += state->period;
    arm(state, next);
    // Counted under the same lock as the check above, so a stop either prevents this tick or sees
    // it in flight.
    ++state->in_flight;
    state->ticking_thread = std::this_thread::get_id();
  }
  // Called unlocked, since a tick may call stop, which takes this non-recursive mutex.
  if (tick) tick();
  std::lock_guard lock(state->mutex);
  if (--state->in_flight == 0) state->ticking_thread = {};
  state->idle.notify_all();
}

}  // namespace qs::platform
