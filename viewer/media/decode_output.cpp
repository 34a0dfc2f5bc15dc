/*
 * Pairs two calls that carry the same frame id: the first stores an instant in a map, the second
 * removes it and adds the difference to a running sum, which the statistics reader drains. The
 * free functions at the end forward to one shared record.
 */
#include "viewer/media/decode_output.h"

#include <chrono>
#include <cmath>

namespace qs::viewer::decode_output {

DecodeTiming DECODE_TIMING;

Instant DecodeTiming::now() const { return clock_ ? clock_->now() : real_clock().now(); }

void DecodeTiming::begin(std::uint32_t frame_id) {
  std::lock_guard lock(mutex_);
  const Instant t = now();
  // The test runs before the insert, so with 64 entries waiting the next begin drops them all and
  // leaves only its own.
  if (pending_.size() >= kMaxPending) pending_.clear();
  pending_.insert_or_assign(frame_id, t);
}

void DecodeTiming::complete(std::uint32_t frame_id) {
  std::lock_guard lock(mutex_);
  const Instant t = now();
  const auto it = pending_.find(frame_id);
  if (it == pending_.end()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - it->second).count();
  pending_.erase(it);
  total_ms_ += static_cast<double>(ns) / 1e6;
  ++count_;
}

void DecodeTiming::reset_timing() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  total_ms_ = 0;
  count_ = 0;
}

std::optional<double> DecodeTiming::take_average_ms() {
  double total = 0;
  std::uint64_t count = 0;
  {
    // Sum and count leave together under one lock, so a concurrent completion falls wholly into
    // this average or the next.
    std::lock_guard lock(mutex_);
    total = total_ms_;
    count = count_;
    total_ms_ = 0;
    count_ = 0;
  }
  if (count == 0) return std::nullopt;
  // With 10 ms over 3 frames, 3.333 becomes 33.33, rounds to 33 and reads 3.3.
  return std::round(total / static_cast<double>(count) * 10.0) / 10.0;
}

DecodeTiming::Stats DecodeTiming::stats() const {
  std::lock_guard lock(mutex_);
  return {pending_.size(), total_ms_, count_};
}

void DecodeTiming::use_clock(const Clock* clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock;
}

void begin(std::uint32_t frame_id) { DECODE_TIMING.begin(frame_id); }
void complete(std::uint32_t frame_id) { DECODE_TIMING.complete(frame_id); }
void reset_timing() { DECODE_TIMING.reset_timing(); }
std::optional<double> take_average_ms() { return DECODE_TIMING.take_average_ms(); }

}  // namespace qs::viewer::decode_output
