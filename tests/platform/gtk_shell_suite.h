// The GTK window tests' suites: one Xvfb server for all of them, stopped
// when the process ends (GTK opens its display once a process), and a
// temporary place for the home lock.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <utility>

#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/home_instance.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"

namespace qs::platform::linux_impl {

// Runs the shell's window at the screen's origin with a 400 x 300
// content: `ready` on the main thread once it is built, then `body` on a
// thread of its own; the window ends after it.
inline void run_shell(GtkWindowShell& shell, QSCallbacks callbacks, std::function<void()> ready,
                      std::function<void()> body) {
  struct Run {
    GtkWindowShell* shell;
    std::function<void()> ready, body;
    std::thread worker;
  } run{&shell, std::move(ready), std::move(body), {}};
  static Run* current = nullptr;
  current = &run;
  shell.qs_run("Quillstone", [](void*) {
    GtkWindow* window = GTK_WINDOW(current->shell->window());
    gtk_window_move(window, 0, 0);
    gtk_window_resize(window, 400, 300);
    if (current->ready) current->ready();
    current->worker = std::thread([r = current] {
      r->body();
      // Whatever the body did (a failed assertion returns early), the
      // window ends and qs_run comes back.
      r->shell->qs_quit();
    });
  }, callbacks);
  if (run.worker.joinable()) run.worker.join();
}

// The middle of a widget on the screen (main thread).
inline std::pair<int, int> screen_centre(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, wx = 0, wy = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &wx, &wy);
  return {wx + x + gtk_widget_get_allocated_width(widget) / 2, wy + y + gtk_widget_get_allocated_height(widget) / 2};
}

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
