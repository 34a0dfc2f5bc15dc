// The GTK window tests' suites: one Xvfb server for all of them, stopped
// when the process ends (GTK opens its display once a process), and a
// temporary place for the home lock.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/linux/home_instance.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"

namespace qs::platform::linux_impl {

class GtkShellSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::Xvfb server("1280x800x24");
    if (xvfb_ == nullptr && !server.display().empty()) test::use_display_for_gtk(server.display());
    xvfb_ = &server;
  }
  void SetUp() override {
    if (xvfb_->display().empty()) GTEST_SKIP() << xvfb_->why();
    ASSERT_EQ(::mkdir(dir.path("run").c_str(), 0700), 0);
    places = {dir.path("data/Quillstone"), dir.path("run/home")};
  }

  static inline test::Xvfb* xvfb_ = nullptr;
  TempFolder dir;
  HomePlaces places;
};

}  // namespace qs::platform::linux_impl
