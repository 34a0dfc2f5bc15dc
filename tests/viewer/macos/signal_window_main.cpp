// A window for the signal tests: the GTK window with the session window's
// core (no page, no link, so no session) and the window layer's signal
// watcher on a runtime, logging to standard error. It says "ready" on
// standard output once the window runs; its close is the core's (which logs
// "window closed"); it ends with 0 when its event loop has ended.
#include <unistd.h>

#include <memory>

#include "base/async.h"
#include "base/log.h"
#include "platform/linux/glib_main_strand.h"
#include "platform/linux/gtk_window_shell.h"
#include "viewer/macos/app.h"
#include "viewer/macos/window_life.h"

int main() {
  using namespace qs;
  (void)log::install(std::make_shared<log::FdSink>(2, false), log::Filter(log::Level::info), log::LineStyle{});
  platform::linux_impl::GlibMainStrand strand;
  // Made before the app and the shell, so that it goes last; it is stopped
  // before they go (below), so its tasks never outlive them.
  Runtime runtime(1);
  viewer::macos::App app(viewer::Connection::create(runtime.executor(), std::nullopt), viewer::Options{}, "",
                         strand);
  app.use_game_controllers([](std::shared_ptr<viewer::gamepads::Link>) {});
  platform::linux_impl::GtkWindowShell shell(app);
  viewer::shell::ShellConfig c;
  c.save = [](std::string_view, const viewer::Viewer&, std::optional<std::uint64_t>) {};
  c.connection = &app.connection_port();
  c.wake = [&app] { app.wake(); };
  app.publish(shell, std::make_unique<viewer::shell::Shell>(std::move(c)), std::nullopt);
  platform::QSCallbacks callbacks;
  callbacks.context = &app;
  callbacks.on_closed = [](void* a) { static_cast<viewer::macos::App*>(a)->closed(); };
  viewer::macos::watch_signals(runtime, shell);
  shell.qs_run("Quillstone", [](void* a) {
    static_cast<viewer::macos::App*>(a)->ready();
    (void)!::write(1, "ready\n", 6);
  }, callbacks);
  runtime.stop();
  return 0;
}
