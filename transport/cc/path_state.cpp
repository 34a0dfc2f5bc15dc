// The path state's small pieces: the rate meter, the start, the queueing
// query and the 16-bit unwrap shared by the send history and the feedback.
#include "transport/cc/path_state.h"

#include <algorithm>
#include <chrono>

namespace qs::cc {

void RateMeter::drop_before(Instant cutoff) {
  while (!entries_.empty() && entries_.front().first < cutoff) entries_.pop_front();
}

double RateMeter::kbps(Instant now) const {
  const Instant oldest = now - std::chrono::seconds(1);
  std::uint64_t bytes = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first < oldest) break;
    bytes += it->second;
  }
  // The window is one second long, so bytes * 8 / 1000 is already kbit/s: 125,000 bytes give 1000.
  // A meter that has run for less than a second reads low.
  return double(bytes) * 8 / 1000;
}

void PathState::start(Instant now, double initial_rate_kbps) {
  *this = PathState{};
  started = true;
  epoch = now;
  rate_estimate = initial_rate_kbps;
  ceiling = initial_rate_kbps;
}

namespace {
std::deque<SentRecord>::iterator first_not_below(std::deque<SentRecord>& history, std::uint64_t number) {
  return std::lower_bound(history.begin(), history.end(), number,
                          [](const SentRecord& r, std::uint64_t n) { return r.number < n; });
}
}  // namespace

// Of two records with the same number, the one inserted later lands in front, so `find_sent`
// returns the newer one.
void PathState::insert_sent(const SentRecord& r) {
  if (history.empty() || history.back().number < r.number)
    history.push_back(r);
  else
    history.insert(first_not_below(history, r.number), r);
}

SentRecord* PathState::find_sent(std::uint64_t number) {
  auto it = first_not_below(history, number);
  return it != history.end() && it->number == number ? &*it : nullptr;
}

// Takes `state_lock` itself, and the mutex is not recursive: a caller that already holds it must
// not call this.
bool queued_recently(PathHandles& path, Instant now) {
  std::lock_guard lock(path.state_lock);
  const PathState& s = path.state;
  return s.started && s.last_overuse && now - *s.last_overuse <= std::chrono::seconds(2);
}

std::uint64_t unwrap_sequence(std::optional<std::uint64_t>& highest, std::uint16_t n) {
  if (!highest) {
    highest = std::uint64_t(n) + 65536;
    return *highest;
  }
  // The 16-bit difference read as signed gives the shorter way round: with highest 131071 (low
  // bits 65535) and n = 2 the step is 3, giving 131074. A difference of exactly 32768 counts as
  // backwards.
  const auto step = std::int16_t(std::uint16_t(n - std::uint16_t(*highest)));
  const std::int64_t moved = std::int64_t(*highest) + step;
  const std::uint64_t candidate = moved < 0 ? 0 : std::uint64_t(moved);
  if (candidate > *highest) highest = candidate;
  return candidate;
}

std::int64_t unwrap_reference_time(std::optional<std::int64_t>& stored, std::uint32_t value) {
  constexpr std::int64_t kRange = std::int64_t(1) << 24;
  const std::int64_t v = value & (kRange - 1);
  if (!stored) {
    stored = v;
    return v;
  }
  // The second `% kRange` keeps the difference non-negative when v is below the stored value:
  // stored 16777215 and v = 1 give 2, so the candidate is 16777217. A step back from a small
  // stored value can go below 0.
  std::int64_t diff = ((v - *stored) % kRange + kRange) % kRange;
  if (diff >= kRange / 2) diff -= kRange;
  const std::int64_t candidate = *stored + diff;
  if (candidate > *stored) stored = candidate;
  return candidate;
}

}  // namespace qs::cc
