// The main job's windowed run never hangs and leaves no viewer behind: a
// viewer that shows nothing is waited for only so long, one that ignores
// SIGTERM is killed after the grace time, and one that fails at once ends
// the run at once. Each fails the run with no screenshot kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>

#include "base/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"
#include "tools/local-services/window_demo.h"

namespace qs::local_services {
namespace {

using namespace std::chrono_literals;

struct StubCase {
  const char* name;
  const char* script;  // the stub viewer's shell commands
  bool leaves_pid;     // it writes its process id to "pid"
};

void PrintTo(const StubCase& c, std::ostream* os) { *os << c.name; }

class WindowDemoStub : public testing::TestWithParam<StubCase> {};

TEST_P(WindowDemoStub, EndsTheRunWithoutAPictureAndLeavesNoViewer) {
  test::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.why();
  TempFolder home;
  const std::string stub = home.path("stub-viewer");
  std::ofstream(stub) << "#!/bin/sh\n" << GetParam().script << "\n";
  ASSERT_EQ(::chmod(stub.c_str(), 0700), 0);

  WindowDemo demo;
  demo.client = stub;
  demo.home = home.root();
  demo.stun = "stun:127.0.0.1:9";
  demo.log_filter = "warn";
  demo.display = x.display();
  demo.link = "quillstone://connect?unused";
  demo.screenshot = home.path("window.png");
  demo.picture_patience = 2s;
  demo.end_grace = 1s;
  EXPECT_EQ(run_window_demo(demo), 1);
  EXPECT_FALSE(read_whole_file(demo.screenshot));
  EXPECT_FALSE(read_whole_file(home.path("window-later.png")));

  if (GetParam().leaves_pid) {
    const auto pid = read_whole_file(home.path("pid"));
    ASSERT_TRUE(pid);
    // Ended and reaped: no such process any more.
    EXPECT_EQ(::kill(std::stoi(*pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Viewers, WindowDemoStub,
    testing::Values(StubCase{"ShowsNothing", "echo $$ > \"$HOME/pid\"\nexec sleep 600", true},
                    StubCase{"IgnoresSigterm", "echo $$ > \"$HOME/pid\"\ntrap '' TERM\nexec sleep 600", true},
                    StubCase{"FailsAtOnce", "echo 'no session' >&2\nexit 3", false}),
    [](const testing::TestParamInfo<StubCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::local_services
