#include "viewer/main/window_run.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/linux/display_layer.h"
#include "platform/linux/gdk_display_link.h"
#include "platform/linux/gtk_input_capture.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/window_control.h"
#include "platform/raw_motion.h"
#include "program/defaults_file.h"
#include "viewer/app/launch_options.h"
#include "viewer/app/grant.h"
#include "viewer/macos/input.h"
#include "viewer/macos/presentation.h"
#include "viewer/macos/shown.h"
#include "viewer/macos/video_renderer.h"
#include "viewer/macos/window_life.h"
#include "viewer/macos/window_sink.h"
#include "viewer/main/headless.h"
#include "viewer/media/video_decode.h"
#include "viewer/session/connection.h"
#include "viewer/app/settings.h"
#include "viewer/macos/app.h"
#include "protocol/image_file.h"
#include "viewer/exchange/clipboard.h"
#include "viewer/shell/action_ports.h"
#include "viewer/shell/shell.h"
#include "platform/linux/glib_main_strand.h"
#include "platform/linux/pulse_output.h"

namespace qs::viewer::main {
namespace {

constexpr std::string_view kHomeTitle = "Quillstone";

// The shell of a window: this computer's settings for the host (none for
// the home window, which has no grant and keeps the account's computer list
// instead), the built-in session page, the window's connection and runtime.
std::unique_ptr<shell::Shell> session_shell(const Grant* grant, macos::App& app, Runtime& runtime,
                                            platform::WindowShell& window_shell,
                                            const std::optional<bridge::UiSource>& source) {
  const auto path = settings::default_path();
  const Settings settings = path ? Settings::load_from(*path) : Settings{};
  shell::ShellConfig c;
  c.platform = "macos";
  c.renderer = "Display layer, at each refresh (AVSampleBufferDisplayLayer)";
  c.device = grant ? grant->device : std::string();
  c.device_name = grant ? grant->name : std::string(kHomeTitle);
  c.home = grant == nullptr;
  c.ui_source = source;
  c.connection = &app.connection_port();
  c.viewer = settings.viewer(c.device);
  c.h265_stalled_at = settings.h265_stalled_at_of(c.device);
  c.capabilities = bridge::Capabilities::desktop(true);
  c.wake = [&app] { app.wake(); };
  c.ports.runtime = runtime.executor();
  c.ports.files = std::make_shared<shell::WindowShellFiles>(window_shell);
  const auto* match = c.viewer.find("matchScreen");
  const auto* mouse = c.viewer.find("mouseMode");
  QS_INFO("quillstone_client::window", "settings: match my screen {}, overlay {}, mouse {}",
          match && match->is_boolean() && match->get<bool>(), overlay_debug_text(c.viewer.overlay_corner()),
          mouse && mouse->is_string() ? mouse->get<std::string>() : std::string());
  window_shell.qs_set_overlay_position(static_cast<std::uint32_t>(c.viewer.overlay_corner()));
  return std::make_unique<shell::Shell>(std::move(c));
}

// The test-control socket of a window: tests that drive it read and answer
// its dialogs and file panel through a socket they name; without the
// setting there is none.
Result<std::unique_ptr<platform::linux_impl::WindowControl>> open_test_control(
    platform::linux_impl::GtkWindowShell& window_shell) {
  auto control = platform::linux_impl::WindowControl::from_environment(window_shell);
  if (!control) return fail(Error("the test-control socket did not open", control.error()));
  return control;
}

// The home window: one per user (a later one asks this one to come forward
// and ends), no session of its own; its page signs in and lists the
// account's computers, whose session windows it starts as processes.
Result<void> run_home(std::unique_ptr<Runtime> runtime, const LaunchOptions& launch) {
  platform::linux_impl::GlibMainStrand main_strand;
  auto connection =
      Connection::create(runtime->executor(), std::nullopt, connection::session_services(runtime->context()));
  macos::App app(connection, session_options(launch), std::string(kHomeTitle), main_strand);
  platform::linux_impl::GtkWindowShell window_shell(app);
  const std::int32_t claim = window_shell.qs_home_claim();
  if (claim == platform::kHomeDeferred) {
    QS_INFO("quillstone_client::window", "home window: another one runs and was asked to come forward");
    return {};
  }
  if (claim != platform::kHomeClaimed) return fail("could not reserve the home window");
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no display to open the window on (DISPLAY is not set)");
  auto control = open_test_control(window_shell);
  if (!control) return fail(control.error());

  const auto source = bridge::ui_source_from_env();
  app.publish(window_shell, session_shell(nullptr, app, *runtime, window_shell, source), source);
  app.install_notifier();
  macos::watch_signals(*runtime, window_shell);

  bool ready = false;
  struct HomeContext {
    macos::App* app;
    bool* ready;
  } context{&app, &ready};
  platform::QSCallbacks callbacks;
  callbacks.context = &context;
  callbacks.on_closed = [](void* c) { static_cast<HomeContext*>(c)->app->closed(); };
  callbacks.on_menu = [](void* c, std::uint32_t tag, bool on) { static_cast<HomeContext*>(c)->app->menu(tag, on); };
  window_shell.qs_run(kHomeTitle, [](void* c) {
    auto* ctx = static_cast<HomeContext*>(c);
    *ctx->ready = true;
    ctx->app->ready();
  }, callbacks);

  control->reset();
  connection->close();
  runtime.reset();
  if (!ready) return fail("could not open a window on the display " + std::string(display));
  return {};
}

}  // namespace

Result<void> run_window(std::unique_ptr<Runtime> runtime, std::shared_ptr<const Grant> grant,
                        const LaunchOptions& launch) {
  if (!grant) return run_home(std::move(runtime), launch);
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no display to open the window on (DISPLAY is not set)");

  // The shell's flushes run on the window's main context.
  platform::linux_impl::GlibMainStrand main_strand;
  auto connection =
      Connection::create(runtime->executor(), *grant, connection::session_services(runtime->context()));
  macos::App app(connection, session_options(launch), grant->name, main_strand);
  platform::linux_impl::GtkWindowShell window_shell(app);
  // The pictures are paced to the window's frames.
  platform::linux_impl::GdkDisplayLink link([&window_shell] { return window_shell.content(); });
  macos::Presentation::Hooks hooks;
  hooks.received = macos::received;
  hooks.shown = [&app](Instant when, std::uint32_t frame_id) {
    app.shown();
    macos::shown(when, frame_id);
  };
  hooks.decode_failed = [&app] { app.request_keyframe(); };
  macos::Presentation presentation(real_clock(), link, window_shell, std::move(hooks));
  use_picture_sink(&presentation);
  // A format no decompression session is made for goes to the window's
  // display layer, which decodes and shows it itself; which of the two
  // decodes is logged ("Video path: ") and reported to the shell. The
  // window lays the picture out from the size of the picture it shows (a
  // picture of a new size lays it out again), not from the format's: an
  // H.264 format here knows its size only once a picture decoded.
  platform::linux_impl::AvDisplayLayer display_layer(window_shell);
  use_display_layer(&display_layer);
  use_renderer_callback(macos::qs_rs_video_renderer);
  const auto source = bridge::ui_source_from_env();
  app.publish(window_shell, session_shell(grant.get(), app, *runtime, window_shell, source), source, &presentation);
  app.install_notifier();
  macos::watch_signals(*runtime, window_shell);
  // Images the page sends from files, and the files on this computer's clipboard.
  window_shell.set_image_file_converter(&protocol::exchange::image_file_png);
  if (auto board = clipboard::system_pasteboard()) window_shell.attach_pasteboard(*board);

  macos::Input& input = app.input();
  input.set_cancel_drag([&window_shell] { window_shell.qs_cancel_drag(); });
  std::unique_ptr<platform::linux_impl::GtkInputCapture> capture;
  // The raw mouse directions, learned once and kept in the viewer's defaults.
  program::DefaultsFile viewer_defaults(program::DefaultsFile::default_path("viewer-defaults.json"));
  platform::RawMotion raw_motion(&viewer_defaults);

  bool ready = false;
  struct Context {
    macos::App* app;
    bool* ready;
    platform::linux_impl::GtkWindowShell* shell;
    std::unique_ptr<platform::linux_impl::GtkInputCapture>* capture;
    platform::QSCallbacks callbacks;
    platform::RawMotion* raw_motion;
  } context{&app, &ready, &window_shell, &capture, {}, &raw_motion};
  platform::QSCallbacks callbacks;
  callbacks.context = &context;
  callbacks.on_key = [](void* c, std::uint16_t key_code, bool down, std::uint64_t flags, const char* characters) {
    static_cast<Context*>(c)->app->input().on_key(key_code, down, flags, characters);
  };
  callbacks.on_flags = [](void* c, std::uint16_t key_code, std::uint64_t flags) {
    static_cast<Context*>(c)->app->input().on_flags(key_code, flags);
  };
  callbacks.on_mouse_move = [](void* c, double x, double y) {
    static_cast<Context*>(c)->app->input().on_mouse_move(x, y);
  };
  callbacks.on_mouse_delta = [](void* c, double dx, double dy) {
    static_cast<Context*>(c)->app->input().on_mouse_delta(dx, dy);
  };
  callbacks.on_mouse_button = [](void* c, std::int32_t button, bool down, double x, double y) {
    return static_cast<Context*>(c)->app->input().on_mouse_button(button, down, x, y);
  };
  callbacks.on_wheel = [](void* c, double dx, double dy) { static_cast<Context*>(c)->app->input().on_wheel(dx, dy); };
  callbacks.on_focus_lost = [](void* c) { static_cast<Context*>(c)->app->input().on_focus_lost(); };
  callbacks.on_decoder_reset = [](void* c) { static_cast<Context*>(c)->app->request_keyframe(); };
  callbacks.on_closed = [](void* c) { static_cast<Context*>(c)->app->closed(); };
  callbacks.on_menu = [](void* c, std::uint32_t tag, bool on) {
    static_cast<Context*>(c)->app->menu(tag, on);
  };
  context.callbacks = callbacks;
  auto control = open_test_control(window_shell);
  if (!control) return fail(control.error());
  window_shell.qs_run(grant->name, [](void* c) {
    auto* ctx = static_cast<Context*>(c);
    *ctx->ready = true;
    *ctx->capture = std::make_unique<platform::linux_impl::GtkInputCapture>(*ctx->shell, *ctx->app, ctx->callbacks,
                                                                            macos::qs_pointer_relative);
    (*ctx->capture)->use_raw_motion(ctx->raw_motion);
    ctx->app->ready();
    ctx->app->start_audio(std::make_shared<platform::linux_impl::PulseOutput>());
  }, callbacks);

  control->reset();
  // The window is gone: the session ends and its threads stop submitting,
  // the decoder's sessions end (their last pictures delivered), and only
  // then the pictures' way is taken down.
  connection->close();
  runtime.reset();
  capture.reset();
  end_video_sessions();
  use_renderer_callback(nullptr);
  use_display_layer(nullptr);
  use_picture_sink(nullptr);
  presentation.stop();
  if (!ready) return fail("could not open a window on the display " + std::string(display));
  return {};
}

}  // namespace qs::viewer::main
