// How evenly pictures arrive and reach the screen, judged against the
// pictures' RTP timestamps (90 kHz) as the reference for how evenly they
// should. One process-wide record, the minute (`smoothness::minute()`), is
// fed by the window layer: `received` for every access unit handed to the
// decoder, `shown` for every picture on screen, and its count of pictures
// dropped before presentation. Once a minute the shell takes the minute's
// figures out (`MinuteReader`), and it starts a fresh record whenever a
// session starts connecting (`reset`).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace qs::viewer::smoothness {

// The queues keep at most this many of the latest intervals.
inline constexpr std::size_t kQueueLength = 30;

// The record's figures, in milliseconds where they are times.
struct Smoothness {
  // The latest intervals between shown pictures.
  std::deque<double> shown_intervals;
  // The latest media-time intervals between shown pictures.
  std::deque<double> media_intervals;
  // RTP timestamp of the last shown picture that had one.
  std::optional<std::uint32_t> last_shown_timestamp;
  // The latest media-time intervals between received access units.
  std::deque<double> received_intervals;
  // RTP timestamp of the last received access unit.
  std::optional<std::uint32_t> last_received_timestamp;
  // Shown intervals of this minute (only while the reference is under 40 ms).
  std::vector<double> samples;
  // When the last picture was shown, and its timestamp.
  std::optional<std::pair<Instant, std::optional<std::uint32_t>>> last_shown;
  double freeze_ms = 0;
  std::uint32_t freezes = 0;
  std::uint32_t stutters = 0;
  // Pictures the window dropped before presentation this minute.
  std::uint32_t dropped = 0;
  // Late arrivals on the receive side this minute.
  std::uint32_t receive_stutters = 0;

  // One access unit handed to the decoder, by its RTP timestamp.
  void received(std::uint32_t timestamp);
  // One picture on screen at `at`, with its RTP timestamp when known.
  void shown(Instant at, std::optional<std::uint32_t> timestamp);
};

// The value at index n / 2 of the sorted values (the upper middle one for an
// even count); none for no values.
std::optional<double> median(const std::deque<double>& values);

// What a minute amounts to.
struct MinuteFigures {
  // The 50th, 95th and 99th percentile shown intervals (sorted samples at
  // index round(p × (n − 1))); none without samples.
  std::optional<double> p50;
  std::optional<double> p95;
  std::optional<double> p99;
  std::uint64_t freeze_ms = 0;  // rounded
  std::uint32_t freezes = 0;
  std::uint32_t stutters = 0;
  std::uint32_t dropped = 0;
  std::uint32_t receive_stutters = 0;
  friend bool operator==(const MinuteFigures&, const MinuteFigures&) = default;
};

// The process-wide record behind its one mutex. Every call holds the mutex
// only for a few arithmetic steps; a caller that fails while holding it
// leaves the record usable.
class Minute {
 public:
  void received(std::uint32_t timestamp);
  void shown(Instant at, std::optional<std::uint32_t> timestamp);
  // Adds pictures dropped before presentation.
  void add_dropped(std::uint32_t pictures);
  // Moves the minute's samples and counters out, zeroing them; the queues,
  // timestamps and the last shown picture stay.
  MinuteFigures take();
  // Replaces the record with a fresh one.
  void reset();
  // Runs `f` on the record under the mutex.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(record_);
  }

 private:
  std::mutex mu_;
  Smoothness record_;
};

// The process-wide minute record, created at first use.
Minute& minute();

// The window layer's calls on the process-wide record.
void received(std::uint32_t timestamp);
void shown(Instant at, std::optional<std::uint32_t> timestamp);

// The shell's reader: once at least 60 s have passed since its minute
// began, takes the minute's figures and begins the next minute.
class MinuteReader {
 public:
  explicit MinuteReader(Instant began) : began_(began) {}
  std::optional<MinuteFigures> read(Minute& record, Instant now);
  Instant began() const { return began_; }

 private:
  Instant began_;
};

// The figures of a list of samples and counters (the samples get sorted).
MinuteFigures figures(std::vector<double> samples, double freeze_ms, std::uint32_t freezes, std::uint32_t stutters,
                      std::uint32_t dropped, std::uint32_t receive_stutters);

}  // namespace qs::viewer::smoothness
