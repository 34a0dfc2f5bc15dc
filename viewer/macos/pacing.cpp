/*
 * Turns a picture's media timestamp and arrival into an instant on the origin's clock: media time
 * plus an adaptive delay. Each call builds on the state the previous one left, so pictures must be
 * passed in arrival order, one call at a time. The delay is also published through EXTRA_US, which
 * set_even marks as unpaced when even motion is turned off.
 */
#include "viewer/macos/pacing.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/log.h"
#include "viewer/macos/log_target.h"

namespace qs::viewer::pacing {

// EVEN and EXTRA_US are defined with the shell (viewer/shell/shell.cpp),
// which the settings change and the statistics read.

namespace {

constexpr std::uint32_t kJumpTicks = 450'000;  // 5 s at 90 kHz
constexpr double kWindowMs = 2000;
constexpr double kJitterCapMs = 33;
constexpr double kMarginMs = 2;
constexpr double kTooHighMs = 4;
constexpr double kFallAfterMs = 4000;

std::uint64_t saturating_us(double ms) {
  const double us = std::max(ms, 0.0) * 1000;
  // The maximum converts to 2^64 as a double, so this test stops values the cast could not hold.
  if (us >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(us);
}

}  // namespace

void set_even(bool on) {
  EVEN = on;
  if (!on) EXTRA_US = std::numeric_limits<std::uint64_t>::max();
}

void Pacer::reset() {
  last_ts_.reset();
  total_ = 0;
  samples_.clear();
  delay_.reset();
  extra_ = 0;
  since_.reset();
  reduced_ = false;
}

Instant Pacer::due(std::uint32_t frame_id, Instant now) {
  if (last_ts_) {
    // Unsigned subtraction survives the 32-bit wrap: 4294967000 to 1204 gives 1500. A step
    // backwards becomes a huge difference and so counts as a jump.
    const std::uint32_t d = frame_id - *last_ts_;
    if (d > kJumpTicks) {
      reset();
    } else {
      total_ += d;
    }
  }
  last_ts_ = frame_id;
  const double arrival = std::chrono::duration<double, std::milli>(now - origin_).count();
  const double media = static_cast<double>(total_) / 90;
  const double lateness = arrival - media;
  if (delay_ && lateness > *delay_ + 0.5) {
    ++late_;
    max_late_ = std::max(max_late_, lateness - *delay_);
  }
  samples_.emplace_back(arrival, lateness);
  while (samples_.size() > 1 && arrival - samples_.front().first > kWindowMs) samples_.pop_front();
  double lo = samples_.front().second, hi = lo;
  for (const auto& [a, l] : samples_) {
    lo = std::min(lo, l);
    hi = std::max(hi, l);
  }
  const double target = lo + std::min(hi - lo, kJitterCapMs);
  double next = 0;
  if (delay_ && target <= *delay_ + 0.5) {
    // Once falling has begun the 4 ms tolerance is dropped, so the delay keeps falling to the
    // target plus 2 ms instead of stopping at plus 6.
    const double threshold = target + kMarginMs + (reduced_ ? 0 : kTooHighMs);
    if (*delay_ > threshold) {
      if (!since_) since_ = arrival;
      if (arrival - *since_ >= kFallAfterMs) {
        reduced_ = true;
        next = std::max(*delay_ - 0.25 * std::max(arrival - last_arrival_, 0.0), target + kMarginMs);
      } else {
        next = *delay_;
      }
    } else {
      since_.reset();
      reduced_ = false;
      next = *delay_;
    }
  } else {
    since_.reset();
    reduced_ = false;
    // With latenesses from 10 to 20 ms the target is 20 and the delay 22; from 10 to 60 both are
    // 43, held by the 33 ms cap.
    next = std::min(target + kMarginMs, lo + kJitterCapMs);
  }
  delay_ = next;
  last_arrival_ = arrival;
  extra_ = next - lo;
  EXTRA_US = saturating_us(extra_);
  if (arrival - last_log_ >= 60000) {
    if (late_ > late_at_log_) {
      QS_INFO(macos::kWindowLog, "even motion: +{:.0f} ms, {} pictures late in the last minute (up to {:.0f} ms)",
              extra_, late_ - late_at_log_, max_late_);
    }
    last_log_ = arrival;
    late_at_log_ = late_;
    max_late_ = 0;
  }
  const double due_ms = std::max(media + next, 0.0);
  return origin_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(due_ms));
}

}  // namespace qs::viewer::pacing
