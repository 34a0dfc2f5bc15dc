/*
 * Hands the newest picture from one writer to its readers through shared state, with no queue: a
 * slow reader skips to the latest value. `lock` guards the value and `wake_mutex` the waiting;
 * publishing takes them in that order, while waiting takes only the second.
 */
#include "host/capture/frame.h"

namespace qs::host::capture {

FrameWriter::FrameWriter() : state_(std::make_shared<detail::SlotState>()) {}

FrameWriter::~FrameWriter() {
  {
    std::lock_guard lock(state_->wake_mutex);
    state_->writer_gone = true;
  }
  state_->wake.notify_all();
}

void FrameWriter::publish(std::optional<CapturedFrame> v) {
  std::optional<CapturedFrame> old;
  {
    std::unique_lock lock(state_->lock);
    old = std::exchange(state_->value, std::move(v));
    {
      // The version rises under `wake_mutex` so that a reader between its check and its sleep
      // cannot miss the wake-up, and under `lock` so that a reader marks as seen the version of
      // the value it copies.
      std::lock_guard wake_lock(state_->wake_mutex);
      state_->version.fetch_add(1);
    }
  }
  state_->wake.notify_all();
  // The previous picture is released here, outside the lock.
}

bool FrameWriter::write(CapturedFrame frame) {
  if (!has_readers()) return false;
  publish(std::move(frame));
  return true;
}

void FrameWriter::clear() { publish(std::nullopt); }

FrameReader FrameWriter::subscribe() { return FrameReader(state_); }

FrameReader::FrameReader(std::shared_ptr<detail::SlotState> s) : state_(std::move(s)) {
  ++state_->readers;
  // With 0, a value published before the subscription counts as unseen.
  seen_ = 0;
}

FrameReader::FrameReader(const FrameReader& other) : state_(other.state_), seen_(other.seen_) {
  if (state_) ++state_->readers;
}

// The reader count stays as it is: the moved-from reader's state is null, so its destructor takes
// nothing off.
FrameReader::FrameReader(FrameReader&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_) {}

FrameReader::~FrameReader() {
  if (state_) --state_->readers;
}

FrameReader::Wait FrameReader::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->wake_mutex);
  const bool woke = state_->wake.wait_for(lock, timeout, [&] {
    return state_->version.load() != seen_ || state_->writer_gone.load();
  });
  // Tested before closure, so a last unseen picture is still reported after the writer has gone.
  if (state_->version.load() != seen_) return Wait::changed;
  if (woke && state_->writer_gone.load()) return Wait::closed;
  return Wait::timeout;
}

bool FrameReader::has_changed() const { return state_->version.load() != seen_; }

std::optional<CapturedFrame> FrameReader::borrow_and_update() {
  std::shared_lock lock(state_->lock);
  seen_ = state_->version.load();
  return state_->value;
}

std::optional<CapturedFrame> FrameReader::current() const {
  std::shared_lock lock(state_->lock);
  return state_->value;
}

}  // namespace qs::host::capture
