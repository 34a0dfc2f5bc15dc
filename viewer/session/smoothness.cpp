/*
 * Judges how evenly pictures arrive and are shown, by comparing the latest interval with recent
 * ones kept in short queues, and boils the results down to figures per minute. Smoothness does the
 * arithmetic without locking; Minute wraps one such record in a mutex, and the free functions feed
 * the process-wide one. MinuteReader decides when a minute is over and calls take, which empties
 * the samples and counters but leaves the queues, so judging continues across the boundary.
 */
#include "viewer/session/smoothness.h"

#include <algorithm>
#include <chrono>
#include <compare>
#include <numeric>

#include "base/numbers.h"

namespace qs::viewer::smoothness {

namespace {

// Media time between two RTP timestamps (90 kHz), as a signed wrapping
// difference, in milliseconds.
double media_ms(std::uint32_t now, std::uint32_t before) {
  // The unsigned subtraction wraps, and the signed cast keeps small steps right across the wrap:
  // from 4294965796 to 1500 is 3000 ticks, or 33.3 ms. An older timestamp gives a negative result.
  return static_cast<double>(static_cast<std::int32_t>(now - before)) / 90.0;
}

void sort_total(std::vector<double>& v) {
  // A plain < is no valid ordering for std::sort once a NaN is present; strong_order ranks all
  // doubles.
  std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
}

void push_bounded(std::deque<double>& q, double v) {
  if (q.size() >= kQueueLength) q.pop_front();
  q.push_back(v);
}

}  // namespace

std::optional<double> median(const std::deque<double>& values) {
  if (values.empty()) return std::nullopt;
  std::vector<double> sorted(values.begin(), values.end());
  sort_total(sorted);
  return sorted[sorted.size() / 2];
}

void Smoothness::received(std::uint32_t timestamp) {
  const auto prev = std::exchange(last_received_timestamp, timestamp);
  if (!prev) return;
  const double g = media_ms(timestamp, *prev);
  // A step backwards or a jump of 5 s or more makes the old intervals useless as a reference. The
  // new timestamp is already stored, so measuring restarts from it.
  if (g < 0 || g >= 5000) {
    received_intervals.clear();
    return;
  }
  if (received_intervals.size() >= 5) {
    const double m = *median(received_intervals);
    // With a median of 16.7 ms, a gap counts from 29.2 ms up to, but not including, 116.7 ms.
    // Longer gaps are not counted as stutters, yet they still enter the queue.
    if (m < 40 && g >= 1.75 * m && g >= m + 8 && g < std::max(3 * m, m + 100)) ++receive_stutters;
  }
  push_bounded(received_intervals, g);
}

void Smoothness::shown(Instant at, std::optional<std::uint32_t> timestamp) {
  // 1. The media interval since the last shown picture with a timestamp.
  std::optional<double> f;
  if (timestamp) {
    const auto prev = std::exchange(last_shown_timestamp, *timestamp);
    if (prev) {
      const double v = media_ms(*timestamp, *prev);
      if (v >= 0 && v < 5000) {
        f = v;
      } else {
        media_intervals.clear();
      }
    }
  }
  // 2.
  const auto earlier = std::exchange(last_shown, std::pair{at, timestamp});
  if (!earlier) return;
  // 3-4. A display gap of 5 s or more, a time going backwards, or a
  // timestamp that breaks the media time is a discontinuity.
  const double o = std::chrono::duration<double, std::milli>(at - earlier->first).count();
  // A timestamp without f is also the first one ever seen. Clearing both queues means five new
  // intervals must be collected before anything is judged again.
  if ((timestamp && !f) || o >= 5000 || o < 0) {
    shown_intervals.clear();
    media_intervals.clear();
    return;
  }
  // 5. Judge the interval against the reference.
  if (shown_intervals.size() >= 5) {
    const bool from_media = !media_intervals.empty();
    const double r = from_media ? *median(media_intervals) : *median(shown_intervals);
    // Returning here keeps the pause out of the queues and samples, so it neither counts as a
    // freeze nor shifts later references.
    if (from_media && f && *f >= std::max(3 * r, r + 100)) return;  // the source itself paused
    const double a = std::accumulate(shown_intervals.begin(), shown_intervals.end(), 0.0) /
                     static_cast<double>(shown_intervals.size());
    // With a mean of 16.7 ms, a freeze starts at 166.7 ms. It is not queued, since it would raise
    // the mean and hide the next one.
    if (o >= std::max(3 * a, a + 150)) {
      ++freezes;
      freeze_ms += o;
      return;
    }
    if (r < 40) {
      samples.push_back(o);
      // The last condition spares gaps the source made itself. With r at 16.7, a picture shown
      // after 33.3 ms is a stutter if its media interval was 16.7, but not if that was 33.3 too.
      if (o >= 1.75 * r && o >= r + 8 && (!f || o - *f >= 8)) ++stutters;
    }
  }
  // 6.
  push_bounded(shown_intervals, o);
  if (f) push_bounded(media_intervals, *f);
}

MinuteFigures figures(std::vector<double> samples, double freeze_ms, std::uint32_t freezes, std::uint32_t stutters,
                      std::uint32_t dropped, std::uint32_t receive_stutters) {
  MinuteFigures out;
  if (!samples.empty()) {
    sort_total(samples);
    const double last = static_cast<double>(samples.size() - 1);
    // For 101 samples the indexes are 50, 95 and 99; a single sample serves as all three
    // percentiles.
    auto at = [&](double p) { return samples[round_saturating<std::size_t>(p * last)]; };
    out.p50 = at(0.5);
    out.p95 = at(0.95);
    out.p99 = at(0.99);
  }
  out.freeze_ms = round_saturating<std::uint64_t>(freeze_ms);
  out.freezes = freezes;
  out.stutters = stutters;
  out.dropped = dropped;
  out.receive_stutters = receive_stutters;
  return out;
}

void Minute::received(std::uint32_t timestamp) {
  std::lock_guard lock(mu_);
  record_.received(timestamp);
}

void Minute::shown(Instant at, std::optional<std::uint32_t> timestamp) {
  std::lock_guard lock(mu_);
  record_.shown(at, timestamp);
}

void Minute::add_dropped(std::uint32_t pictures) {
  std::lock_guard lock(mu_);
  // The comparison subtracts from the maximum because adding first could wrap; the count sticks at
  // UINT32_MAX instead.
  record_.dropped = record_.dropped > UINT32_MAX - pictures ? UINT32_MAX : record_.dropped + pictures;
}

MinuteFigures Minute::take() {
  std::vector<double> samples;
  double freeze_ms = 0;
  std::uint32_t freezes = 0, stutters = 0, dropped = 0, receive_stutters = 0;
  {
    std::lock_guard lock(mu_);
    samples.swap(record_.samples);
    freeze_ms = std::exchange(record_.freeze_ms, 0.0);
    freezes = std::exchange(record_.freezes, 0);
    stutters = std::exchange(record_.stutters, 0);
    dropped = std::exchange(record_.dropped, 0);
    receive_stutters = std::exchange(record_.receive_stutters, 0);
  }
  // Sorting happens outside the lock: the samples can be a minute's worth.
  return figures(std::move(samples), freeze_ms, freezes, stutters, dropped, receive_stutters);
}

void Minute::reset() {
  // Declared before the lock, so the old record swapped into it is freed only after the mutex is
  // released.
  Smoothness fresh;
  std::lock_guard lock(mu_);
  std::swap(record_, fresh);
}

Minute& minute() {
  static Minute record;
  return record;
}

void received(std::uint32_t timestamp) { minute().received(timestamp); }
void shown(Instant at, std::optional<std::uint32_t> timestamp) { minute().shown(at, timestamp); }

std::optional<MinuteFigures> MinuteReader::read(Minute& record, Instant now) {
  if (now - began_ < std::chrono::seconds(60)) return std::nullopt;
  // The next minute starts at this read, not at the 60 s mark: a read at 75 s makes 135 s the
  // earliest next one.
  began_ = now;
  return record.take();
}

}  // namespace qs::viewer::smoothness
