// The typing-pointer keeper: while at least one viewer session runs, the
// thread "typing-hide" calls the window server's `SLSDisableCursorObscure`
// (with 0.5) every 250 ms, so that typing does not hide the pointer. Without
// that function (looked up once per process) nothing happens at all.
//
//   session built      -> session::session_started()
//   session released   -> session::session_ended()   (its last step)
//
// `Keeper` is the mechanism with its seams (the function, the clock, the
// thread start) for tests; the free functions use the process-wide one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"

namespace qs::host::session {

inline constexpr Duration kPeriod = std::chrono::milliseconds(250);
inline constexpr double kArgument = 0.5;

class Keeper {
 public:
  using Fn = std::function<void(double)>;
  // Starts `body` on a new thread; false when that failed.
  using ThreadStarter = std::function<bool(std::function<void()> body)>;

  // `fn` none: every operation returns at once.
  Keeper(std::optional<Fn> fn, Clock& clock, ThreadStarter start_thread);
  // Ends a running keeper body (tests; the process-wide keeper lives on).
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  void session_started();
  void session_ended();

  std::size_t active_sessions() const;
  bool keeper_started() const;

  // The thread's body.
  void run();

 private:
  // The lock, its condition and the wake-up count, shared with the period
  // timer (which may fire while the keeper goes away).
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t wakeups = 0;
    void wake_locked() {
      ++wakeups;
      cv.notify_all();
    }
  };

  std::optional<Fn> fn_;
  Clock& clock_;
  ThreadStarter start_thread_;
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::size_t active_ = 0;
  bool started_ = false;
  bool shutdown_ = false;
  bool running_ = false;  // the body runs (or is about to)
};

// A thread starter for the keeper: a detached thread named "typing-hide".
bool start_detached(std::function<void()> body);

// The process-wide keeper (the looked-up function, the real clock).
void session_started();
void session_ended();

}  // namespace qs::host::session
