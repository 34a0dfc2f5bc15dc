// Every test program is linked with this: the processes a test starts (a
// host agent, a window, Xvfb, a browser) end with it when it crashes. A
// test that aborts (an assertion in a library, a sanitizer's report) never
// reaches its tear-down, and a host left running keeps the fixed ports that
// the next test under the same lock needs.
//
// The program makes itself the leader of a process group of its own at
// start (only when its standard input is not a terminal, so an interactive
// run keeps Control-C); its children inherit the group. On a fatal signal,
// or when a sanitizer is about to end the program, the group gets SIGTERM
// (the program itself ignores it), then the original signal goes on as
// before. A forked copy of the program (a death test) is not the group's
// leader and leaves the group alone.
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace {

pid_t g_leader = -1;

void end_the_group() {
  if (g_leader < 0 || ::getpid() != g_leader) return;
  g_leader = -1;  // once
  ::signal(SIGTERM, SIG_IGN);
  ::kill(-::getpid(), SIGTERM);
}

void on_fatal_signal(int sig) {
  end_the_group();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

// Present when a sanitizer's runtime is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

struct ChildrenEndWithTest {
  ChildrenEndWithTest() {
    if (::isatty(STDIN_FILENO)) return;
    // Already a group leader (started with a session of its own), or made one now.
    if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) return;
    g_leader = ::getpid();
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      // A sanitizer that reports this signal keeps it: its death callback
      // below ends the group after the report.
      struct sigaction before = {};
      if (::sigaction(sig, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) continue;
      struct sigaction action = {};
      action.sa_handler = on_fatal_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &action, nullptr);
    }
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(end_the_group);
  }
} g_children_end_with_test;

}  // namespace
