// An Xvfb server of the test's own, on the display number it picks itself
// (-displayfd), with a black root window; stopped (by its process id) when
// the value goes. Missing Xvfb leaves `display()` empty and `why()` saying so.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qs::test {

class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x800x24", const std::vector<std::string>& extra = {}) {
    const char* program = "/usr/bin/Xvfb";
    if (::access(program, X_OK) != 0) {
      why_ = "Xvfb is not installed (Debian package xvfb)";
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why_ = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    std::vector<std::string> args{program, "-displayfd", "3", "-nolisten", "tcp", "-br", "-screen", "0", screen};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(devnull);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      why_ = "Xvfb could not be started";
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      why_ = "Xvfb did not say its display number";
      return;
    }
    display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

// Points this process's GTK at `display`: the X11 backend at scale 1, no
// accessibility bus (tests have none).
inline void use_display_for_gtk(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GDK_SCALE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace qs::test
