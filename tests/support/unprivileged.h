#pragma once
// Checks that depend on file modes, run as an ordinary user.
//
// Root ignores a folder's write bit, so a check such as "a read-only folder
// makes the store fail" proves nothing when the tests run as root (as CI
// does). `unprivileged` hands the folder `tree` to the user "nobody" and runs
// `body` in a child that has dropped to that user; for anyone else it runs
// `body` in place. `body` gives "" when its check passed and a failure text
// otherwise; the result is std::nullopt when the rights could not be dropped,
// which the caller reports as a skip.

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qs::test {

inline constexpr uid_t kNobodyId = 65534;

inline std::optional<std::string> unprivileged(const std::string& tree, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  if (::lchown(tree.c_str(), kNobodyId, kNobodyId) != 0) return std::nullopt;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), kNobodyId, kNobodyId) != 0) return std::nullopt;
  }
  if (ec) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyId) != 0 || ::setuid(kNobodyId) != 0) ::_exit(3);
    const std::string failure = body();
    size_t at = 0;
    while (at < failure.size()) {
      const ssize_t n = ::write(fds[1], failure.data() + at, failure.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string failure;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      failure.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (!WIFEXITED(status)) return "the unprivileged check crashed or hung (signal " + std::to_string(WTERMSIG(status)) + ")";
  if (WEXITSTATUS(status) != 0 && failure.empty()) return "the unprivileged check failed without a reason";
  return failure;
}

}  // namespace qs::test
