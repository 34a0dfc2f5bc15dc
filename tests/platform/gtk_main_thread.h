// Window tests' reach into the GTK main loop from the test's own thread, and
// what their recording cores heard.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/gtk_window_shell.h"

namespace qs::platform::linux_impl {

// Runs `work` on the main context and gives its result (from another
// thread). Always through an idle source: g_main_context_invoke would run
// the work on the calling thread whenever it could take the context.
template <class F>
auto on_main(F work) -> decltype(work()) {
  using R = decltype(work());
  std::packaged_task<R()> task(std::move(work));
  auto result = task.get_future();
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &task, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return result.get();
}

// Where the window's content starts on the screen (from another thread).
inline std::pair<int, int> content_origin(GtkWindowShell& shell) {
  return on_main([&] {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(shell.content()), &x, &y);
    return std::pair(x, y);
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
