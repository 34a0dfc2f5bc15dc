// A window for the signal tests: the GTK window with the window layer's
// signal watcher on a runtime, logging to standard error. It says "ready"
// on standard output once the window runs, logs "window closed" when it
// closes, and ends with 0 when its event loop has ended.
#include <unistd.h>

#include <memory>

#include "base/async.h"
#include "base/log.h"
#include "platform/linux/gtk_window_shell.h"
#include "viewer/macos/window_life.h"

int main() {
  (void)qs::log::install(std::make_shared<qs::log::FdSink>(2, false), qs::log::Filter(qs::log::Level::info),
                         qs::log::LineStyle{});
  qs::platform::WindowCore core;
  qs::platform::linux_impl::GtkWindowShell shell(core);
  // Made after the shell, so it goes first: its tasks never outlive the shell.
  qs::Runtime runtime(1);
  qs::platform::QSCallbacks callbacks;
  callbacks.on_closed = [](void*) { qs::viewer::macos::window_closed(); };
  qs::viewer::macos::watch_signals(runtime, shell);
  shell.qs_run("Quillstone", [](void*) { (void)!::write(1, "ready\n", 6); }, callbacks);
  return 0;
}
