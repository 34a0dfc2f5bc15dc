// A display link without a display: ticks on a clock's timers every
// `period` (a 60 Hz refresh by default), from the first tick one period
// after the start. On a VirtualClock it ticks as the test advances time.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "platform/display_link.h"

namespace qs::platform {

class TimerDisplayLink final : public DisplayLink {
 public:
  explicit TimerDisplayLink(Clock& clock, Duration period = std::chrono::microseconds(16'667));
  ~TimerDisplayLink() override;

  bool start(std::function<void()> tick) override;
  void stop() override;

 private:
  void arm(Instant deadline);  // under mutex_
  void fire(std::uint64_t generation, Instant deadline);

  Clock& clock_;
  const Duration period_;
  std::mutex mutex_;
  std::function<void()> tick_;
  std::uint64_t generation_ = 0;  // a timer of an older start does nothing
  bool running_ = false;
  Clock::TimerId timer_ = 0;
};

}  // namespace qs::platform
