/*
 * Starts programs with posix_spawn and follows each through a pidfd, which a blocking wait, poll
 * and asio can all watch. spawn builds the Child that the waiting and signalling methods work on;
 * the first successful wait stores the exit status, and later calls answer from that instead of
 * asking the kernel again. run_capture sits on top: it wires three pipes to the child, serves them
 * from one poll loop together with the time limits, and reaps the child before it returns a
 * result. wait_async does the same waiting for coroutines without blocking a thread.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async.h"
#include "base/process_wait.h"

#include <boost/asio/posix/stream_descriptor.hpp>

extern char** environ;

namespace qs {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A write to a pipe whose reader has gone fails with EPIPE instead of ending
// the program: the SIGPIPE it raises is held back for this thread and taken
// away again, so callers need not have SIGPIPE ignored process-wide.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only, before, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was already pending before the write belongs to someone else, so it is noted
  // here and left pending afterwards.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t put = ::write(fd, data, size);
  const int err = errno;
  // The signal has to be consumed while it is still blocked; restoring the old mask first would
  // deliver it. The zero timeout makes sigtimedwait a poll that cannot block.
  if (put < 0 && err == EPIPE && !was_pending) {
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The signal calls above may overwrite errno, and run_capture reads it after a failed write to
  // tell EAGAIN and EINTR from a closed pipe.
  errno = err;
  return put;
}
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// si_status holds the exit code only for CLD_EXITED. The waits here ask for WEXITED alone, so
// stops and continues are not reported and any other code means death by a signal, whose number is
// then in si_status.
ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exited = true;
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// A negative number stands for "nothing owned", so resetting an empty holder closes nothing.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC is set in the same call that creates the pipe, so a program started meanwhile by
  // another thread cannot inherit either end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> open_dev_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("cannot open /dev/null: " + errno_text(errno));
  return UniqueFd(fd);
}

// Copies this process's environment without the names in `changes`, then appends those that have a
// value. A name mapped to nullopt is thereby removed, and a replaced variable appears once, at the
// end.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (changes.count(name)) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

std::string ExitStatus::to_string() const {
  if (exited) return "exit status " + std::to_string(code);
  // sigabbrev_np gives the name without its prefix, so signal 9 becomes "killed by signal
  // SIGKILL"; it gives null for a signal with no name, and the number is printed instead.
  const char* name = sigabbrev_np(signal);
  return std::string("killed by signal ") + (name ? std::string("SIG") + name : std::to_string(signal));
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
  // Without this test, self-assignment would destroy the child and then move from the destroyed
  // object. Otherwise the child held so far is given up as in the destructor and reaped in the
  // background.
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  // Only a child that was started and not yet waited for needs this. The pidfd is released to the
  // task, which closes it after the wait, so it outlives this object.
  if (pid_ > 0 && !status_ && pidfd_) {
    // Reap it when it ends, so that no zombie stays behind.
    int fd = pidfd_.release();
    blocking_pool().submit([fd] {
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED);
      ::close(fd);
    });
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (!pidfd_) return fail("no child process to wait for");
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) break;
    // A signal handler may interrupt the wait; that is no failure, so it is tried again.
    if (errno != EINTR) return fail("cannot wait for process " + std::to_string(pid_) + ": " + errno_text(errno));
  }
  status_ = from_siginfo(info);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (!pidfd_) return fail("no child process to wait for");
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0)
    return fail("cannot wait for process " + std::to_string(pid_) + ": " + errno_text(errno));
  // With WNOHANG, waitid also succeeds when the child is still running and leaves si_pid at zero,
  // which is why `info` is zeroed beforehand.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = from_siginfo(info);
  return std::optional<ExitStatus>(*status_);
}

Result<void> Child::signal(int sig) {
  // After the child is reaped its stored status blocks further signals. Until then the pidfd names
  // exactly this process, even if the pid were reused.
  if (status_ || !pidfd_) return fail("the process has already ended");
  if (pidfd_send_signal(pidfd_.get(), sig) != 0)
    return fail("cannot signal process " + std::to_string(pid_) + ": " + errno_text(errno));
  return {};
}

Result<std::string> current_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(errno_text(errno));
    // readlink cuts a long path silently and adds no terminator. A result that fills the buffer
    // may be cut, so only a shorter one is accepted; otherwise the buffer doubles, from 4096 to
    // 8192 and so on.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<Child> spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("no program to start");
  const std::string& program = options.argv[0];

  SpawnSetup setup;
  // The child starts with default signal handling and nothing blocked, even
  // though this process ignores SIGPIPE.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // The mask and the default set take effect only when their flags are set.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Copies of the passed descriptors go above every target first, so that
  // no dup2 can overwrite a source that is still needed; everything from
  // there up is closed in the child.
  int top = 2;
  for (const auto& [child_fd, parent_fd] : options.fds) {
    if (child_fd < 0 || parent_fd < 0) return fail("invalid descriptor for the child");
    top = std::max(top, child_fd);
  }
  std::vector<UniqueFd> sources;
  for (const auto& [child_fd, parent_fd] : options.fds) {
    // With targets 0, 1 and 5, `top` is 5 and the copies start at 6. They must stay open in
    // `sources` until posix_spawn has returned, because the child performs the dup2 calls from
    // them.
    int copy = ::fcntl(parent_fd, F_DUPFD_CLOEXEC, top + 1);
    if (copy < 0) return fail("cannot pass descriptor " + std::to_string(parent_fd) + ": " + errno_text(errno));
    sources.emplace_back(copy);
    posix_spawn_file_actions_adddup2(&setup.actions, copy, child_fd);
  }
  // File actions run in the order they were added, so this must come after every dup2, or the
  // copies would be closed before use.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, top + 1);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

  // The arrays point into the strings of `options`, which must stay unchanged until the spawn call
  // returns. Both need a closing null pointer.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // No `env` means inheriting this process's environment; an `env` that is present but empty gives
  // the child an empty one.
  char** env = options.env ? envp.data() : environ;

  pid_t pid = -1;
  int rc = options.search_path
               ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
               : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return fail("cannot start " + program + ": " + errno_text(rc));

  Child child;
  child.pid_ = pid;
  int pidfd = pidfd_open(pid);
  // Without a pidfd the child could not be followed, so it is killed and reaped here. Its pid
  // cannot be reused before waitpid, and errno is saved first because those calls may change it.
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail("cannot watch process " + std::to_string(pid) + ": " + errno_text(err));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  child.pidfd_.reset(pidfd);
  return child;
}

Result<Output> run_capture(SpawnOptions options, std::string_view input,
                           std::optional<std::chrono::milliseconds> timeout, std::size_t max_output) {
  CaptureLimits limits;
  limits.timeout = timeout;
  limits.max_output = max_output;
  return run_capture(std::move(options), input, limits);
}

Result<Output> run_capture(SpawnOptions options, std::string_view input, const CaptureLimits& limits) {
  using Steady = std::chrono::steady_clock;
  auto in = QS_TRY(make_pipe());
  auto out = QS_TRY(make_pipe());
  auto err = QS_TRY(make_pipe());
  // Added last, so these win over entries for 0, 1 or 2 that the caller had put in `options.fds`.
  options.fds.push_back({0, in.read.get()});
  options.fds.push_back({1, out.write.get()});
  options.fds.push_back({2, err.write.get()});
  auto child = QS_TRY(spawn(options));
  // The child's ends must be closed here: while this process held a write end, the output pipes
  // would never report end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  // With nothing to send, closing at once lets the child read end of file. Otherwise the pipe is
  // non-blocking, so that a large input cannot stall this loop while the child is itself blocked
  // on output nobody reads.
  if (input.empty()) in.write.reset();

  Output result;
  const auto& timeout = limits.timeout;
  std::optional<Steady::time_point> deadline = timeout ? std::optional(Steady::now() + *timeout) : std::nullopt;
  std::optional<Steady::time_point> kill_at;     // SIGKILL after SIGTERM
  std::optional<Steady::time_point> output_end;  // stop reading once the child has ended
  std::size_t written = 0;
  std::optional<Error> failure;
  // The clamp turns a moment already past into 0 and keeps the wait within poll's int. Waking
  // early is harmless, since the loops compare the clock again.
  const auto ms_until = [](Steady::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  };
  while (out.read || err.read) {
    const auto now = Steady::now();
    // Resetting the deadline makes it fire once. Without `term_grace` a timeout is an error; with
    // it, the child gets SIGTERM and later SIGKILL, and the output is still returned with
    // `timed_out` set. For a timeout of 1000 ms and a grace of 200 ms, SIGKILL is due about 1200
    // ms after the start.
    if (deadline && now >= *deadline) {
      deadline.reset();
      if (!limits.term_grace) {
        failure = Error(options.argv[0] + " did not finish within " + std::to_string(timeout->count()) + " ms");
        break;
      }
      result.timed_out = true;
      if (!child.reaped()) {
        (void)child.signal(SIGTERM);
        kill_at = now + *limits.term_grace;
      }
    }
    if (kill_at && now >= *kill_at) {
      kill_at.reset();
      (void)child.signal(SIGKILL);
    }
    if (output_end && now >= *output_end) break;

    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_child = -1;
    if (out.read) fds[idx_out = n++] = {out.read.get(), POLLIN, 0};
    if (err.read) fds[idx_err = n++] = {err.read.get(), POLLIN, 0};
    if (in.write) fds[idx_in = n++] = {in.write.get(), POLLOUT, 0};
    if (limits.eof_grace && !child.reaped()) fds[idx_child = n++] = {child.pidfd(), POLLIN, 0};
    int wait_ms = -1;
    // Sleeps until the nearest of the set moments; with none set, -1 waits without limit.
    for (const auto& t : {deadline, kill_at, output_end})
      if (t) wait_ms = wait_ms < 0 ? ms_until(*t) : std::min(wait_ms, ms_until(*t));
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      failure = Error("cannot wait for the output of " + options.argv[0] + ": " + errno_text(errno));
      break;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
      // POLLHUP counts too, because a pipe whose writers have gone may report it without POLLIN,
      // and only a read that returns 0 closes our end and lets the loop finish.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[65536];
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        // The limit holds for each stream separately, and passing it is an error, not a cut: with
        // a limit of 100 and 60 bytes stored, 40 more are kept but 41 fail.
        if (into.size() + static_cast<std::size_t>(got) > limits.max_output) {
          failure = Error("the output of " + options.argv[0] + " is larger than " +
                          std::to_string(limits.max_output) + " bytes");
          return;
        }
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out.read, result.out);
    drain(idx_err, err.read, result.err);
    if (failure) break;
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write_without_sigpipe(in.write.get(), input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A child that stops reading its input is no failure: the pipe is closed and its output is
      // still collected. Closing after the last byte gives the child end of file.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.reset();
    }
    if (idx_child >= 0 && (fds[idx_child].revents & POLLIN)) {
      if (auto ended = child.try_wait(); ended && *ended) {
        kill_at.reset();
        // Processes started by the child may still hold the output pipes open, so reading goes on
        // only for this grace period after the child has ended.
        output_end = Steady::now() + *limits.eof_grace;
      }
    }
  }
  if (failure) {
    (void)child.signal(SIGKILL);
    (void)child.wait();
    return fail(std::move(*failure));
  }
  // If reading stopped with input still unsent, a child waiting for more would otherwise never see
  // end of file.
  in.write.reset();
  // The output is closed; the child may still be running past the deadline.
  while (!child.reaped()) {
    pollfd pfd{child.pidfd(), POLLIN, 0};
    std::optional<Steady::time_point> next = deadline;
    if (kill_at && (!next || *kill_at < *next)) next = kill_at;
    int rc = ::poll(&pfd, 1, next ? ms_until(*next) : -1);
    // The pidfd becomes readable when the child ends; the wait after the loop then collects the
    // status.
    if (rc > 0) break;
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    const auto now = Steady::now();
    if (deadline && now >= *deadline) {
      deadline.reset();
      if (!limits.term_grace) {
        (void)child.signal(SIGKILL);
        (void)child.wait();
        return fail(options.argv[0] + " did not finish within " + std::to_string(timeout->count()) + " ms");
      }
      result.timed_out = true;
      (void)child.signal(SIGTERM);
      kill_at = now + *limits.term_grace;
    } else if (kill_at && now >= *kill_at) {
      kill_at.reset();
      (void)child.signal(SIGKILL);
    }
  }
  result.status = QS_TRY(child.wait());
  return result;
}

Task<Result<ExitStatus>> wait_async(Child& child) {
  if (auto done = QS_CO_TRY(child.try_wait())) co_return *done;
  // The stream descriptor closes what it is given, so it gets a duplicate and the Child keeps its
  // own pidfd. `child` is held by reference and must outlive the coroutine.
  int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return fail("cannot watch process " + std::to_string(child.pid()) + ": " + errno_text(errno));
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, fd);
  for (;;) {
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    if (auto done = QS_CO_TRY(child.try_wait())) co_return *done;
  }
}

}  // namespace qs
