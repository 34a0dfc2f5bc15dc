// A handle on one task that a session starts: the task runs on its own strand
// of the executor; `abort` asks it to stop at its next suspension point (the
// awaited operation ends with operation_aborted, and every later co_await
// throws). Dropping the handle aborts the task unless it was detached.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

namespace qs::session {

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&& o) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept;
  ~TaskHandle() { abort(); }

  // Starts `task` on a new strand of `ex`.
  static TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

  // Asks the task to stop; harmless when it has ended or was never started.
  void abort();
  // Lets the task run on without a handle.
  void detach() { st_.reset(); }
  // True once the task has returned or stopped.
  bool finished() const;
  explicit operator bool() const { return st_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace qs::session
