// The path rate from transport-wide feedback, in named steps:
//
//   statuses -> walk_statuses (marks the history, collects arrivals and
//   delay samples) -> trim windows -> measure (queue delay, dt, delivered
//   rate) -> decide (overuse: decrease / underuse: grow / hold) -> publish
//
// One-way delay d = arrival (viewer clock) - send time (host clock since the
// epoch); the clocks' offset cancels in the queue delay, d minus the
// smallest d of the last 10 s. The smallest queue delay of the last 100 ms
// of arrivals drives the decision.
#include <algorithm>
#include <chrono>
#include <vector>

#include "base/numbers.h"
#include "transport/cc/path_feedback.h"

namespace qs::cc {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace rtcp = rtp::rtcp;

constexpr double kOveruseMs = 30;
constexpr double kUnderuseMs = 10;
constexpr Duration kOveruseBeforeDecrease = milliseconds(150);
constexpr Duration kDecreaseSpacing = milliseconds(500);
constexpr Duration kSlowGrowthAfterDecrease = seconds(30);
constexpr double kDecreaseFactor = 0.85;
// The lowest a decrease goes: the lowest bitrate the encoder is ever asked
// for. (A floor of 1,500 kbit/s held the stream above a narrower path for
// good: behind 1,000 kbit/s every frame was lost in the full queue.)
constexpr double kFloorKbps = 500;
constexpr double kGainFast = 0.08;  // per second
constexpr double kGainSlow = 0.02;
constexpr std::int64_t kDelayWindowUs = 10'000'000;
constexpr double kQueueWindowMs = 100;
constexpr double kReceivedWindowMs = 1000;
constexpr std::size_t kReceivedWindowMax = 32768;
// The viewer's arrival times can run backwards; these bound the windows
// that trim by arrival time whatever the feedback says.
constexpr std::size_t kDelayWindowMax = 32768;
constexpr std::size_t kQueueWindowMax = 32768;
constexpr double kMinSpanMs = 100;
constexpr std::int64_t kReferenceUnitUs = 64000;
constexpr std::int64_t kDeltaUnitUs = 250;

// kbit/s over entries in order: the bytes of all but the first over the span
// from the first to the last (arrival or send times); usable from 100 ms.
template <class Range>
std::optional<double> rate_over(const Range& entries, bool by_send) {
  if (entries.empty()) return std::nullopt;
  auto time = [by_send](const ReceivedSample& e) { return by_send ? e.send_ms : e.arrival_ms; };
  double bytes = 0;
  for (auto it = std::next(entries.begin()); it != entries.end(); ++it) bytes += it->wire_size;
  const double span = time(entries.back()) - time(entries.front());
  if (!(span >= kMinSpanMs)) return std::nullopt;
  return bytes * 8 / span;
}

struct Walk {
  std::uint32_t lost = 0;
  std::uint32_t received = 0;
  std::uint32_t samples = 0;
};

// Adds one delay sample: the delay window keeps increasing delays over the
// last 10 s, so its front is the smallest.
void take_delay_sample(PathState& s, std::int64_t arrival_us, std::int64_t send_us) {
  const std::int64_t d = saturating_sub(arrival_us, send_us);
  while (!s.delay_window.empty() && s.delay_window.back().second >= d) s.delay_window.pop_back();
  s.delay_window.emplace_back(arrival_us, d);
  while (saturating_sub(arrival_us, s.delay_window.front().first) > kDelayWindowUs ||
         s.delay_window.size() > kDelayWindowMax)
    s.delay_window.pop_front();
  const double queue_ms = double(saturating_sub(d, s.delay_window.front().second)) / 1000;
  s.queue_window.emplace_back(double(arrival_us) / 1000, queue_ms);
}

Walk walk_statuses(PathState& s, const std::vector<rtcp::TransportCcFeedback::Status>& statuses, std::uint64_t base,
                   std::int64_t arrival_us) {
  Walk w;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const auto& st = statuses[i];
    if (st.delta) arrival_us = saturating_add(arrival_us, std::int64_t(*st.delta) * kDeltaUnitUs);
    SentRecord* r = s.find_sent(base + i);
    if (!r) continue;
    if (st.symbol == rtcp::StatusSymbol::NotReceived) {
      if (r->status == SentStatus::Unknown) {
        r->status = SentStatus::Lost;
        ++w.lost;
      }
      continue;
    }
    if (r->status == SentStatus::Received) continue;
    const bool was_lost = r->status == SentStatus::Lost;
    r->status = SentStatus::Received;
    ++w.received;
    if (!st.delta) continue;
    const std::int64_t send_us = std::max<std::int64_t>(0, duration_cast<microseconds>(r->sent - s.epoch).count());
    s.received_window.push_back({double(arrival_us) / 1000, double(send_us) / 1000, r->wire_size});
    // A packet reported lost before, or sent twice, may have arrived as
    // either copy: no delay sample.
    if (was_lost || r->resent) continue;
    take_delay_sample(s, arrival_us, send_us);
    ++w.samples;
  }
  return w;
}

void trim_windows(PathState& s) {
  while (!s.queue_window.empty() && (s.queue_window.back().first - s.queue_window.front().first > kQueueWindowMs ||
                                     s.queue_window.size() > kQueueWindowMax))
    s.queue_window.pop_front();
  if (s.received_window.empty()) return;
  double newest = s.received_window.front().arrival_ms;
  for (const auto& e : s.received_window) newest = std::max(newest, e.arrival_ms);
  std::erase_if(s.received_window, [newest](const ReceivedSample& e) { return e.arrival_ms < newest - kReceivedWindowMs; });
  while (s.received_window.size() > kReceivedWindowMax) s.received_window.pop_front();
}

// Overuse: after 150 ms of it (and, after a first decrease, 500 ms since the
// last one with the queue not easing), come down to 0.85 x what the path
// delivered, when the measurement shows the sender was really pushing.
void on_overuse(PathState& s, Instant now, std::optional<double> whole_rate) {
  s.last_overuse = now;
  if (!s.overuse_since) s.overuse_since = now;
  if (!s.overuse_arrival) s.overuse_arrival = s.queue_window.back().first;
  const bool long_enough = now - *s.overuse_since >= kOveruseBeforeDecrease;
  const bool spaced = s.last_decrease && now - *s.last_decrease >= kDecreaseSpacing &&
                      s.queue_delay >= 0.9 * s.queue_delay_at_last_decrease;
  if (!long_enough || !(s.armed || spaced)) return;

  std::vector<ReceivedSample> since;
  for (const auto& e : s.received_window)
    if (e.arrival_ms >= *s.overuse_arrival) since.push_back(e);
  const std::optional<double> receive_since = rate_over(since, false);
  double candidate = kFloorKbps;
  bool measured = true;
  if (whole_rate)
    candidate = std::max(kDecreaseFactor * std::min(*whole_rate, receive_since.value_or(*whole_rate)), kFloorKbps);
  else if (receive_since)
    candidate = std::max(kDecreaseFactor * *receive_since, kFloorKbps);
  else
    measured = false;
  const std::optional<double> send_since = rate_over(since, true);
  if (!send_since) return;
  const double reference = s.encoder_target > 0 ? std::min(s.rate_estimate, s.encoder_target) : s.rate_estimate;
  const bool pushing = *send_since >= 0.5 * reference || (receive_since && *receive_since < 0.98 * *send_since);
  if (!measured || !pushing) return;

  const double lowered = std::min(candidate, s.ceiling);
  if (s.rate_estimate > lowered) {
    s.rate_estimate = lowered;
    ++s.decreases;
  }
  s.last_decrease = now;
  s.rate_at_last_decrease = s.rate_estimate;
  s.queue_delay_at_last_decrease = s.queue_delay;
  s.armed = false;
}

// Underuse: re-arm, and grow towards the ceiling while the path delivers at
// least half the estimate; slowly for 30 s after a decrease to a rate close
// to the present one.
void on_underuse(PathState& s, Instant now, double dt, std::optional<double> whole_rate) {
  s.overuse_since.reset();
  s.overuse_arrival.reset();
  s.armed = true;
  if (!(s.rate_estimate < s.ceiling && whole_rate && *whole_rate >= 0.5 * s.rate_estimate)) return;
  double gain = kGainFast;
  if (s.last_decrease && (now < *s.last_decrease || now - *s.last_decrease < kSlowGrowthAfterDecrease))
    gain = s.rate_at_last_decrease * 1.1 > s.rate_estimate * 0.95 ? kGainSlow : kGainFast;
  s.rate_estimate = std::min(s.rate_estimate * (1 + dt * gain), s.ceiling);
}

}  // namespace

FeedbackOutcome apply_feedback(PathState& s, const rtcp::TransportCcFeedback& feedback, Instant now,
                               std::uint32_t encoder_target_kbps) {
  FeedbackOutcome out;
  if (!s.started) return out;
  const std::uint32_t decreases_before = s.decreases;
  const bool below_before = s.rate_estimate < s.ceiling;
  const auto rounded_before = round_saturating<std::uint32_t>(s.rate_estimate);
  s.encoder_target = encoder_target_kbps;

  const auto statuses = feedback.statuses();
  const std::uint64_t base = unwrap_sequence(s.highest_feedback_base, feedback.base_sequence);
  std::int64_t arrival_us = 0;
  if (std::any_of(statuses.begin(), statuses.end(), [](const auto& st) { return st.delta.has_value(); }))
    arrival_us = saturating_mul(unwrap_reference_time(s.reference_time, feedback.reference_time), kReferenceUnitUs);
  const Walk walk = walk_statuses(s, statuses, base, arrival_us);
  trim_windows(s);

  std::optional<double> whole_rate;
  if (walk.samples > 0) {
    s.queue_delay = s.queue_window.front().second;
    for (const auto& [arrival, queue] : s.queue_window) s.queue_delay = std::min(s.queue_delay, queue);
    double dt = 0;
    if (s.last_feedback && now >= *s.last_feedback)
      dt = std::min(1.0, duration<double>(now - *s.last_feedback).count());
    s.last_feedback = now;
    whole_rate = rate_over(s.received_window, false);

    if (s.queue_delay > kOveruseMs)
      on_overuse(s, now, whole_rate);
    else if (s.queue_delay < kUnderuseMs)
      on_underuse(s, now, dt, whole_rate);
  }

  if (s.rate_estimate < s.ceiling) {
    const auto value = round_saturating<std::uint32_t>(s.rate_estimate);
    if (!(below_before && value == rounded_before)) out.published = value;
  } else if (below_before) {
    out.published = kNoCap;
  }
  out.decreased = s.decreases != decreases_before;
  out.queue_delay_ms = s.queue_delay;
  if (out.published && out.decreased) {
    out.sent_kbps = s.sent_meter.kbps(now);
    out.received_kbps = whole_rate.value_or(0);
  }
  return out;
}

}  // namespace qs::cc
