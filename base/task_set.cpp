/*
 * Runs each named task on a strand of its own and turns its end, by result or by exception, into a
 * TaskEnd on one unbounded queue that next() reads. The completion handlers share ownership of the
 * State, so tasks may still end after the TaskSet is gone. A mutex guards the running map and the
 * cancelling flag.
 */
#include "base/task_set.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace qs {

namespace asio = boost::asio;

struct TaskSet::State {
  struct Entry {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {
    auto [tx, rx] = unbounded_channel<TaskEnd>();
    ends_tx = std::move(tx);
    ends_rx = std::move(rx);
  }
  asio::any_io_executor ex;
  mutable std::mutex mu;
  std::map<std::uint64_t, Entry> running;
  std::uint64_t next_id = 1;
  bool cancelling = false;
  UnboundedSender<TaskEnd> ends_tx;
  Receiver<TaskEnd> ends_rx;

  void finished(std::uint64_t id, std::string name, std::exception_ptr e, Result<void> r) {
    std::lock_guard lock(mu);
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        // An abort counts as "cancelled" only after cancel_all; before that it is reported like
        // other exceptions.
        if (se.code() == asio::error::operation_aborted && cancelling)
          r = fail("cancelled");
        else
          r = fail(std::string("task ended by an exception: ") + se.what());
      } catch (const std::exception& ex) {
        r = fail(std::string("task ended by an exception: ") + ex.what());
      } catch (...) {
        r = fail("task ended by an unknown exception");
      }
    }
    // Queued and erased under one lock, so next() cannot find the map empty while an end is still
    // to be queued.
    ends_tx.send(TaskEnd{std::move(name), std::move(r)});
    running.erase(id);
  }
};

TaskSet::TaskSet(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(std::string name, asio::awaitable<Result<void>> task) {
  std::uint64_t id;
  State::Entry entry{asio::make_strand(st_->ex), std::make_shared<asio::cancellation_signal>()};
  {
    std::lock_guard lock(st_->mu);
    id = st_->next_id++;
    // Registered before the task starts, so finished() has an entry to erase.
    st_->running.emplace(id, entry);
  }
  asio::co_spawn(entry.strand, std::move(task),
                 asio::bind_cancellation_slot(
                     entry.signal->slot(),
                     [st = st_, id, name = std::move(name), keep = entry.signal](
                         std::exception_ptr e, Result<void> r) mutable {
                       st->finished(id, std::move(name), e, std::move(r));
                     }));
}

void TaskSet::spawn(std::string name, asio::awaitable<void> task) {
  // The task is a parameter, not a capture: the coroutine frame keeps parameters, while captures
  // would die with the temporary lambda.
  spawn(std::move(name), [](asio::awaitable<void> t) -> asio::awaitable<Result<void>> {
    co_await std::move(t);
    co_return Result<void>{};
  }(std::move(task)));
}

asio::awaitable<std::optional<TaskEnd>> TaskSet::next() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->running.empty() && st_->ends_rx.size() == 0) co_return std::nullopt;
  }
  co_return co_await st_->ends_rx.recv();
}

asio::awaitable<std::optional<TaskEnd>> TaskSet::first_failure() {
  while (auto end = co_await next())
    if (end->failed()) co_return end;
  co_return std::nullopt;
}

void TaskSet::cancel_all() {
  std::lock_guard lock(st_->mu);
  // Stays set, so aborts of tasks spawned later also read as "cancelled".
  st_->cancelling = true;
  // The signal must be emitted on its task's strand. post, unlike dispatch, does not run it
  // inline, where a task ending at once would lock mu again.
  for (auto& [id, e] : st_->running)
    asio::post(e.strand, [sig = e.signal] { sig->emit(asio::cancellation_type::terminal); });
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(st_->mu);
  return st_->running.size();
}

}  // namespace qs
