// Replay detectors: for each received packet's sequence number, whether the
// packet may be processed, and after it has been authenticated, the record
// that it was seen. One detector serves one DTLS epoch or one SRTP/SRTCP
// stream.
//
// Calling order, kept by every caller:
//   if (!detector.check(seq)) drop the packet;
//   authenticate / decrypt it; on failure drop it (never accept);
//   detector.accept();
// A refused packet or one that fails authentication leaves the detector as
// it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qs::replay_detector {

namespace fixed_big_int {

// An unsigned integer of `n` bits in 64-bit words (word 0 holds bits 0..63),
// used as the detectors' window: bit i stands for the number i behind the
// newest accepted one. It has max(1, ceil(n / 64)) words, all zero at first.
class FixedBigInt {
 public:
  explicit FixedBigInt(std::size_t n);

  std::size_t bits() const { return n_; }
  const std::vector<std::uint64_t>& words() const { return words_; }

  // Bit `i`; false for i >= n.
  bool bit(std::size_t i) const;
  // Sets bit `i`; nothing for i >= n.
  void set_bit(std::size_t i);
  // Shifts the whole integer left by `k` bits; bits moved past the last word
  // are lost.
  void lsh(std::uint64_t k);

 private:
  std::size_t n_;
  std::vector<std::uint64_t> words_;
};

}  // namespace fixed_big_int

using fixed_big_int::FixedBigInt;

class ReplayDetector {
 public:
  virtual ~ReplayDetector() = default;
  // True when the packet numbered `seq` may be processed. Changes nothing
  // but the pending candidate.
  virtual bool check(std::uint64_t seq) = 0;
  // Records the number the last `check` approved (nothing when it refused).
  virtual void accept() = 0;
};

// What the two sliding-window detectors hold: the window of `window_size`
// bits, the largest valid number, the newest accepted number and the number
// the last `check` approved.
class SlidingWindowState : public ReplayDetector {
 public:
  std::uint64_t latest_seq() const { return latest_; }
  const FixedBigInt& window() const { return window_; }

 protected:
  SlidingWindowState(std::uint64_t window_size, std::uint64_t max_seq)
      : window_(static_cast<std::size_t>(window_size)), window_size_(window_size), max_seq_(max_seq) {}

  FixedBigInt window_;
  std::uint64_t window_size_;
  std::uint64_t max_seq_;
  std::uint64_t latest_ = 0;
  std::uint64_t candidate_ = 0;
  bool approved_ = false;
};

// A sliding window over plain sequence numbers from 0 to `max_seq` (DTLS
// records of one epoch).
class SlidingWindowDetector final : public SlidingWindowState {
 public:
  // `max_seq` should be at least 1.
  SlidingWindowDetector(std::uint64_t window_size, std::uint64_t max_seq)
      : SlidingWindowState(window_size, max_seq) {}

  bool check(std::uint64_t seq) override;
  void accept() override;
};

// A sliding window over sequence numbers that run from 0 to `max_seq` and
// start again at 0 (SRTP sequence numbers, SRTCP indexes). A number more than
// half the range ahead of the newest counts as behind it, and the other way.
//
// The newest number starts out unknown: until a packet has been accepted,
// every number in range passes `check`, and the first accepted packet sets
// the start of the window. A forged packet, which fails authentication and so
// is never accepted, therefore cannot move the window.
class WrappedSlidingWindowDetector final : public SlidingWindowState {
 public:
  WrappedSlidingWindowDetector(std::uint64_t window_size, std::uint64_t max_seq)
      : SlidingWindowState(window_size, max_seq) {}

  bool check(std::uint64_t seq) override;
  void accept() override;

  // Whether a packet has been accepted yet.
  bool initialised() const { return initialised_; }

 private:
  __extension__ using Wide = __int128;
  // How far `seq` lies behind the newest number, across the wrap: negative
  // when it is ahead.
  Wide distance(std::uint64_t seq) const;

  bool initialised_ = false;
};

// Accepts every number, duplicates included.
class NoOpReplayDetector final : public ReplayDetector {
 public:
  bool check(std::uint64_t) override { return true; }
  void accept() override {}
};

}  // namespace qs::replay_detector
