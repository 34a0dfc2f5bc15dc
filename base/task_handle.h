// A task started on an executor that its owner can abort. The task runs on
// a strand of its own, and the abort emits a terminal cancellation on that
// strand (a cancellation slot is not thread-safe), so that it never races
// the task's own steps; the task stops at its next suspension point (the
// awaited operation ends with operation_aborted and every later co_await
// throws). The handle also tells whether the task has ended. Dropping or
// replacing the handle aborts its task unless it was detached.
//
//   auto h = TaskHandle::spawn(executor, body());
//   h.abort();        // harmless when it already ended, and twice; the
//                     // handle is empty afterwards
//   h.detach();       // the task runs on without a handle
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <source_location>
#include <utility>

#include "base/async.h"
#include "base/escaped.h"

namespace qs {

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&& o) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~TaskHandle() { abort(); }

  // Starts `task` on a new strand of `executor`. An exception that ends it
  // (other than its abort) goes to the process's reporter (base/escaped.h).
  static TaskHandle spawn(const asio::any_io_executor& executor, Task<void> task,
                          const std::source_location& where = std::source_location::current()) {
    auto st = std::make_shared<State>(executor);
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(), [st, where](std::exception_ptr e) {
                     st->done = true;
                     escaped::report(e, where);
                   }));
    TaskHandle h;
    h.st_ = std::move(st);
    return h;
  }

  // Asks the task to stop and empties the handle; harmless when the task
  // has ended or was never started.
  void abort() {
    auto st = std::move(st_);
    if (!st || st->done) return;
    asio::dispatch(st->strand, [st] {
      if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
    });
  }
  // Lets the task run on without a handle.
  void detach() { st_.reset(); }
  // True once the task has returned or stopped, and for an empty handle.
  bool finished() const { return !st_ || st_->done.load(); }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> st_;
};

}  // namespace qs
