// Queues between tasks, with the semantics the system relies on:
// - a bounded queue's send waits while the queue is full, and fails at once
//   (returns false) when the receiver is gone or closed;
// - an unbounded queue's send never waits;
// - receive takes what is queued even after every sender is gone, and only
//   then reports the end (nullopt). Nothing queued is ever lost to a close.
// One receiver, any number of senders (senders are copyable).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/completion.h"
#include "base/send_result.h"

namespace qs {

namespace detail {

template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  // Handlers parked on the queue; operations start with the Initiated ones.
  using RecvHandler = Completion<std::optional<T>>;
  using SendHandler = Completion<bool>;
  using StartRecv = Initiated<std::optional<T>>;
  using StartSend = Initiated<bool>;

  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    std::optional<RecvHandler> wake;
    {
      std::lock_guard lock(mu_);
      if (--senders_ == 0 && receiver_) wake.emplace(take_receiver());
    }
    if (wake) std::move(*wake).complete({}, std::nullopt);
  }

  // Receiver dropped or closed: waiting senders fail; queued values stay
  // readable if the receiver is only closed.
  void close_receiving(bool drop_values) {
    std::list<Waiter> failed;
    {
      std::lock_guard lock(mu_);
      receiver_open_ = false;
      failed.swap(waiting_senders_);
      if (drop_values) queue_.clear();
    }
    for (auto& w : failed) std::move(w.handler).complete({}, false);
  }

  SendResult try_send(T& value) {
    std::optional<RecvHandler> wake;
    {
      std::lock_guard lock(mu_);
      if (!receiver_open_) return SendResult::Closed;
      if (receiver_) {
        wake.emplace(take_receiver());
      } else {
        if (capacity_ && queue_.size() >= capacity_) return SendResult::Full;
        queue_.push_back(std::move(value));
        return SendResult::Sent;
      }
    }
    std::move(*wake).complete({}, std::optional<T>(std::move(value)));
    return SendResult::Sent;
  }

  void start_send(T value, StartSend handler) {
    switch (try_send(value)) {
      case SendResult::Sent:
        return std::move(handler).complete({}, true);
      case SendResult::Closed:
        return std::move(handler).complete({}, false);
      case SendResult::Full:
        break;
    }
    std::lock_guard lock(mu_);
    // The receiver may have made room or closed since try_send.
    if (!receiver_open_) {
      std::move(handler).complete({}, false);
      return;
    }
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(value));
      std::move(handler).complete({}, true);
      return;
    }
    std::uint64_t id = next_waiter_++;
    SendHandler parked = std::move(handler).park();
    auto slot = parked.cancellation_slot();
    waiting_senders_.emplace_back(id, std::move(value), std::move(parked));
    if (slot.is_connected()) {
      std::weak_ptr<ChannelState> weak = this->shared_from_this();
      slot.assign([weak, id](boost::asio::cancellation_type) {
        if (auto st = weak.lock()) st->cancel_send(id);
      });
    }
  }

  std::optional<T> try_recv() {
    std::optional<SendHandler> admitted;
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return std::nullopt;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      admit_waiting_sender_locked(admitted);
    }
    if (admitted) std::move(*admitted).complete({}, true);
    return out;
  }

  void start_recv(StartRecv handler) {
    std::optional<SendHandler> admitted;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        std::optional<T> v(std::move(queue_.front()));
        queue_.pop_front();
        admit_waiting_sender_locked(admitted);
        std::move(handler).complete({}, std::move(v));
      } else if (senders_ == 0 || !receiver_open_) {
        std::move(handler).complete({}, std::nullopt);
      } else {
        receiver_.emplace(std::move(handler).park());
        auto slot = receiver_->cancellation_slot();
        if (slot.is_connected()) {
          std::weak_ptr<ChannelState> weak = this->shared_from_this();
          slot.assign([weak](boost::asio::cancellation_type) {
            if (auto st = weak.lock()) st->cancel_recv();
          });
        }
      }
    }
    if (admitted) std::move(*admitted).complete({}, true);
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return !receiver_open_ || senders_ == 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    Waiter(std::uint64_t i, T v, SendHandler h) : id(i), value(std::move(v)), handler(std::move(h)) {}
    std::uint64_t id;
    T value;
    SendHandler handler;
  };

  // Requires a waiting receiver and the lock.
  RecvHandler take_receiver() {
    RecvHandler h(std::move(*receiver_));
    receiver_.reset();
    return h;
  }

  // Moves the first waiting sender's value into the queue when there is room.
  void admit_waiting_sender_locked(std::optional<SendHandler>& admitted) {
    if (waiting_senders_.empty() || (capacity_ && queue_.size() >= capacity_)) return;
    auto& w = waiting_senders_.front();
    queue_.push_back(std::move(w.value));
    admitted.emplace(std::move(w.handler));
    waiting_senders_.pop_front();
  }

  void cancel_recv() {
    std::optional<RecvHandler> h;
    {
      std::lock_guard lock(mu_);
      if (receiver_) h.emplace(take_receiver());
    }
    if (h) std::move(*h).complete(boost::asio::error::operation_aborted, std::nullopt);
  }

  void cancel_send(std::uint64_t id) {
    std::optional<SendHandler> h;
    {
      std::lock_guard lock(mu_);
      for (auto it = waiting_senders_.begin(); it != waiting_senders_.end(); ++it) {
        if (it->id == id) {
          h.emplace(std::move(it->handler));
          waiting_senders_.erase(it);
          break;
        }
      }
    }
    if (h) std::move(*h).complete(boost::asio::error::operation_aborted, false);
  }

  const std::size_t capacity_;  // 0: unbounded
  mutable std::mutex mu_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  bool receiver_open_ = true;
  std::optional<RecvHandler> receiver_;
  std::list<Waiter> waiting_senders_;  // a list: handlers must never be move-assigned
  std::uint64_t next_waiter_ = 1;
};

template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {
    if (st_) st_->add_sender();
  }
  SenderBase(const SenderBase& o) : SenderBase(o.st_) {}
  SenderBase(SenderBase&& o) noexcept : st_(std::move(o.st_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderBase() { reset(); }

  // Drops this sender; when it was the last one the receiver sees the end.
  void reset() {
    if (st_) st_->drop_sender();
    st_.reset();
  }
  bool is_closed() const { return !st_ || st_->is_closed(); }
  explicit operator bool() const { return st_ != nullptr; }

 protected:
  std::shared_ptr<ChannelState<T>> st_;
};

}  // namespace detail

// Sender of a bounded queue.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for room; false when the receiver is gone (the value is dropped).
  boost::asio::awaitable<bool> send(T value) {
    co_return co_await async_send(std::move(value), boost::asio::use_awaitable);
  }
  template <class Token>
  auto async_send(T value, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        [st = this->st_](auto handler, T v) {
          detail::Initiated<bool> c(std::move(handler));
          if (!st) return std::move(c).complete({}, false);
          st->start_send(std::move(v), std::move(c));
        },
        token, std::move(value));
  }
  // Never waits; the value is moved from only when it was sent.
  SendResult try_send(T&& value) { return this->st_ ? this->st_->try_send(value) : SendResult::Closed; }
};

// Sender of an unbounded queue: send never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // False when the receiver is gone (the value is dropped).
  bool send(T value) { return this->st_ && this->st_->try_send(value) == SendResult::Sent; }
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nullopt once every sender is gone (or the queue was
  // closed) and nothing is left queued.
  boost::asio::awaitable<std::optional<T>> recv() {
    co_return co_await async_recv(boost::asio::use_awaitable);
  }
  template <class Token>
  auto async_recv(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [st = st_](auto handler) {
          st->start_recv(detail::Initiated<std::optional<T>>(std::move(handler)));
        },
        token);
  }
  std::optional<T> try_recv() { return st_->try_recv(); }

  // Stops new sends (they fail at once); what is queued can still be received.
  void close() { st_->close_receiving(false); }
  bool is_closed() const { return st_->is_closed(); }
  std::size_t size() const { return st_->size(); }

 private:
  void drop() {
    if (st_) st_->close_receiving(true);
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A queue that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity ? capacity : 1);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace qs
