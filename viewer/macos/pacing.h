// Presentation pacing: the pacer estimates how long after its arrival a
// picture should be shown so that pictures keep the spacing of their media
// timestamps despite arrival jitter. The delay (on the scale of a
// picture's lateness, its arrival minus its media time) rises at once to
// cover the jitter seen in the last 2 s plus 2 ms, at most 33 ms above the
// earliest arrival; it falls only after staying more than 4 ms too high for
// 4 s, by a quarter of each arrival interval. A media timestamp jump of
// more than 5 s, or backwards, starts the estimate afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace qs::viewer::pacing {

// Even motion is on (the setting `motion` is not "instant").
extern std::atomic<bool> EVEN;
// The current extra delay in microseconds; the maximum means pictures are
// not paced.
extern std::atomic<std::uint64_t> EXTRA_US;

// Turns even motion on or off; off also marks pictures as not paced.
void set_even(bool on);

class Pacer {
 public:
  explicit Pacer(Instant origin) : origin_(origin) {}

  // The instant a picture of `frame_id` arriving at `now` is due.
  Instant due(std::uint32_t frame_id, Instant now);
  void reset();

  std::optional<double> delay() const { return delay_; }
  double extra() const { return extra_; }
  std::uint64_t late() const { return late_; }

 private:
  Instant origin_;
  std::optional<std::uint32_t> last_ts_;
  std::int64_t total_ = 0;
  std::deque<std::pair<double, double>> samples_;  // (arrival, lateness)
  std::optional<double> delay_;
  std::optional<double> since_;
  bool reduced_ = false;
  double last_arrival_ = 0;
  double extra_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t late_at_log_ = 0;
  double last_log_ = 0;
  double max_late_ = 0;
};

}  // namespace qs::viewer::pacing
