// Helpers for sans-I/O cores driven on an Asio strand: running a step on
// the strand from a task, and the core's one pending deadline on an
// injectable clock.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "base/async.h"
#include "base/clock.h"

namespace qs {

namespace detail {
// `f` as a coroutine, held by a shared pointer rather than passed as a
// closure (co_await temporaries: see base/async.h).
template <class F>
Task<std::invoke_result_t<F&>> call_shared(std::shared_ptr<F> f) {
  co_return (*f)();
}
}  // namespace detail

// Runs `task` on `strand` and hands its result to the awaiting task; a
// cancellation of the awaiting task reaches `task` on its strand.
//
// Asio's own forwarding (co_spawn with use_awaitable) posts a raw pointer
// to state that the awaiting task frees as soon as the spawned one has
// completed; a cancellation that comes just before that completion (a
// session torn down while one of its steps runs elsewhere) then emits on
// freed memory. Here the forwarded cancellation owns the signal it emits.
template <class T>
Task<T> await_on(asio::any_io_executor strand, Task<T> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected())
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  co_return co_await asio::co_spawn(strand, std::move(task),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

// Runs `f` on `executor` (a strand, typically) and hands its result to the
// awaiting task. `f` does not suspend, so the awaiting task's cancellation
// is not passed on: it takes effect when the result is back.
template <class F>
Task<std::invoke_result_t<F&>> run_on(const asio::any_io_executor& executor, F f) {
  return asio::co_spawn(executor, detail::call_shared(std::make_shared<F>(std::move(f))),
                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The one pending deadline of a sans-I/O core on an injectable clock: when
// it comes, `on_due` runs on `executor`. Setting a new deadline replaces the
// old one; setting the same one changes nothing. Use it from `executor`.
class DeadlineTimer : public std::enable_shared_from_this<DeadlineTimer> {
 public:
  static std::shared_ptr<DeadlineTimer> create(Clock& clock, asio::any_io_executor executor,
                                               std::function<void()> on_due) {
    return std::shared_ptr<DeadlineTimer>(new DeadlineTimer(clock, std::move(executor), std::move(on_due)));
  }
  ~DeadlineTimer() { cancel(); }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  void set(std::optional<Instant> at);
  void cancel();
  std::optional<Instant> deadline() const { return deadline_; }

 private:
  DeadlineTimer(Clock& clock, asio::any_io_executor executor, std::function<void()> on_due)
      : clock_(clock), executor_(std::move(executor)), on_due_(std::move(on_due)) {}
  Clock& clock_;
  asio::any_io_executor executor_;
  std::function<void()> on_due_;
  std::optional<Clock::TimerId> timer_;
  std::optional<Instant> deadline_;
};

}  // namespace qs
