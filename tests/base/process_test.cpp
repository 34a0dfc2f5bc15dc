/*
 * Runs real child processes to check what spawn hands to a child, how the child's end is reported,
 * and how run_capture limits time and output. Where a test passes pipe ends to spawn, it closes
 * its own copies after the start and before reading to end of file. One test starts this same
 * program again to run the disabled probe, which reports a pid through a file named in the
 * environment. The commands used, such as sh and sleep, must exist on the machine.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <string>

#include "base/process.h"
#include "base/process_wait.h"
#include "tests/support/eventually.h"

namespace qs {
namespace {

std::string probe_path() { return std::string(QS_FD_PROBE); }

// Reads until end of file or an error, and returns what came before it. A pipe reaches end of file
// only when every write end is closed, so a caller that still holds one would block here.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Run by the test below in a copy of this program: starts a long sleep,
// says its pid, and aborts.
TEST(Process, DISABLED_CrashingProbe) {
  const char* out = std::getenv("QS_CRASH_PROBE_PID_FILE");
  ASSERT_NE(out, nullptr);
  SpawnOptions o;
  o.argv = {"sleep", "300"};
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().to_string();
  const std::string pid = std::to_string(child->pid());
  const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Written with a plain write and no buffer in this process, so the pid is in the file before the
  // abort.
  ASSERT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
  ::close(fd);
  // abort() runs no destructors, so clean-up by the child object cannot be what ends the sleep.
  std::abort();
}

// A test program that crashes takes the processes it started with it.
TEST(Process, ATestProgramThatCrashesEndsItsChildren) {
  auto self = current_executable();
  ASSERT_TRUE(self);
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char folder[] = "/tmp/qs-crash-probe-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string pid_file = std::string(folder) + "/pid";
  auto null = open_dev_null();
  ASSERT_TRUE(null);
  SpawnOptions o;
  // The filter alone would not run a test whose name starts with DISABLED_; the second flag is
  // needed as well.
  o.argv = {*self, "--gtest_filter=Process.DISABLED_CrashingProbe", "--gtest_also_run_disabled_tests"};
  o.search_path = false;
  o.env = environment_with({{"QS_CRASH_PROBE_PID_FILE", pid_file}});
  o.fds = {{0, null->get()}, {1, null->get()}, {2, null->get()}};
  auto probe = spawn(o);
  ASSERT_TRUE(probe) << probe.error().to_string();
  auto status = probe->wait();
  ASSERT_TRUE(status);
  // A failed assertion in the probe would end it with an ordinary exit, so ending by a signal
  // shows that it got as far as the abort.
  EXPECT_FALSE(status->exited) << status->to_string();
  std::string text;
  {
    const int fd = ::open(pid_file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    text = read_all(fd);
    ::close(fd);
  }
  ::unlink(pid_file.c_str());
  ::rmdir(folder);
  const pid_t sleeper = static_cast<pid_t>(std::stol(text));
  // kill() takes 0 and negative numbers to mean groups of processes, so this check must come
  // before the calls below.
  ASSERT_GT(sleeper, 1);
  // Gone, or a zombie waiting for whoever adopted it.
  const auto ended = [sleeper] {
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists, which is
    // why its state is read next.
    if (::kill(sleeper, 0) != 0) return true;
    const int fd = ::open(("/proc/" + std::to_string(sleeper) + "/stat").c_str(), O_RDONLY);
    if (fd < 0) return true;
    const std::string stat = read_all(fd);
    ::close(fd);
    // The program name stands in parentheses and may itself contain one, so the last is the one to
    // find. In "123 (sleep) Z" it is at index 10 and the state letter at 12.
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
  };
  EXPECT_TRUE(test::eventually(ended)) << "the crashed program's child " << sleeper << " still runs";
  // Keeps a failed run from leaving the sleep behind for up to five minutes.
  if (!ended()) ::kill(sleeper, SIGKILL);
}

TEST(Process, ChildSeesOnlyTheDescriptorsItWasGiven) {
  // An ignored signal stays ignored across exec, so the probe's "sigpipe: default" line shows that
  // spawn puts the default back.
  ignore_sigpipe();
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto in = make_pipe();
  auto back = make_pipe();
  ASSERT_TRUE(in && back);

  SpawnOptions opts;
  opts.argv = {probe_path()};
  opts.search_path = false;
  // Each pair is the number in the child, then the descriptor here.
  opts.fds = {{3, in->read.get()}, {4, back->write.get()}};
  auto out = make_pipe();
  ASSERT_TRUE(out);
  opts.fds.push_back({1, out->write.get()});
  auto child = spawn(opts);
  ASSERT_TRUE(child) << child.error().to_string();
  // While this process holds the write ends, the reads below would never reach end of file.
  out->write.reset();
  back->write.reset();
  in->read.reset();
  ASSERT_EQ(::write(in->write.get(), "ping", 4), 4);
  in->write.reset();
  // 0 and 2 appear although opts.fds does not list them, while the leaked descriptor must not
  // appear.
  EXPECT_EQ(read_all(out->read.get()), "fds: 0 1 2 3 4\nsigpipe: default\n");
  EXPECT_EQ(read_all(back->read.get()), "ping");
  EXPECT_TRUE(child->wait()->success());
  ::close(leaked);
}

TEST(Process, PassedDescriptorMayAlreadySitAtItsTarget) {
  // Swap two descriptors' places: 3 <- what is at 4 and 4 <- what is at 3.
  auto a = make_pipe();
  auto b = make_pipe();
  ASSERT_TRUE(a && b);
  SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "printf A >&3; printf B >&4"};
  // If the pipes take 3 to 6, a's write end is already at 4. dup2 onto the same number changes
  // nothing, so a close-on-exec flag would stay set and the shell would lose it.
  opts.fds = {{3, b->write.get()}, {4, a->write.get()}};
  auto child = spawn(opts);
  ASSERT_TRUE(child);
  a->write.reset();
  b->write.reset();
  EXPECT_TRUE(child->wait()->success());
  EXPECT_EQ(read_all(a->read.get()), "B");
  EXPECT_EQ(read_all(b->read.get()), "A");
}

TEST(Process, ExitStatusesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    ExitStatus status;
    const char* text;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, {true, 0, 0}, "exit status 0"},
      {{"sh", "-c", "exit 75"}, {true, 75, 0}, "exit status 75"},
      {{"sh", "-c", "kill -TERM $$"}, {false, 0, SIGTERM}, "killed by signal SIGTERM"},
  };
  for (const auto& c : cases) {
    SpawnOptions opts;
    opts.argv = c.argv;
    auto child = spawn(opts);
    ASSERT_TRUE(child);
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, c.status);
    EXPECT_EQ(st->to_string(), c.text);
  }
}

TEST(Process, SignalThroughThePidfdAndWaitAsync) {
  SpawnOptions opts;
  opts.argv = {"sleep", "30"};
  auto child = spawn(opts);
  ASSERT_TRUE(child);
  // The outer result says the call worked; the empty optional inside says the child still runs.
  EXPECT_EQ(*child->try_wait(), std::nullopt);
  asio::io_context ctx;
  std::optional<Result<ExitStatus>> got;
  asio::co_spawn(ctx, [&c = *child, &got]() -> Task<void> { got = co_await wait_async(c); }, asio::detached);
  // poll() runs only what is ready and returns, so an empty got shows that the coroutine is
  // suspended in its wait. That pending wait also keeps the context from stopping, so run() below
  // needs no restart().
  ctx.poll();
  EXPECT_FALSE(got);
  ASSERT_TRUE(child->signal(SIGINT));
  ctx.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->signal, SIGINT);
  // The status has been collected by now, so the pid may belong to another process; signal answers
  // with an error.
  EXPECT_EQ(child->signal(SIGINT).error().text(), "the process has already ended");
}

TEST(Process, EnvironmentAndWorkingFolder) {
  ::setenv("QS_TEST_KEEP", "kept", 1);
  ::setenv("QS_TEST_DROP", "dropped", 1);
  SpawnOptions opts;
  opts.argv = {"sh", "-c", "echo \"$QS_TEST_KEEP/${QS_TEST_DROP-unset}/$QS_TEST_NEW\"; pwd"};
  // std::nullopt removes the variable. The shell's ${NAME-unset}, without a colon, tells a removed
  // variable from an empty one.
  opts.env = environment_with({{"QS_TEST_DROP", std::nullopt}, {"QS_TEST_NEW", "new value"}});
  opts.cwd = "/tmp";
  auto r = run_capture(opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "kept/unset/new value\n/tmp\n");
}

TEST(Process, RunCaptureFeedsInputAndCollectsBothStreams) {
  std::string big(300000, 'x');  // more than a pipe holds
  SpawnOptions opts;
  opts.argv = {"sh", "-c", "wc -c; echo oops >&2; exit 3"};
  auto r = run_capture(opts, big);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, "300000\n");
  EXPECT_EQ(r->err, "oops\n");
  // A non-zero exit is not a failure of run_capture: the result holds a value, with the code in
  // its status.
  EXPECT_EQ(r->status, (ExitStatus{true, 3, 0}));
}

TEST(Process, RunCaptureErrors) {
  SpawnOptions missing;
  missing.argv = {"qs-no-such-program-here"};
  auto r = run_capture(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot start qs-no-such-program-here: No such file or directory");

  SpawnOptions slow;
  slow.argv = {"sleep", "30"};
  auto t = run_capture(slow, {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "sleep did not finish within 200 ms");

  SpawnOptions quiet_but_slow;  // closes its output, keeps running
  // End of file on both streams does not end the run, so the time-out must also cover the wait for
  // the child.
  quiet_but_slow.argv = {"sh", "-c", "exec >&- 2>&-; sleep 30"};
  auto q = run_capture(quiet_but_slow, {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "sh did not finish within 200 ms");

  SpawnOptions chatty;
  chatty.argv = {"sh", "-c", "head -c 5000 /dev/zero"};
  auto c = run_capture(chatty, {}, std::nullopt, 1000);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "the output of sh is larger than 1000 bytes");

  SpawnOptions none;
  EXPECT_EQ(spawn(none).error().text(), "no program to start");
}

// With a grace the time-out asks first (SIGTERM), kills later (SIGKILL),
// and keeps what was read.
TEST(RunCapture, ATermGraceAsksFirstThenKillsAndKeepsTheOutput) {
  CaptureLimits limits;
  limits.timeout = std::chrono::milliseconds(200);
  limits.term_grace = std::chrono::milliseconds(300);
  SpawnOptions stubborn;
  // An ignored TERM is inherited by the inner sleeps too, so only the SIGKILL, due 300 ms after
  // the 200 ms time-out, ends the shell.
  stubborn.argv = {"sh", "-c", "trap '' TERM; echo started; while :; do sleep 1; done"};
  auto r = run_capture(stubborn, {}, limits);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->status.signal, SIGKILL);

  SpawnOptions polite;
  // exec puts sleep in the shell's place, so the SIGTERM and the reported status both concern
  // sleep itself.
  polite.argv = {"sh", "-c", "echo started; exec sleep 30"};
  auto p = run_capture(polite, {}, limits);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->timed_out);
  EXPECT_EQ(p->status.signal, SIGTERM);
}

// A descendant that keeps the pipes open cannot hold the run past the
// child's end and the grace.
TEST(RunCapture, AnOutputGraceEndsTheReadOnceTheChildHasEnded) {
  CaptureLimits limits;
  limits.eof_grace = std::chrono::milliseconds(100);
  SpawnOptions parent;
  // The background sleep inherits the output pipe and would hold off end of file for 30 seconds.
  parent.argv = {"sh", "-c", "sleep 30 & echo done; exit 4"};
  auto r = run_capture(parent, {}, limits);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->status.code, 4);
}

}  // namespace
}  // namespace qs
