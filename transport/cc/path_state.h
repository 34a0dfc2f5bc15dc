// What the path-feedback stage shares with the sender it measures for: the
// three published rates (`PathHandles`) and the measuring state behind its
// mutex (`PathState`): the send history of the last 3 s, the sent-rate meter
// and the windows and bookkeeping of the delay-based rate estimate.
//
// The send side (numbering, resend budget, recording, payload ratio) and the
// receive side (transport-wide feedback -> path rate) live in
// path_feedback.h; the sender only reads the handles and asks
// `queued_recently`.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace qs::cc {

inline constexpr std::uint32_t kNoCap = 4294967295u;  // "no limit" of the u32 rates

// Wire bytes per packet on top of its RTP size (IP, UDP, SRTP tag).
inline constexpr std::uint32_t kWireOverhead = 40;

// Wire bytes over time, oldest first.
class RateMeter {
 public:
  void push(Instant at, std::uint32_t bytes) { entries_.emplace_back(at, bytes); }
  // Removes the entries stamped before `cutoff`.
  void drop_before(Instant cutoff);
  // kbit/s of the last second: the bytes of the entries from the newest
  // backwards, up to the first one more than 1 s older than `now` (an entry
  // exactly 1 s old still counts; entries stamped after `now` count).
  double kbps(Instant now) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<std::pair<Instant, std::uint32_t>> entries_;
};

enum class SentStatus : std::uint8_t { Unknown, Lost, Received };

struct SentRecord {
  Instant sent{};
  std::uint64_t number = 0;  // transport-wide number, unwrapped
  std::uint32_t wire_size = 0;
  bool resent = false;
  SentStatus status = SentStatus::Unknown;
};

// A received packet as the feedback told it: arrival on the viewer's clock,
// send time since the state's epoch, both in ms.
struct ReceivedSample {
  double arrival_ms = 0;
  double send_ms = 0;
  std::uint32_t wire_size = 0;
};

struct PathState {
  bool started = false;
  Instant epoch{};
  std::optional<std::uint64_t> highest_sent;
  std::deque<SentRecord> history;  // ordered by number, last 3 s
  RateMeter sent_meter;            // recorded packets of the last 3 s

  std::optional<std::uint64_t> highest_feedback_base;
  std::optional<std::int64_t> reference_time;                   // 24-bit, unwrapped
  std::deque<std::pair<std::int64_t, std::int64_t>> delay_window;  // (arrival us, delay us), increasing delays
  std::deque<ReceivedSample> received_window;                   // last second of arrivals
  std::deque<std::pair<double, double>> queue_window;            // (arrival ms, queue delay ms), last 100 ms

  std::optional<Instant> overuse_since;
  std::optional<double> overuse_arrival;  // ms
  std::optional<Instant> last_feedback;
  std::optional<Instant> last_decrease;
  double rate_at_last_decrease = 0;
  std::optional<Instant> last_overuse;
  double queue_delay_at_last_decrease = 0;
  double rate_estimate = 0;   // kbit/s
  double encoder_target = 0;  // kbit/s
  double ceiling = 0;         // kbit/s
  double queue_delay = 0;     // ms
  std::uint32_t decreases = 0;
  bool armed = true;

  // Starts the state at `now` with the session's initial rate as estimate
  // and ceiling; everything else empty.
  void start(Instant now, double initial_rate_kbps);
  // Adds a record to the history in number order (normally at the end).
  void insert_sent(const SentRecord& r);
  // The history record with this number (binary search), or none.
  SentRecord* find_sent(std::uint64_t number);
};

// Created once per connection; shared by the path-feedback stage (which
// writes the rate and the ratio) and the sender that reads them.
struct PathHandles {
  std::atomic<std::uint32_t> path_rate_kbps{kNoCap};
  std::atomic<std::uint32_t> encoder_target_kbps{0};
  std::atomic<std::uint32_t> payload_ratio_permille{1000};
  std::mutex state_lock;
  PathState state;
};

// True when the path queued (more than 30 ms) in feedback of the last 2 s.
bool queued_recently(PathHandles& path, Instant now);

// Unwraps a 16-bit number against the highest one so far: the first becomes
// n + 65536 (so that slightly earlier numbers stay above 0); later ones land
// nearest the highest, never below 0. `highest` moves up only.
std::uint64_t unwrap_sequence(std::optional<std::uint64_t>& highest, std::uint16_t n);

// Unwraps a 24-bit feedback reference time against the stored one: the
// congruent value nearest to it (at most 2^23 below, less than 2^23 above);
// the first is taken as it is. `stored` moves up only.
std::int64_t unwrap_reference_time(std::optional<std::int64_t>& stored, std::uint32_t value);

}  // namespace qs::cc
