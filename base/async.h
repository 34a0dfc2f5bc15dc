// The async runtime on Boost.Asio: one multi-threaded io_context per program,
// a blocking pool for work that must not run on its workers (file I/O,
// libcurl, process waits), and clock-driven sleeps that honour cancellation.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/completion.h"

namespace qs {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// Temporaries in co_await expressions. GCC 12 may destroy an object created
// inside a co_await expression twice: a class or lambda temporary passed by
// value to the awaited call, or a closure that an initiation takes. For an
// object that owns memory (a string, a vector, a shared pointer) that is a
// double free. So such objects stay out of the expression: the awaitable is
// made apart and awaited by name,
//   auto sending = send_control(std::move(channel), message);
//   co_await std::move(sending);
// lambdas and arguments are named locals, or the callee takes references.
// Code that does this for that reason points here instead of repeating it.

// Ignores SIGPIPE for the whole process: a write to a closed pipe or socket
// then fails with EPIPE instead of killing the program.
void ignore_sigpipe();

// Threads for blocking calls: started on demand up to a maximum, ended after
// being idle for a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t thread_count() const;
  // Jobs queued or running now (a test's way to wait for offloaded work).
  std::size_t busy() const;

 private:
  void worker();
  void reap_locked();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// The process-wide blocking pool (up to 512 threads).
BlockingPool& blocking_pool();

// One io_context with a worker thread per processor (or `workers`).
class Runtime {
 public:
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs `task` on the runtime and waits for its result. Call it from a
  // thread that is not one of the workers (typically main). An exception
  // that escapes the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(ctx_, std::move(task), [&done](std::exception_ptr e, auto... v) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(v)...);
    });
    return fut.get();
  }

  // Stops the workers; pending work is dropped.
  void stop();

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

// Runs `f` on the blocking pool and resumes the awaiting task on its own
// executor with f's result (or rethrows what f threw). A job still running
// when its runtime ends resumes nothing, and its awaiting frame, which the job
// may read, is kept rather than freed (see Completion).
//
// `f` stays in this coroutine's frame, which outlives the pool job (the job
// holds the handler that resumes the frame), and the initiation only captures
// its address, which a double destruction leaves harmless (see the
// temporaries rule above). Callers whose job owns memory pass it as a named
// local for the same reason.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  F* job = &f;
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                  void(boost::system::error_code, std::exception_ptr,
                                                       std::optional<Value>)>(
      [job](auto handler) {
        using Done = detail::Initiated<std::exception_ptr, std::optional<Value>>;
        auto done = std::make_shared<detail::Completion<std::exception_ptr, std::optional<Value>>>(
            Done(std::move(handler)).park(detail::OrphanOnShutdown{}));
        blocking_pool().submit([job, done] {
          std::exception_ptr err;
          std::optional<Value> value;
          try {
            if constexpr (std::is_void_v<R>) {
              (*job)();
              value.emplace();
            } else {
              value.emplace((*job)());
            }
          } catch (...) {
            err = std::current_exception();
          }
          std::move(*done).complete({}, err, std::move(value));
        });
      },
      asio::use_awaitable);
  if (std::get<0>(result)) std::rethrow_exception(std::get<0>(result));
  if constexpr (!std::is_void_v<R>) co_return std::move(*std::get<1>(result));
}

namespace detail {
void start_sleep(Clock& clock, Instant deadline, Completion<> handler);
}  // namespace detail

// Waits until `deadline` on `clock`. Cancelling the awaiting task ends the
// wait with asio::error::operation_aborted (thrown, as Asio does).
template <class Token = const asio::use_awaitable_t<>&>
auto async_sleep_until(Clock& clock, Instant deadline, Token&& token = asio::use_awaitable) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&clock, deadline](auto handler) {
        detail::start_sleep(clock, deadline, detail::Initiated<>(std::move(handler)).park());
      },
      token);
}

inline Task<void> sleep_until(Clock& clock, Instant deadline) {
  co_await async_sleep_until(clock, deadline);
}
inline Task<void> sleep_for(Clock& clock, Duration d) {
  co_await async_sleep_until(clock, clock.now() + d);
}

// A periodic tick: the first tick() completes at once, then every `period`
// after the previous deadline. When the task falls behind by more than a
// period, missed ticks are skipped rather than fired in a burst.
class Interval {
 public:
  Interval(Clock& clock, Duration period) : clock_(clock), period_(period) {}
  Task<Instant> tick();
  void reset() { next_.reset(); }

 private:
  Clock& clock_;
  Duration period_;
  std::optional<Instant> next_;
};

}  // namespace qs
