// A command channel for a dedicated OS thread (the input thread, the
// controller passthrough): many senders, one receiver that blocks. Bounded
// by a capacity (`kUnbounded` for none). Senders use `try_send` (never
// waits) except the one path that may wait for room (`send_blocking`). The
// receiver sees the end once every sender is gone and the queue is empty;
// when the receiver is gone, sends fail and what was queued is dropped
// (replies unanswered). `recv_until` waits at most until a deadline of an
// injectable clock, so that a thread's timers run on a virtual clock in
// tests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/send_result.h"

namespace qs {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {
template <class T>
struct CommandQueue {
  explicit CommandQueue(std::size_t capacity) : capacity(capacity) {}
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<detail::CommandQueue<T>> q) : q_(std::move(q)) { attach(); }
  CommandSender(const CommandSender& o) : q_(o.q_) { attach(); }
  CommandSender(CommandSender&& o) noexcept : q_(std::move(o.q_)) {}
  CommandSender& operator=(CommandSender o) {
    std::swap(q_, o.q_);
    return *this;
  }
  ~CommandSender() {
    if (!q_) return;
    std::lock_guard lock(q_->mu);
    if (--q_->senders == 0) q_->readable.notify_all();
  }

  SendResult try_send(T value) {
    std::lock_guard lock(q_->mu);
    if (q_->receiver_gone) return SendResult::Closed;
    if (q_->items.size() >= q_->capacity) return SendResult::Full;
    q_->items.push_back(std::move(value));
    q_->readable.notify_one();
    return SendResult::Sent;
  }

  // Waits for room; false when the receiver is gone (the value is dropped).
  bool send_blocking(T value) {
    std::unique_lock lock(q_->mu);
    q_->writable.wait(lock, [&] { return q_->receiver_gone || q_->items.size() < q_->capacity; });
    if (q_->receiver_gone) return false;
    q_->items.push_back(std::move(value));
    q_->readable.notify_one();
    return true;
  }

 private:
  void attach() {
    std::lock_guard lock(q_->mu);
    ++q_->senders;
  }
  std::shared_ptr<detail::CommandQueue<T>> q_;
};

template <class T>
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::CommandQueue<T>> q) : q_(std::move(q)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver() { close(); }

  // The next value; nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(q_->mu);
    q_->readable.wait(lock, [&] { return !q_->items.empty() || q_->senders == 0; });
    return take(lock);
  }
  // The next value, waiting at most until `deadline` on `clock`. Sets
  // `timed_out` when the deadline passed with nothing queued; nullopt
  // without `timed_out` is the end (every sender gone, nothing queued).
  std::optional<T> recv_until(Clock& clock, Instant deadline, bool& timed_out) {
    timed_out = false;
    if (clock.now() >= deadline) {
      std::unique_lock lock(q_->mu);
      auto value = take(lock);
      if (!value && q_->senders != 0) timed_out = true;
      return value;
    }
    auto fired = std::make_shared<bool>(false);
    // The timer is scheduled and cancelled outside the queue's lock: a
    // virtual clock fires its timers from the thread that advances it.
    const Clock::TimerId timer = clock.schedule(deadline, [q = q_, fired] {
      std::lock_guard lock(q->mu);
      *fired = true;
      q->readable.notify_all();
    });
    std::optional<T> value;
    {
      std::unique_lock lock(q_->mu);
      q_->readable.wait(lock, [&] { return !q_->items.empty() || q_->senders == 0 || *fired; });
      value = take(lock);
      if (!value && q_->senders != 0) timed_out = true;
    }
    clock.cancel(timer);
    return value;
  }
  // The next value if one is queued.
  std::optional<T> try_recv() {
    std::unique_lock lock(q_->mu);
    return take(lock);
  }
  // From now on sends fail; queued values are dropped.
  void close() {
    if (!q_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(q_->mu);
      q_->receiver_gone = true;
      dropped.swap(q_->items);
      q_->writable.notify_all();
    }
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (q_->items.empty()) return std::nullopt;
    T v = std::move(q_->items.front());
    q_->items.pop_front();
    q_->writable.notify_one();
    return v;
  }
  std::shared_ptr<detail::CommandQueue<T>> q_;
};

template <class T>
std::pair<CommandSender<T>, CommandReceiver<T>> make_command_channel(std::size_t capacity) {
  auto q = std::make_shared<detail::CommandQueue<T>>(capacity);
  return {CommandSender<T>(q), CommandReceiver<T>(q)};
}

}  // namespace qs
