// The audio queue: captured system sound (48 kHz, two channels, interleaved
// signed 16-bit samples) on its way from a producer thread to the one
// consumer task. It is small and lossy on purpose:
//
//   push ──► [ block | block | block ]  ≤ 2880 frames (60 ms) ──► recv
//            oldest frames trimmed first     blocks older than 100 ms dropped
//
// Every block carries the instant its first frame was captured (the block is
// taken to end when it is pushed) and the index of its first frame in the
// count of all frames ever pushed, so a consumer sees both gaps in time and
// frames lost to trimming or staleness.
//
// Sides: producers share one `AudioProducer` (the last one released closes the
// producing side: `recv` then reports the end once the queue is empty); the
// consumer owns the `AudioConsumer` (releasing it refuses further pushes and
// drops what is queued).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/completion.h"

namespace qs::host::audio {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::uint64_t kQueueCapacityFrames = 2880;               // 60 ms
inline constexpr Duration kStaleAfter = std::chrono::milliseconds(100);

// The time `frames` frames last at 48 kHz, in whole nanoseconds (rounded down).
Duration frames_duration(std::uint64_t frames);

struct AudioBlock {
  std::vector<std::int16_t> samples;  // interleaved stereo, even count
  Instant captured_at{};              // capture instant of the first frame
  Instant enqueued_at{};              // the push instant
  std::uint64_t first_frame = 0;      // index among all frames ever pushed
  std::uint64_t frames() const { return samples.size() / 2; }
};

// How a bounded receive ended.
struct Received {
  std::optional<AudioBlock> block;  // none: closed or timed out
  bool timed_out = false;
};

class AudioQueue : public std::enable_shared_from_this<AudioQueue> {
 public:
  explicit AudioQueue(Clock& clock) : clock_(clock) {}
  AudioQueue(const AudioQueue&) = delete;
  AudioQueue& operator=(const AudioQueue&) = delete;

  // Takes the samples (an odd trailing sample is cut off). True when the
  // consumer side is closed: the samples are dropped and the producer should
  // stop. False otherwise, also when the samples hold no whole frame.
  bool push(std::vector<std::int16_t> samples);

  // The next fresh block; none once the producing side is closed and nothing
  // fresh is left, or (with `timed_out`) when `deadline` passes first. Stale
  // blocks (captured more than 100 ms ago) are dropped on the way.
  boost::asio::awaitable<Received> recv(std::optional<Instant> deadline = std::nullopt);

  // Drops every queued block (sound captured before the consumer started).
  void discard_queued();
  void close_producing();
  void close_consuming();

  std::uint64_t buffered_frames() const;
  std::uint64_t total_frames() const;
  std::size_t queued_blocks() const;
  bool producer_closed() const;
  bool consumer_closed() const;
  Clock& clock() const { return clock_; }

 private:
  struct Waiter;
  // Under the lock: the next fresh block, dropping stale ones.
  std::optional<AudioBlock> take_fresh_locked(Instant now);
  void wake();

  Clock& clock_;
  mutable std::mutex mu_;
  std::deque<AudioBlock> blocks_;
  std::uint64_t buffered_frames_ = 0;
  std::uint64_t total_frames_ = 0;
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
  bool stored_wakeup_ = false;
  std::shared_ptr<Waiter> waiter_;
};

// The producing side. Shared by every producer (thread, stream handlers);
// releasing the last reference closes the producing side and wakes the
// consumer.
class AudioProducer {
 public:
  explicit AudioProducer(std::shared_ptr<AudioQueue> q) : q_(std::move(q)) {}
  ~AudioProducer() { q_->close_producing(); }
  AudioProducer(const AudioProducer&) = delete;
  AudioProducer& operator=(const AudioProducer&) = delete;
  bool push(std::vector<std::int16_t> samples) { return q_->push(std::move(samples)); }
  AudioQueue& queue() const { return *q_; }

 private:
  std::shared_ptr<AudioQueue> q_;
};

// The consuming side, owned by one consumer; releasing it closes the queue
// for pushes and drops what is queued.
class AudioConsumer {
 public:
  AudioConsumer() = default;
  explicit AudioConsumer(std::shared_ptr<AudioQueue> q) : q_(std::move(q)) {}
  AudioConsumer(AudioConsumer&& o) noexcept = default;
  AudioConsumer& operator=(AudioConsumer&& o) noexcept {
    if (this != &o) {
      release();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~AudioConsumer() { release(); }

  explicit operator bool() const { return q_ != nullptr; }
  AudioQueue& queue() const { return *q_; }
  boost::asio::awaitable<Received> recv(std::optional<Instant> deadline = std::nullopt) {
    return q_->recv(deadline);
  }
  void release() {
    if (q_) q_->close_consuming();
    q_.reset();
  }

 private:
  std::shared_ptr<AudioQueue> q_;
};

// A fresh queue with its two sides.
struct QueueSides {
  std::shared_ptr<AudioProducer> producer;
  AudioConsumer consumer;
};
QueueSides make_queue(Clock& clock);

}  // namespace qs::host::audio
