#include "viewer/main/window_run.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/linux/gdk_display_link.h"
#include "platform/linux/gtk_input_capture.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/raw_motion.h"
#include "program/defaults_file.h"
#include "viewer/app/launch_options.h"
#include "viewer/app/grant.h"
#include "viewer/macos/input.h"
#include "viewer/macos/presentation.h"
#include "viewer/macos/shown.h"
#include "viewer/macos/window_life.h"
#include "viewer/macos/window_sink.h"
#include "viewer/main/headless.h"
#include "viewer/media/video_decode.h"
#include "viewer/session/connection.h"
#include "viewer/shell/overlay.h"

namespace qs::viewer::main {
namespace {

// The core's answers to the window shell: the neutral ones (a plain fit of
// the picture, no page) until the session page takes the window over; the
// keys the full-screen capture takes from the system.
class Core final : public platform::WindowCore {
 public:
  bool qs_rs_is_system_key(std::uint16_t key_code, bool command_held) override {
    return macos::qs_rs_is_system_key(key_code, command_held);
  }
};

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
  macos::Input* input = nullptr;

  // A new session starts with nothing held on the host.
  void connect() {
    input->release_all();
    connection->connect(options, sink);
  }
};

}  // namespace

Result<void> run_window(std::unique_ptr<Runtime> runtime, std::shared_ptr<const Grant> grant,
                        const LaunchOptions& launch) {
  if (!grant) return fail("the home window is not available in this build");
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no display to open the window on (DISPLAY is not set)");

  Core core;
  platform::linux_impl::GtkWindowShell shell(core);
  // The pictures are paced to the window's frames.
  platform::linux_impl::GdkDisplayLink link([&shell] { return shell.content(); });
  Run run;
  run.connection = Connection::create(runtime->executor(), *grant, connection::session_services(runtime->context()));
  std::weak_ptr<Connection> weak = run.connection;
  auto controller = [weak]() -> std::optional<Controller> {
    if (auto c = weak.lock()) return c->controller();
    return std::nullopt;
  };
  macos::Presentation::Hooks hooks;
  hooks.received = macos::received;
  hooks.shown = macos::shown;
  hooks.decode_failed = [controller] {
    if (auto c = controller()) c->keyframe_wanted->store(true);
  };
  macos::Presentation presentation(real_clock(), link, shell, std::move(hooks));
  use_picture_sink(&presentation);
  run.options = session_options(launch);
  run.sink = std::make_shared<macos::WindowSink>(controller, std::make_shared<WindowStatus>(shell, grant->name),
                                                 &presentation, &shell);
  macos::watch_signals(*runtime, shell);

  // What the window's keys, buttons, motion and wheel send to the host.
  macos::Input input([weak](protocol::InputMessage message) {
    if (auto c = weak.lock()) c->input(std::move(message));
  });
  run.input = &input;
  input.set_cancel_drag([&shell] { shell.qs_cancel_drag(); });
  std::unique_ptr<platform::linux_impl::GtkInputCapture> capture;
  // The raw mouse directions, learned once and kept in the viewer's defaults.
  program::DefaultsFile viewer_defaults(program::DefaultsFile::default_path("viewer-defaults.json"));
  platform::RawMotion raw_motion(&viewer_defaults);

  bool ready = false;
  struct Context {
    Run* run;
    bool* ready;
    macos::Input* input;
    platform::linux_impl::GtkWindowShell* shell;
    Core* core;
    std::unique_ptr<platform::linux_impl::GtkInputCapture>* capture;
    platform::QSCallbacks callbacks;
    platform::RawMotion* raw_motion;
  } context{&run, &ready, &input, &shell, &core, &capture, {}, &raw_motion};
  platform::QSCallbacks callbacks;
  callbacks.context = &context;
  callbacks.on_key = [](void* c, std::uint16_t key_code, bool down, std::uint64_t flags, const char* characters) {
    static_cast<Context*>(c)->input->on_key(key_code, down, flags, characters);
  };
  callbacks.on_flags = [](void* c, std::uint16_t key_code, std::uint64_t flags) {
    static_cast<Context*>(c)->input->on_flags(key_code, flags);
  };
  callbacks.on_mouse_move = [](void* c, double x, double y) { static_cast<Context*>(c)->input->on_mouse_move(x, y); };
  callbacks.on_mouse_delta = [](void* c, double dx, double dy) {
    static_cast<Context*>(c)->input->on_mouse_delta(dx, dy);
  };
  callbacks.on_mouse_button = [](void* c, std::int32_t button, bool down, double x, double y) {
    return static_cast<Context*>(c)->input->on_mouse_button(button, down, x, y);
  };
  callbacks.on_wheel = [](void* c, double dx, double dy) { static_cast<Context*>(c)->input->on_wheel(dx, dy); };
  callbacks.on_focus_lost = [](void* c) { static_cast<Context*>(c)->input->on_focus_lost(); };
  callbacks.on_closed = [](void* c) {
    auto* ctx = static_cast<Context*>(c);
    ctx->input->release_all();
    ctx->run->connection->close();
  };
  callbacks.on_menu = [](void* c, std::uint32_t tag, bool on) {
    if (tag == platform::kTryAgainTag && on) static_cast<Context*>(c)->run->connect();
  };
  context.callbacks = callbacks;
  shell.qs_run(grant->name, [](void* c) {
    auto* ctx = static_cast<Context*>(c);
    *ctx->ready = true;
    *ctx->capture = std::make_unique<platform::linux_impl::GtkInputCapture>(*ctx->shell, *ctx->core, ctx->callbacks,
                                                                            macos::qs_pointer_relative);
    (*ctx->capture)->use_raw_motion(ctx->raw_motion);
    ctx->run->connect();
  }, callbacks);

  // The window is gone: the session ends and its threads stop submitting,
  // the decoder's sessions end (their last pictures delivered), and only
  // then the pictures' way is taken down.
  run.connection->close();
  runtime.reset();
  capture.reset();
  end_video_sessions();
  use_picture_sink(nullptr);
  presentation.stop();
  if (!ready) return fail("could not open a window on the display " + std::string(display));
  macos::window_closed();
  return {};
}

}  // namespace qs::viewer::main
