// A set of named tasks that run on one executor. The owner waits for the
// next task to end (or the first to fail) and can cancel them all; a task
// that throws is reported as a failure, never lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/result.h"

namespace qs {

struct TaskEnd {
  std::string name;
  Result<void> outcome;
  bool failed() const { return !outcome.has_value(); }
};

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor ex);
  // Cancels every task still running.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(std::string name, boost::asio::awaitable<Result<void>> task);
  void spawn(std::string name, boost::asio::awaitable<void> task);

  // The next task to end; nullopt when none is running.
  boost::asio::awaitable<std::optional<TaskEnd>> next();
  // Waits until a task fails (returns it) or all have ended well (nullopt).
  boost::asio::awaitable<std::optional<TaskEnd>> first_failure();

  // Asks every running task to stop (terminal cancellation). Their ends are
  // still reported by next(), with the outcome "cancelled" when they stopped
  // by the cancellation.
  void cancel_all();
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The one-queue pattern: a loop that waits on several sources reads a single
// unbounded queue of its own event type, and each source is pumped into it.
// Pumps every value of `from` into `to`, wrapped by `wrap(value)`; when `from`
// ends and `on_end` is given, sends `on_end()`.
template <class T, class E, class Wrap>
boost::asio::awaitable<void> pump(Receiver<T> from, UnboundedSender<E> to, Wrap wrap) {
  while (auto v = co_await from.recv())
    if (!to.send(wrap(std::move(*v)))) co_return;
}
template <class T, class E, class Wrap, class OnEnd>
boost::asio::awaitable<void> pump(Receiver<T> from, UnboundedSender<E> to, Wrap wrap, OnEnd on_end) {
  while (auto v = co_await from.recv())
    if (!to.send(wrap(std::move(*v)))) co_return;
  to.send(on_end());
}

}  // namespace qs
