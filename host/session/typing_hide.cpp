// The typing-pointer keeper.
#include "host/session/typing_hide.h"

#include <pthread.h>

#include "host/input/window_server.h"

namespace qs::host::session {

Keeper::Keeper(std::optional<Fn> fn, Clock& clock, ThreadStarter start_thread)
    : fn_(std::move(fn)), clock_(clock), start_thread_(std::move(start_thread)) {}

Keeper::~Keeper() {
  std::unique_lock lock(sync_->mu);
  shutdown_ = true;
  sync_->wake_locked();
  // The thread is not joined, so this wait is what keeps the members alive until run has left its
  // loop.
  sync_->cv.wait(lock, [&] { return !running_; });
}

void Keeper::session_started() {
  if (!fn_) return;
  std::lock_guard lock(sync_->mu);
  ++active_;
  if (!started_) {
    // The lock is held across the start, so the new thread waits at its first lock until both
    // flags are settled. The starter must therefore not run the body on the calling thread. After
    // a failed start the next session tries again.
    running_ = true;
    started_ = start_thread_([this] { run(); });
    running_ = started_;
  }
  sync_->wake_locked();
}

void Keeper::session_ended() {
  if (!fn_) return;
  std::lock_guard lock(sync_->mu);
  if (active_ > 0) --active_;
  sync_->wake_locked();
}

std::size_t Keeper::active_sessions() const {
  std::lock_guard lock(sync_->mu);
  return active_;
}

bool Keeper::keeper_started() const {
  std::lock_guard lock(sync_->mu);
  return started_;
}

void Keeper::run() {
  const std::shared_ptr<Sync> keep = sync_;  // outlives the keeper's release
  Sync& sync = *keep;
  std::unique_lock lock(sync.mu);
  for (;;) {
    sync.cv.wait(lock, [&] { return active_ > 0 || shutdown_; });
    if (shutdown_) break;
    // Released for the call, so that sessions can start and end meanwhile.
    lock.unlock();
    (*fn_)(kArgument);
    lock.lock();
    // Taken after the call, so the period counts from its end: a call of 30 ms puts the starts
    // about 280 ms apart.
    const Instant noted = clock_.now();
    while (active_ > 0 && !shutdown_) {
      if (clock_.now() - noted >= kPeriod) break;
      // Wait for the rest of the period, or for a change of the count.
      const std::uint64_t seen = sync.wakeups;
      const Clock::TimerId timer = clock_.schedule(noted + kPeriod, [weak = std::weak_ptr<Sync>(sync_)] {
        if (auto s = weak.lock()) {
          std::lock_guard l(s->mu);
          s->wake_locked();
        }
      });
      // Comparing the count makes a spurious wake-up go back to waiting. A real one rechecks the
      // sessions and the time left.
      sync.cv.wait(lock, [&] { return sync.wakeups != seen; });
      // The timer's callback takes this same mutex, so the timer is cancelled without holding it.
      lock.unlock();
      clock_.cancel(timer);
      lock.lock();
    }
  }
  // The last use of a member: once the lock goes, the destructor may finish, and the unlock then
  // relies on the local reference to Sync.
  running_ = false;
  sync.cv.notify_all();
}

bool start_detached(std::function<void()> body) {
  try {
    std::thread t([body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), "typing-hide");
      body();
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {
Keeper& process_keeper() {
  // Lives for the process: its detached thread never ends.
  static Keeper* keeper = [] {
    std::optional<Keeper::Fn> fn;
    // When the lookup finds nothing, fn stays empty and no thread is started.
    if (auto found = input::lookup()) fn = [f = *found](double v) { f(v); };
    return new Keeper(std::move(fn), real_clock(), start_detached);
  }();
  return *keeper;
}
}  // namespace

void session_started() { process_keeper().session_started(); }
void session_ended() { process_keeper().session_ended(); }

}  // namespace qs::host::session
