// Two small cells that tasks share to wake each other:
// - `Wakeup`: a one-shot wake-up. `notify` wakes the one waiting task, or,
//   when none waits, stores one wake-up for the next `wait` (several
//   notifications before a wait still give one wake-up).
// - `Watch<T>`: the latest value with a version. `publish` replaces the value,
//   raises the version by one and wakes every reader waiting for a change;
//   readers take the value and its version and wait for a newer one.
// Both complete their waits by posting to the waiter's executor and honour
// cancellation (the waiting task stops with operation_aborted).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/completion.h"

namespace qs {

class Wakeup {
 public:
  Wakeup() {
    auto [tx, rx] = channel<std::monostate>(1);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify() { tx_.try_send(std::monostate{}); }
  // Waits for a wake-up (one stored earlier completes at once). One waiter
  // at a time.
  boost::asio::awaitable<void> wait() { (void)co_await rx_.recv(); }
  // Takes a stored wake-up without waiting; false when none was stored.
  bool take() { return rx_.try_recv().has_value(); }

 private:
  Sender<std::monostate> tx_;
  Receiver<std::monostate> rx_;
};

template <class T>
class Watch {
 public:
  Watch() : st_(std::make_shared<State>()) {}
  explicit Watch(T initial) : Watch() { st_->value = std::move(initial); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Replaces the value; the version rises by one and waiting readers wake.
  void publish(T value) {
    std::list<Waiter> woken;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(st_->mu);
      st_->value = std::move(value);
      version = ++st_->version;
      woken.splice(woken.end(), st_->waiters);
    }
    for (auto& w : woken) std::move(w.handler).complete({}, version);
  }

  // The value and its version (0 before the first publish).
  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(st_->mu);
    return {st_->value, st_->version};
  }
  T value() const { return get().first; }
  std::uint64_t version() const {
    std::lock_guard lock(st_->mu);
    return st_->version;
  }

  // Completes with the version once it is above `seen` (at once when it
  // already is).
  boost::asio::awaitable<std::uint64_t> changed(std::uint64_t seen) {
    co_return co_await async_changed(seen, boost::asio::use_awaitable);
  }
  template <class Token>
  auto async_changed(std::uint64_t seen, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::uint64_t)>(
        [st = st_, seen](auto handler) {
          start_wait(st, seen, detail::Initiated<std::uint64_t>(std::move(handler)));
        },
        token);
  }

 private:
  template <class... A>
  using Completion = detail::Completion<A...>;

  struct Waiter {
    Waiter(std::uint64_t i, Completion<std::uint64_t> h) : id(i), handler(std::move(h)) {}
    std::uint64_t id;
    Completion<std::uint64_t> handler;
  };
  struct State {
    mutable std::mutex mu;
    T value{};
    std::uint64_t version = 0;
    std::list<Waiter> waiters;  // a list: handlers are never move-assigned
    std::uint64_t next_id = 1;
  };

  static void start_wait(const std::shared_ptr<State>& st, std::uint64_t seen,
                         detail::Initiated<std::uint64_t> handler) {
    std::unique_lock lock(st->mu);
    if (st->version > seen) {
      const std::uint64_t v = st->version;
      lock.unlock();
      std::move(handler).complete({}, v);
      return;
    }
    const std::uint64_t id = st->next_id++;
    st->waiters.emplace_back(id, std::move(handler).park());
    auto slot = st->waiters.back().handler.cancellation_slot();
    if (slot.is_connected()) {
      std::weak_ptr<State> weak = st;
      slot.assign([weak, id](boost::asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::list<Waiter> cancelled;
        {
          std::lock_guard l(s->mu);
          for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
            if (it->id != id) continue;
            cancelled.splice(cancelled.end(), s->waiters, it);
            break;
          }
        }
        for (auto& w : cancelled) std::move(w.handler).complete(boost::asio::error::operation_aborted, 0);
      });
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace qs
