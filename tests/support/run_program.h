// Runs a program for a test: arguments, extra environment, standard input;
// gives its standard output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qs {

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// `env` adds or replaces variables (a value of nullopt removes one).
inline ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                 const std::string& input = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (v) envs.push_back(k + "=" + *v);
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProgramResult r;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  if (!input.empty()) {
    [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[4096];
  // A program that hangs is killed at the limit, and one that has ended is
  // not waited for past a short grace because something it started still
  // holds its output open: the test then fails with what was written.
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + std::chrono::seconds(300);
  std::optional<Clock::time_point> grace;
  std::optional<int> status;
  while (open_count > 0) {
    if (!status) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        status = st;
        grace = Clock::now() + std::chrono::seconds(2);
      } else if (Clock::now() >= limit) {
        ::kill(pid, SIGKILL);
        r.err += "\n[run_program: killed after 300 s]\n";
      }
    }
    if (grace && Clock::now() >= *grace) {
      r.err += "\n[run_program: the output stayed open after the program ended]\n";
      break;
    }
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (!status) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    status = st;
  }
  r.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

#ifdef QS_HOST_PROGRAM
inline std::string host_program() { return QS_HOST_PROGRAM; }
#endif

}  // namespace qs
