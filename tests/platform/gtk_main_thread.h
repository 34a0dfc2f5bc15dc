// Window tests' reach into the GTK main loop from the test's own thread, and
// what their recording cores heard.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/gtk_window_shell.h"
#include "tests/support/gtk_main.h"

namespace qs::platform::linux_impl {

using test::on_main;

// Where the window's content starts on the screen (from another thread).
inline std::pair<int, int> content_origin(GtkWindowShell& shell) {
  return on_main([&] {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(shell.content()), &x, &y);
    return std::pair(x, y);
  });
}

// The file panel run on the main thread from another: the chosen paths one
// a line, none when it was cancelled.
inline std::future<std::optional<std::string>> choose_files_later(GtkWindowShell& shell) {
  return std::async(std::launch::async, [&shell] {
    char* chosen = on_main([&] { return shell.qs_choose_files(); });
    std::optional<std::string> text;
    if (chosen) text = chosen;
    qs_free_bytes(chosen);
    return text;
  });
}

// Lines a recording core writes on the main thread and a test reads on its own.
class RecordedLines {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(line));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool saw(const std::string& line) const {
    const auto all = events();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace qs::platform::linux_impl
