// GTK tests under an Xvfb server of the suite's own: one X server and one
// GTK for the suite (GTK opens its display once a process), and pumping the
// GTK main loop until a condition holds; waiting for a program to end.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "base/process.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb.h"

namespace qs::menubar::gtk_test {

// The program `c` runs ends within the bound: its exit status.
inline std::optional<ExitStatus> ended(Child& c) {
  std::optional<ExitStatus> status;
  test::eventually([&] {
    auto s = c.try_wait();
    if (s && *s) status = **s;
    return status.has_value();
  });
  return status;
}

// Runs the GTK main loop until `done` holds.
template <class F>
bool pump_until(F done, std::chrono::milliseconds bound = test::kEventuallyBound) {
  return test::eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      bound);
}

class GtkSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb("1280x800x24");
    if (xvfb_->display().empty()) return;
    test::use_display_for_gtk(xvfb_->display());
    gtk_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    // GTK keeps its display open; nothing of GTK runs after the suite.
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (xvfb_->display().empty()) GTEST_SKIP() << xvfb_->why();
    ASSERT_TRUE(gtk_);
  }

  static inline test::Xvfb* xvfb_ = nullptr;
  static inline bool gtk_ = false;
};

}  // namespace qs::menubar::gtk_test
