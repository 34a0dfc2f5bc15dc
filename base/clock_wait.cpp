/*
 * Turns timers of a Clock into blocking waits: a callback scheduled for the deadline signals an
 * object on which the calling thread is parked, and the timer is cancelled once the wait is over.
 * The callback shares ownership of that object, so it stays alive for as long as either side holds
 * it. A deadline already reached needs no timer.
 */
#include "base/clock_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qs {

void block_until(Clock& clock, Instant deadline) {
  if (clock.now() >= deadline) return;
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto flag = std::make_shared<Flag>();
  const Clock::TimerId timer = clock.schedule(deadline, [flag] {
    std::lock_guard lock(flag->mu);
    flag->fired = true;
    flag->cv.notify_all();
  });
  {
    std::unique_lock lock(flag->mu);
    flag->cv.wait(lock, [&] { return flag->fired; });
  }
  clock.cancel(timer);
}

namespace {
// An eventfd the deadline's timer signals; closed when the last holder (the
// waiter or a timer that has not run) lets go.
struct Wakeup {
  int fd = -1;
  ~Wakeup() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<bool> wait_ready(int fd, short events, Clock& clock, Instant deadline) {
  if (clock.now() >= deadline) {
    pollfd p{fd, events, 0};
    int n;
    // The zero timeout looks once without blocking, so a descriptor that is already ready still
    // gives true after the deadline.
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno_text(errno));
    return n > 0;
  }
  auto wake = std::make_shared<Wakeup>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return fail(errno_text(errno));
  const Clock::TimerId timer = clock.schedule(deadline, [wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  });
  pollfd p[2] = {{fd, events, 0}, {wake->fd, POLLIN, 0}};
  Result<bool> result = false;
  for (;;) {
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail(errno_text(errno));
      break;
    }
    // Tested before the eventfd: when one poll reports both, readiness wins over the deadline.
    if (p[0].revents != 0) {
      result = true;
      break;
    }
    if (p[1].revents != 0) {
      result = false;
      break;
    }
  }
  clock.cancel(timer);
  return result;
}

}  // namespace qs
