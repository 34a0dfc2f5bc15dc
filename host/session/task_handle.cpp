/*
 * Runs a coroutine on a strand and lets its owner cancel it. The handle and the completion
 * callback share one state block, so it stays alive whichever goes first.
 */
#include "host/session/task_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

namespace qs::session {

namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand: a cancellation slot is not thread-safe.
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
};

TaskHandle& TaskHandle::operator=(TaskHandle&& o) noexcept {
  if (this != &o) {
    abort();
    st_ = std::move(o.st_);
  }
  return *this;
}

TaskHandle TaskHandle::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  TaskHandle h;
  h.st_ = std::make_shared<State>(ex);
  auto st = h.st_;
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) { st->done = true; }));
  return h;
}

void TaskHandle::abort() {
  // Moving the state out makes a second abort do nothing, and finished answers true from here on,
  // even while the task is still stopping.
  auto st = std::move(st_);
  if (!st || st->done) return;
  asio::dispatch(st->strand, [st] {
    // Checked again on the strand, as the task may have ended since the first look.
    if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !st_ || st_->done; }

}  // namespace qs::session
