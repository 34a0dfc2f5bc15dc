/*
 * Spreads work over io_context workers, which run handlers, and a pool of threads that grows on
 * demand for jobs that block. One mutex guards the pool's queue and counters; a pool thread that
 * idles too long leaves its id behind, and a later submit joins it. Sleeps park a completion
 * handler in shared state, where the clock's timer and a cancellation compete to take it. The
 * periodic tick waits on such sleeps.
 */
#include "base/async.h"

#include <signal.h>

#include <algorithm>
#include <source_location>

#include "base/escaped.h"

namespace qs {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Workers look at the queue before stopping_, so jobs already queued still run and this join
  // waits for them.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // A notified thread counts as idle until it wakes, hence the comparison with the queue length:
  // with one idle thread and two queued jobs, a second thread starts.
  if (idle_ >= jobs_.size() || live_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  reap_locked();
  ++live_;
  threads_.emplace_back([this] { worker(); });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + (live_ - idle_);
}

void BlockingPool::reap_locked() {
  // Joining under the lock cannot deadlock, because a thread records its id as its last step under
  // mu_ and never takes the lock again.
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures while unlocked; a destructor that called submit would
      // otherwise deadlock.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woke) break;
  }
  --live_;
  // A thread cannot join itself: the next submit (or the destructor) does.
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

BlockingPool& blocking_pool() {
  // Never destroyed: blocking calls may still be running at process exit.
  static auto* pool = new BlockingPool(512);
  return *pool;
}

Runtime::Runtime(unsigned workers) : ctx_(static_cast<int>(workers ? workers : std::max(1u, std::thread::hardware_concurrency()))) {
  ignore_sigpipe();
  unsigned n = workers ? workers : std::max(1u, std::thread::hardware_concurrency());
  // Keeps run() from returning while no work is pending, so it must precede the workers.
  guard_.emplace(ctx_.get_executor());
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      // A handler that throws: with a reporter of escaped exceptions (the
      // viewer's panic hook, set before its runtime is built) it is reported
      // and the worker goes on; otherwise nothing catches it and it ends the
      // process where it was thrown, as before.
      while (true) {
        if (!escaped::has_reporter()) {
          ctx_.run();
          return;
        }
        try {
          ctx_.run();
          return;
        } catch (...) {
          escaped::report(std::current_exception(), std::source_location::current());
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  ctx_.stop();
  // Must not run on a worker, which cannot join itself. A second call finds no threads left.
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

namespace detail {
namespace {
struct SleepState {
  std::mutex mu;
  std::optional<Completion<>> handler;
  Clock::TimerId id = 0;
};

// Whoever empties the optional first completes the handler; a later caller returns. Completion
// happens after unlocking.
void complete_sleep(const std::shared_ptr<SleepState>& st, boost::system::error_code ec) {
  std::optional<Completion<>> taken;
  {
    std::lock_guard lock(st->mu);
    if (!st->handler) return;
    taken.emplace(std::move(*st->handler));
    st->handler.reset();
  }
  std::move(*taken).complete(ec);
}
}  // namespace

void start_sleep(Clock& clock, Instant deadline, Completion<> handler) {
  auto slot = handler.cancellation_slot();
  auto st = std::make_shared<SleepState>();
  st->handler.emplace(std::move(handler));
  // Held until the id is stored and the cancellation handler installed: a deadline already past
  // may fire on another thread at once, and complete_sleep then waits here.
  std::lock_guard lock(st->mu);
  st->id = clock.schedule(deadline, [st] { complete_sleep(st, {}); });
  if (slot.is_connected()) {
    slot.assign([st, &clock](asio::cancellation_type) {
      Clock::TimerId id;
      {
        std::lock_guard l(st->mu);
        id = st->id;
      }
      if (clock.cancel(id)) complete_sleep(st, asio::error::operation_aborted);
    });
  }
}
}  // namespace detail

// With a period of 10 and a deadline of 100, waking at 103 sets the next deadline to 110, so
// lateness does not add up; waking at 125 sets 135. Both return 100. A cancelled wait throws
// before next_ changes.
Task<Instant> Interval::tick() {
  Instant now = clock_.now();
  if (!next_) {
    next_ = now + period_;
    co_return now;
  }
  Instant due = *next_;
  if (due > now) co_await async_sleep_until(clock_, due);
  now = clock_.now();
  Instant next = due + period_;
  if (next <= now) next = now + period_;
  next_ = next;
  co_return due;
}

}  // namespace qs
