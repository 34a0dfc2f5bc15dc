// A display link without a display: ticks on a clock's timers every
// `period` (a 60 Hz refresh by default), from the first tick one period
// after the start. On a VirtualClock it ticks as the test advances time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "platform/display_link.h"

namespace qs::platform {

class TimerDisplayLink final : public DisplayLink {
 public:
  explicit TimerDisplayLink(Clock& clock, Duration period = std::chrono::microseconds(16'667));
  ~TimerDisplayLink() override;

  bool start(std::function<void()> tick) override;
  // Once it returns, no tick runs any more (unless it is called from a
  // tick, which then finishes on its own).
  void stop() override;

 private:
  // Shared with the scheduled timers, which may fire while the link goes.
  struct State {
    State(Clock& c, Duration p) : clock(c), period(p) {}
    Clock& clock;
    const Duration period;
    std::mutex mutex;
    std::condition_variable idle;
    std::function<void()> tick;
    std::uint64_t generation = 0;  // a timer of an older start does nothing
    bool running = false;
    Clock::TimerId timer = 0;
    int in_flight = 0;                // ticks being run
    std::thread::id ticking_thread;   // the thread of the tick being run
  };
  static void arm(const std::shared_ptr<State>& state, Instant deadline);  // under state's mutex
  static void fire(const std::shared_ptr<State>& state, std::uint64_t generation, Instant deadline);

  std::shared_ptr<State> state_;
};

}  // namespace qs::platform
