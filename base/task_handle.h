// A task started on an executor that its owner can abort: the abort posts a
// terminal cancellation to the task's executor (a strand, so that the
// cancellation never races the task's own steps), and the task stops at its
// next suspension point. The handle also tells whether the task has ended.
//
//   auto h = TaskHandle::spawn(strand, body());
//   h.abort();        // harmless when it already ended, and twice
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <memory>

#include "base/async.h"

namespace qs {

class TaskHandle {
 public:
  TaskHandle() = default;

  static TaskHandle spawn(asio::any_io_executor executor, Task<void> task) {
    auto st = std::make_shared<State>(executor);
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) { st->done = true; }));
    TaskHandle h;
    h.st_ = std::move(st);
    return h;
  }

  void abort() {
    if (!st_) return;
    asio::post(st_->executor, [st = st_] {
      if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
    });
  }
  bool finished() const { return !st_ || st_->done.load(); }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> st_;
};

}  // namespace qs
