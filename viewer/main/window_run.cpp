#include "viewer/main/window_run.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/timer_display_link.h"
#include "viewer/app/launch_options.h"
#include "viewer/app/grant.h"
#include "viewer/macos/presentation.h"
#include "viewer/macos/window_life.h"
#include "viewer/macos/window_sink.h"
#include "viewer/main/headless.h"
#include "viewer/media/video_decode.h"
#include "viewer/session/connection.h"
#include "viewer/shell/overlay.h"

namespace qs::viewer::main {
namespace {

// The core's answers to the window shell: the neutral ones (a plain fit of
// the picture, no page) until the session page takes the window over.
class Core final : public platform::WindowCore {};

// The session's events as the window shows them: the overlay's notice or
// statistics line, and the connection-failed sheet.
class WindowStatus final : public Sink {
 public:
  WindowStatus(platform::WindowShell& shell, std::string name) : shell_(shell) { overlay_.name = std::move(name); }

  void frame(Frame) override {}
  void status(Status s) override {
    if (std::holds_alternative<status::Transfer>(s)) return;
    std::string text;
    {
      std::lock_guard lock(mu_);
      overlay_.status(s);
      text = overlay_.shown().value_or(std::string());
    }
    shell_.qs_set_overlay(text.c_str());
  }
  void connect_failed(std::string_view reason) override {
    const std::string text(reason);
    shell_.qs_connect_failed(text.empty() ? nullptr : text.c_str());
  }

 private:
  platform::WindowShell& shell_;
  std::mutex mu_;
  ui::Overlay overlay_;
};

// What the shell's plain-function callbacks reach.
struct Run {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Sink> sink;
  Options options;

  void connect() { connection->connect(options, sink); }
};

}  // namespace

Result<void> run_window(std::unique_ptr<Runtime> runtime, std::shared_ptr<const Grant> grant,
                        const LaunchOptions& launch) {
  if (!grant) return fail("the home window is not available in this build");
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no display to open the window on (DISPLAY is not set)");

  Core core;
  platform::linux_impl::GtkWindowShell shell(core);
  platform::TimerDisplayLink link(real_clock());
  Run run;
  run.connection = Connection::create(runtime->executor(), *grant, connection::session_services(runtime->context()));
  std::weak_ptr<Connection> weak = run.connection;
  auto controller = [weak]() -> std::optional<Controller> {
    if (auto c = weak.lock()) return c->controller();
    return std::nullopt;
  };
  macos::Presentation::Hooks hooks;
  hooks.decode_failed = [controller] {
    if (auto c = controller()) c->keyframe_wanted->store(true);
  };
  macos::Presentation presentation(real_clock(), link, shell, std::move(hooks));
  use_picture_sink(&presentation);
  run.options = session_options(launch);
  run.sink = std::make_shared<macos::WindowSink>(controller, std::make_shared<WindowStatus>(shell, grant->name),
                                                 &presentation);
  macos::watch_signals(*runtime, shell);

  bool ready = false;
  struct Context {
    Run* run;
    bool* ready;
  } context{&run, &ready};
  platform::QSCallbacks callbacks;
  callbacks.context = &context;
  callbacks.on_closed = [](void* c) { static_cast<Context*>(c)->run->connection->close(); };
  callbacks.on_menu = [](void* c, std::uint32_t tag, bool on) {
    if (tag == platform::kTryAgainTag && on) static_cast<Context*>(c)->run->connect();
  };
  shell.qs_run(grant->name, [](void* c) {
    auto* ctx = static_cast<Context*>(c);
    *ctx->ready = true;
    ctx->run->connect();
  }, callbacks);

  // The window is gone: the session ends and its threads stop submitting,
  // the decoder's sessions end (their last pictures delivered), and only
  // then the pictures' way is taken down.
  run.connection->close();
  runtime.reset();
  end_video_sessions();
  use_picture_sink(nullptr);
  presentation.stop();
  if (!ready) return fail("could not open a window on the display " + std::string(display));
  macos::window_closed();
  return {};
}

}  // namespace qs::viewer::main
