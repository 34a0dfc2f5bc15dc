// SIGTERM and SIGINT end a running window under an Xvfb server of the
// test's own: the window closes through its normal end, the core's close
// ("window closed" is logged, once), and the process ends with 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/process.h"
#include "tests/support/case_name.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb.h"

namespace qs::viewer::macos {
namespace {

class SignalEndsWindow : public testing::TestWithParam<int> {};

// Reads what `fd` (non-blocking) has until `text` is in `seen`.
bool read_until(int fd, std::string& seen, std::string_view text) {
  return test::eventually([&] {
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) seen.append(buf, static_cast<std::size_t>(n));
    return seen.find(text) != std::string::npos;
  });
}

TEST_P(SignalEndsWindow, WithWindowClosed) {
  test::Xvfb xvfb("1280x800x24");
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  auto out = make_pipe();
  auto err = make_pipe();
  ASSERT_TRUE(out && err);
  ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);
  SpawnOptions o;
  o.argv = {QS_SIGNAL_WINDOW_PROGRAM};
  o.search_path = false;
  o.env = environment_with({{"DISPLAY", xvfb.display()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}});
  o.fds = {{1, out->write.get()}, {2, err->write.get()}};
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().to_string();
  out->write.reset();
  err->write.reset();
  std::string said, logged;
  ASSERT_TRUE(read_until(out->read.get(), said, "ready\n")) << said;

  ASSERT_TRUE(child->signal(GetParam()));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();
  EXPECT_TRUE(read_until(err->read.get(), logged, "window closed")) << logged;
  // The process has ended: the rest of what it logged is there to read.
  char buf[512];
  ssize_t n;
  while ((n = ::read(err->read.get(), buf, sizeof(buf))) > 0) logged.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(logged.find("window closed"), logged.rfind("window closed")) << logged;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEndsWindow, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return test::case_name(info.index, sigabbrev_np(info.param)); });

}  // namespace
}  // namespace qs::viewer::macos
