// How long the platform decoder takes per frame: the instant each sample is
// handed to the decoder (`begin`, on the video task) against the instant its
// picture comes back (`complete`, on the decoder's thread), summed until the
// statistics read the average. One process-wide record behind one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace qs::viewer::decode_output {

class DecodeTiming {
 public:
  // At most this many submissions wait for their picture; the next `begin`
  // forgets them all (pictures that never came back).
  static constexpr std::size_t kMaxPending = 64;

  // The clock is read at every operation; none = the real clock.
  explicit DecodeTiming(const Clock* clock = nullptr) : clock_(clock) {}

  // Records now as the submit instant of `frame_id` (replacing an earlier one).
  void begin(std::uint32_t frame_id);
  // Ends the measurement of `frame_id` when it is pending; else nothing.
  void complete(std::uint32_t frame_id);
  // Forgets the pending submissions and the sum and count.
  void reset_timing();
  // The statistics reader: takes the sum and count (leaving both 0) and
  // gives their average in milliseconds rounded to one decimal (half away
  // from zero), or none when nothing was measured. Pending entries stay.
  std::optional<double> take_average_ms();

  // Debug view for tests.
  struct Stats {
    std::size_t pending = 0;
    double total_ms = 0;
    std::uint64_t count = 0;
  };
  Stats stats() const;
  // Switches the clock (tests put a virtual one in); none = the real clock.
  void use_clock(const Clock* clock);

 private:
  Instant now() const;

  mutable std::mutex mutex_;
  const Clock* clock_;
  std::map<std::uint32_t, Instant> pending_;
  double total_ms_ = 0;
  std::uint64_t count_ = 0;
};

// The process-wide record.
extern DecodeTiming DECODE_TIMING;

// The operations on the process-wide record.
void begin(std::uint32_t frame_id);
void complete(std::uint32_t frame_id);
void reset_timing();
std::optional<double> take_average_ms();

}  // namespace qs::viewer::decode_output
