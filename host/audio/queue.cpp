/*
 * Passes blocks of sound from push() to a single waiting recv() under one mutex, limiting both how
 * much is queued and how old it may be. recv() takes a fresh block at once or leaves a Waiter
 * behind; push() and close_producing() wake it, and it then looks at the queue again instead of
 * being handed a block. A wake-up, the deadline and a cancellation can race for the same Waiter,
 * and the one that takes its handler completes it.
 */
#include "host/audio/queue.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>

namespace qs::host::audio {
namespace {

enum class Wake : int { ready = 0, retry = 1, timed_out = 2 };

}  // namespace

Duration frames_duration(std::uint64_t frames) {
  // 128-bit intermediate: frames × 10^9 overflows 64 bits past ~3.5 days of sound.
  const unsigned __int128 ns = static_cast<unsigned __int128>(frames) * 1'000'000'000u / kSampleRate;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

// One waiting receive: completed once, by a push, the producer's release,
// the deadline or a cancellation, whichever comes first.
struct AudioQueue::Waiter {
  std::mutex mu;
  std::optional<detail::Completion<int, std::optional<AudioBlock>>> handler;
  std::optional<Clock::TimerId> timer;

  // Takes the handler when it is still pending.
  std::optional<detail::Completion<int, std::optional<AudioBlock>>> take() {
    std::lock_guard lock(mu);
    auto h = std::move(handler);
    // Moving from an optional leaves it engaged, so the reset is what makes a second caller get
    // nothing.
    handler.reset();
    return h;
  }
};

QueueSides make_queue(Clock& clock) {
  auto q = std::make_shared<AudioQueue>(clock);
  return QueueSides{std::make_shared<AudioProducer>(q), AudioConsumer(q)};
}

bool AudioQueue::push(std::vector<std::int16_t> samples) {
  const Instant now = clock_.now();
  const std::uint64_t frames = samples.size() / 2;
  if (frames == 0) return false;
  {
    std::lock_guard lock(mu_);
    if (consumer_closed_) return true;
    samples.resize(frames * 2);
    // The block is dated back by its length and numbered before the total grows: 480 frames pushed
    // at T were captured from T - 10 ms.
    AudioBlock block{std::move(samples), now - frames_duration(frames), now, total_frames_};
    total_frames_ += frames;
    buffered_frames_ += frames;
    blocks_.push_back(std::move(block));
    while (buffered_frames_ > kQueueCapacityFrames) {
      const std::uint64_t excess = buffered_frames_ - kQueueCapacityFrames;
      AudioBlock& oldest = blocks_.front();
      // A partly trimmed block keeps its index and instant in step with its first remaining frame.
      // With 3080 frames buffered the excess is 200, so an oldest block of 480 frames loses 400
      // samples and its `first_frame` grows by 200.
      if (excess < oldest.frames()) {
        oldest.samples.erase(oldest.samples.begin(), oldest.samples.begin() + static_cast<std::ptrdiff_t>(excess * 2));
        oldest.first_frame += excess;
        oldest.captured_at += frames_duration(excess);
        buffered_frames_ -= excess;
      } else {
        buffered_frames_ -= oldest.frames();
        blocks_.pop_front();
      }
    }
  }
  wake();
  return false;
}

void AudioQueue::wake() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    w = std::move(waiter_);
    waiter_.reset();
    if (!w) stored_wakeup_ = true;
  }
  if (!w) return;
  if (auto h = w->take()) {
    if (w->timer) clock_.cancel(*w->timer);
    std::move(*h).complete({}, static_cast<int>(Wake::retry), std::nullopt);
  }
}

std::optional<AudioBlock> AudioQueue::take_fresh_locked(Instant now) {
  while (!blocks_.empty()) {
    AudioBlock b = std::move(blocks_.front());
    blocks_.pop_front();
    buffered_frames_ -= b.frames();
    // An age of exactly 100 ms still counts as fresh, as does a capture instant later than `now`.
    if (b.captured_at > now || now - b.captured_at <= kStaleAfter) return b;
  }
  return std::nullopt;
}

boost::asio::awaitable<Received> AudioQueue::recv(std::optional<Instant> deadline) {
  auto self = shared_from_this();
  for (;;) {
    // The initiation is a named local (co_await temporaries: see base/async.h).
    auto initiation = [self, deadline](auto h) {
      detail::Initiated<int, std::optional<AudioBlock>> handler(std::move(h));
      std::unique_lock lock(self->mu_);
      // Looking at the queue and registering for the next wake-up happen
      // under one lock, so a push in between cannot be missed.
      const Instant now = self->clock_.now();
      // The order of the checks decides ties: a fresh block is delivered even after closing or
      // past the deadline, and the end of the sound is reported before a timeout.
      if (auto b = self->take_fresh_locked(now)) {
        lock.unlock();
        return std::move(handler).complete({}, static_cast<int>(Wake::ready), std::move(b));
      }
      if (self->producer_closed_) {
        lock.unlock();
        return std::move(handler).complete({}, static_cast<int>(Wake::ready), std::nullopt);
      }
      if (deadline && now >= *deadline) {
        lock.unlock();
        return std::move(handler).complete({}, static_cast<int>(Wake::timed_out), std::nullopt);
      }
      self->stored_wakeup_ = false;
      auto w = std::make_shared<Waiter>();
      // Parked before the timer or a push can reach it.
      w->handler.emplace(std::move(handler).park());
      auto slot = w->handler->cancellation_slot();
      // Weak, so a timer or slot that outlives the wait does not keep the Waiter alive; if it is
      // gone or its handler is taken, they do nothing.
      std::weak_ptr<Waiter> weak = w;
      if (deadline) {
        w->timer = self->clock_.schedule(*deadline, [weak] {
          if (auto ww = weak.lock()) {
            if (auto hh = ww->take()) std::move(*hh).complete({}, static_cast<int>(Wake::timed_out), std::nullopt);
          }
        });
      }
      if (slot.is_connected()) {
        Clock* clock = &self->clock_;
        slot.assign([weak, clock](boost::asio::cancellation_type) {
          if (auto ww = weak.lock()) {
            if (auto hh = ww->take()) {
              if (ww->timer) clock->cancel(*ww->timer);
              std::move(*hh).complete(boost::asio::error::operation_aborted, 0, std::nullopt);
            }
          }
        });
      }
      // There is room for one Waiter, so two recv() calls must not wait at the same time: the
      // later would replace the earlier.
      self->waiter_ = std::move(w);
    };
    using Signature = void(boost::system::error_code, int, std::optional<AudioBlock>);
    // A cancellation leaves here as an exception, since use_awaitable throws on an error code; the
    // other outcomes return the tuple.
    std::tuple<int, std::optional<AudioBlock>> woken =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
            std::move(initiation), boost::asio::use_awaitable);
    Received out;
    switch (static_cast<Wake>(std::get<0>(woken))) {
      case Wake::ready:
        out.block = std::move(std::get<1>(woken));
        co_return out;
      case Wake::timed_out:
        out.timed_out = true;
        co_return out;
      // `deadline` is an instant, not a span, so repeated rounds do not extend the wait.
      case Wake::retry:
        break;
    }
  }
}

void AudioQueue::discard_queued() {
  std::lock_guard lock(mu_);
  // `total_frames_` is kept, so the next block's index shows the dropped frames as a gap.
  blocks_.clear();
  buffered_frames_ = 0;
}

void AudioQueue::close_producing() {
  {
    std::lock_guard lock(mu_);
    // Set before wake(), so that the woken recv() finds it; fresh blocks still queued are
    // delivered first.
    producer_closed_ = true;
  }
  wake();
}

void AudioQueue::close_consuming() {
  std::lock_guard lock(mu_);
  consumer_closed_ = true;
  blocks_.clear();
  buffered_frames_ = 0;
}

std::uint64_t AudioQueue::buffered_frames() const {
  std::lock_guard lock(mu_);
  return buffered_frames_;
}
std::uint64_t AudioQueue::total_frames() const {
  std::lock_guard lock(mu_);
  return total_frames_;
}
std::size_t AudioQueue::queued_blocks() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}
bool AudioQueue::producer_closed() const {
  std::lock_guard lock(mu_);
  return producer_closed_;
}
bool AudioQueue::consumer_closed() const {
  std::lock_guard lock(mu_);
  return consumer_closed_;
}

}  // namespace qs::host::audio
