// The GTK window's display link under an Xvfb server of the test's own: it
// ticks on the main thread at the window's frames once started, never after
// stop returns, may be stopped from its own tick, and does not tick without
// a window.
#include "platform/linux/gdk_display_link.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/platform/gtk_shell_suite.h"
#include "tests/support/eventually.h"
#include "tests/support/gtk_main.h"

namespace qs::platform::linux_impl {
namespace {

class GdkLink : public GtkShellSuite {
 protected:
  WindowCore core_;
};

TEST_F(GdkLink, TicksAtTheWindowsFramesUntilStopped) {
  GtkWindowShell shell(core_, places);
  GdkDisplayLink link([&] { return shell.content(); });
  std::atomic<int> ticks{0};
  std::atomic<bool> on_main_thread{true};
  std::thread::id main_thread = std::this_thread::get_id();
  run_shell(shell, {}, nullptr, [&] {
    ASSERT_TRUE(link.start([&] {
      if (std::this_thread::get_id() != main_thread) on_main_thread = false;
      ++ticks;
    }));
    EXPECT_TRUE(link.start([] {}));  // running already: the first tick stays
    ASSERT_TRUE(test::eventually([&] { return ticks >= 10; }));
    link.stop();
    const int stopped_at = ticks;
    // The main loop turns a few more times (frames included): no tick.
    for (int i = 0; i < 5; ++i) test::on_main([] { return 0; });
    EXPECT_EQ(ticks, stopped_at);
    // Started again, it ticks again.
    ASSERT_TRUE(link.start([&] { ++ticks; }));
    EXPECT_TRUE(test::eventually([&] { return ticks >= stopped_at + 5; }));
    link.stop();
  });
  EXPECT_TRUE(on_main_thread);
}

TEST_F(GdkLink, ATickMayStopItsOwnLink) {
  GtkWindowShell shell(core_, places);
  GdkDisplayLink link([&] { return shell.content(); });
  std::atomic<int> ticks{0};
  run_shell(shell, {}, nullptr, [&] {
    ASSERT_TRUE(link.start([&] {
      ++ticks;
      link.stop();
    }));
    ASSERT_TRUE(test::eventually([&] { return ticks == 1; }));
    for (int i = 0; i < 5; ++i) test::on_main([] { return 0; });
    EXPECT_EQ(ticks, 1);
  });
}

TEST_F(GdkLink, WithoutAWindowItNeverTicks) {
  GtkWindowShell shell(core_, places);
  GdkDisplayLink link([]() -> GtkWidget* { return nullptr; });
  std::atomic<int> ticks{0};
  run_shell(shell, {}, nullptr, [&] {
    ASSERT_TRUE(link.start([&] { ++ticks; }));
    for (int i = 0; i < 5; ++i) test::on_main([] { return 0; });
    link.stop();
    EXPECT_EQ(ticks, 0);
  });
}

}  // namespace
}  // namespace qs::platform::linux_impl
