/*
 * Runs other programs through posix_spawn, either collecting their output or leaving them to run
 * on. run_and_wait drains two pipes until both reach end of file and then reaps the child;
 * start_detached returns the pid at once. Both build null-terminated pointer arrays over the
 * caller's strings and set up the child's standard streams with file actions.
 */
#include "host/cli/spawn_shim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/cli/files.h"

extern char** environ;

namespace qs::spawn_shim {
namespace {

// The pointers lead into the strings of v, so v must stay alive and unchanged until the spawn call
// has returned. The closing nullptr is the end mark that exec-style arrays need.
std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

Result<Finished> run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(system_error_text(e));
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lose the close-on-exec flag, while the original pipe ends keep it
  // and vanish at exec.
  posix_spawn_file_actions_adddup2(&fa.fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err_pipe[1], 2);
  auto args = pointers(argv);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. The parent's write ends are closed
  // right after, whatever the result; left open, they would keep the reads below from reaching end
  // of file.
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa.fa, nullptr, args.data(), environ);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(system_error_text(rc));
  }
  Finished f;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&f.out, &f.err};
  int open_count = 2;
  char buf[4096];
  // Both pipes are served together: reading one to its end first could block forever against a
  // child stuck on the other, full pipe.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(system_error_text(errno));
  }
  f.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

// No PATH search happens here: program is the file to execute, argv[0] is merely the name the
// child sees, and env replaces the whole environment.
Result<pid_t> start_detached(const std::string& program, const std::vector<std::string>& argv,
                             const std::vector<std::string>& env) {
  FileActions fa;
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&fa.fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa.fa, nullptr, args.data(), envp.data());
  if (rc != 0) return fail(system_error_text(rc));
  return pid;
}

}  // namespace qs::spawn_shim
