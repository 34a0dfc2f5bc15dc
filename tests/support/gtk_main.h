// Work for a GTK window's main thread from a test's other thread.
#pragma once

#include <glib.h>

#include <future>
#include <utility>

namespace qs::test {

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

}  // namespace qs::test
