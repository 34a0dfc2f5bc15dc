/*
 * Decides whether a packet number is new, using a bitmap of recently accepted numbers in which bit
 * 0 stands for the newest. The check methods only note a pending candidate; the accept methods
 * then shift the bitmap and mark that number, so a packet that fails authentication in between
 * moves nothing. One detector compares plain numbers, the other measures distance around a
 * wrapping range.
 */
#include "transport/replay_detector.h"

#include <algorithm>

namespace qs::replay_detector {

namespace fixed_big_int {

FixedBigInt::FixedBigInt(std::size_t n) : n_(n), words_(std::max<std::size_t>(1, (n + 63) / 64), 0) {}

bool FixedBigInt::bit(std::size_t i) const {
  if (i >= n_) return false;
  return (words_[i / 64] >> (i % 64)) & 1u;
}

void FixedBigInt::set_bit(std::size_t i) {
  if (i >= n_) return;
  words_[i / 64] |= std::uint64_t{1} << (i % 64);
}

void FixedBigInt::lsh(std::uint64_t k) {
  if (k == 0) return;
  const std::size_t count = words_.size();
  if (k / 64 >= count) {
    std::fill(words_.begin(), words_.end(), 0);
    return;
  }
  const auto q = static_cast<std::size_t>(k / 64);
  const auto r = static_cast<unsigned>(k % 64);
  // Runs from the top word down because each word is built from lower ones that must still hold
  // their old values. For k = 70, q is 1 and r is 6: word 1 becomes the old word 0 shifted by 6,
  // and word 0 becomes zero.
  for (std::size_t i = count; i-- > 0;) {
    std::uint64_t w = 0;
    if (i >= q) {
      w = words_[i - q] << r;
      // A shift by 64 is undefined in C++, so r == 0 has to skip the carry.
      if (r != 0 && i >= q + 1) w |= words_[i - q - 1] >> (64 - r);
    }
    words_[i] = w;
  }
}

}  // namespace fixed_big_int

// SlidingWindowDetector

bool SlidingWindowDetector::check(std::uint64_t seq) {
  approved_ = false;
  if (seq > max_seq_) return false;
  if (seq <= latest_) {
    const std::uint64_t behind = latest_ - seq;
    if (behind >= window_size_) return false;  // too old
    if (window_.bit(static_cast<std::size_t>(behind))) return false;  // duplicate
  }
  approved_ = true;
  candidate_ = seq;
  return true;
}

void SlidingWindowDetector::accept() {
  if (!approved_) return;
  if (candidate_ > latest_) {
    window_.lsh(candidate_ - latest_);
    latest_ = candidate_;
  }
  std::uint64_t behind = latest_ - candidate_;
  // Numbers run from 0 to the maximum; a maximum of 0 admits only 0.
  if (max_seq_ != 0) behind %= max_seq_;
  if (behind < window_size_) window_.set_bit(static_cast<std::size_t>(behind));
}

// WrappedSlidingWindowDetector

WrappedSlidingWindowDetector::Wide WrappedSlidingWindowDetector::distance(std::uint64_t seq) const {
  const Wide range = Wide(max_seq_) + 1;
  const Wide half = Wide(max_seq_ / 2);
  // With a maximum of 65535, newest 2 and seq 65534, d starts at -65532 and becomes 4, four
  // behind. Newest 65534 and seq 2 give 65532, then -4, four ahead.
  Wide d = Wide(latest_) - Wide(seq);
  if (d > half) {
    d -= range;  // ahead, across the wrap
  } else if (d <= -half) {
    d += range;  // behind, across the wrap
  }
  return d;
}

bool WrappedSlidingWindowDetector::check(std::uint64_t seq) {
  approved_ = false;
  if (seq > max_seq_) return false;
  if (initialised_) {
    const Wide d = distance(seq);
    if (d >= Wide(window_size_)) return false;  // too old
    if (d >= 0 && window_.bit(static_cast<std::size_t>(d))) return false;  // duplicate
  }
  // Before any packet has been accepted every number counts as one ahead of
  // the (unknown) newest one.
  approved_ = true;
  candidate_ = seq;
  return true;
}

void WrappedSlidingWindowDetector::accept() {
  if (!approved_) return;
  if (!initialised_) {
    // The first authenticated packet sets the start of the window.
    initialised_ = true;
    latest_ = candidate_;
    window_.set_bit(0);
    return;
  }
  const Wide d = distance(candidate_);
  if (d < 0) {
    const Wide ahead = -d;
    window_.lsh(ahead > Wide(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(ahead));
    latest_ = candidate_;
    window_.set_bit(0);
  } else if (d < Wide(window_size_)) {
    window_.set_bit(static_cast<std::size_t>(d));
  }
}

}  // namespace qs::replay_detector
