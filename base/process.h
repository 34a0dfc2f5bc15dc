// Child processes: started with posix_spawn from an argv array (never a
// shell string), with only the descriptors chosen for them, watched and
// signalled through a pidfd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qs {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// A close-on-exec pipe.
Result<Pipe> make_pipe();
// /dev/null opened close-on-exec for reading and writing.
Result<UniqueFd> open_dev_null();

// The current environment with `changes` applied: a value sets the variable,
// nullopt removes it. Entries keep the "NAME=value" form.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

struct SpawnOptions {
  // argv[0] is the program: a path, or (with search_path) a name looked up on PATH.
  std::vector<std::string> argv;
  bool search_path = true;
  // The child's whole environment; nullopt: the parent's.
  std::optional<std::vector<std::string>> env;
  // Descriptors the child gets: {descriptor in the child, descriptor of ours}.
  // Standard input, output and error are the parent's unless given here;
  // every other descriptor is closed in the child.
  std::vector<std::pair<int, int>> fds;
  std::optional<std::string> cwd;
};

struct ExitStatus {
  bool exited = false;  // ended by exit() (else by a signal)
  int code = 0;         // exit status when exited
  int signal = 0;       // the signal that ended it otherwise
  bool success() const { return exited && code == 0; }
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  // A child never waited for is reaped in the background (not killed).
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended (for an event loop to watch).
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return status_.has_value(); }

  // Waits for the child to end.
  Result<ExitStatus> wait();
  // The status if the child has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Sends `sig`; an error once the child has been reaped.
  Result<void> signal(int sig);

 private:
  friend Result<Child> spawn(const SpawnOptions&);
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

Result<Child> spawn(const SpawnOptions& options);

// The path of the running executable, as the system reports it.
Result<std::string> current_executable();

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  // The time-out passed and the child was asked to end (CaptureLimits with
  // a `term_grace` only; otherwise a time-out is an error).
  bool timed_out = false;
};

// How run_capture bounds a child.
struct CaptureLimits {
  // Each of standard output and error is capped at this; more is an error.
  std::size_t max_output = 16 << 20;
  std::optional<std::chrono::milliseconds> timeout;
  // Without: a child past its time-out is killed at once and the run is an
  // error. With: it gets SIGTERM at the time-out and SIGKILL `term_grace`
  // later, the output is still collected and the run ends with `timed_out`.
  std::optional<std::chrono::milliseconds> term_grace;
  // Once the child has ended, its pipes are read for at most this long: a
  // descendant that kept them open cannot hold the run.
  std::optional<std::chrono::milliseconds> eof_grace;
};

// Runs a program to its end, feeding `input` to its standard input and
// collecting its standard output and error (each capped at `max_output`
// bytes; more is an error). With a time-out the child is killed when it
// runs past it. Blocking: call it through run_blocking from async code.
Result<Output> run_capture(SpawnOptions options, std::string_view input = {},
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                           std::size_t max_output = 16 << 20);
// The same with every limit chosen. Every child is reaped before it returns.
Result<Output> run_capture(SpawnOptions options, std::string_view input, const CaptureLimits& limits);

}  // namespace qs
