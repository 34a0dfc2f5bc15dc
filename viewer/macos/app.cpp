/*
 * Joins two flows at one `Shell`: the window shell's questions on the main thread and the
 * session's events on runtime threads. `publish` stores the shell, the window and the page bridge
 * and sets `published_` last; callbacks that need them test that flag first and otherwise give a
 * neutral answer. `ready` applies the settings and, for a session window, calls `connect`, which
 * the menu can call again for a new session on the same connection. Status, control and failure
 * events pass through `AppEvents` to the shell and, under `overlay_mu_`, to the native overlay.
 * Tasks posted to the main strand hold a weak pointer to `alive_`, so they do nothing once the app
 * is gone.
 */
#include "viewer/macos/app.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/clock_wait.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/session_menu.h"
#include "viewer/app/logging.h"
#include "viewer/macos/log_target.h"
#include "viewer/macos/screen.h"
#include "viewer/macos/window_life.h"
#include "viewer/macos/window_sink.h"
#include "viewer/media/keys.h"
#include "viewer/session/gamepad_link.h"
#include "viewer/shell/setting_read.h"

namespace qs::viewer::macos {
namespace {

constexpr std::string_view kDecoderLabel = "VideoToolbox (hardware)";
constexpr std::string_view kFullscreenFailedText = "Full screen could not start. Try again.";

// The results are handed on through `c_str()`, where a NUL inside a host's name or an error text
// would cut off everything after it.
std::string without_nul(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// A null pointer becomes an empty string, so a C argument can be passed in untested.
std::string lenient_text(const char* text) { return text ? utf8_lossy(text) : std::string(); }

// The session's events, handed on to the app (which outlives the session's
// tasks: the runtime stops before it goes).
class AppEvents final : public Sink {
 public:
  explicit AppEvents(App& app) : app_(app) {}
  // Pictures are dropped here because the `WindowSink` made in `session_sink` is given the
  // presentation that takes them.
  void frame(Frame) override {}
  void audio(SharedBytes payload, std::uint16_t lost) override { app_.session_audio(payload, lost); }
  void status(Status status) override { app_.session_status(status); }
  void control(const protocol::ControlMessage& message) override { app_.session_control(message); }
  void connect_failed(std::string_view reason) override { app_.session_failed(reason); }

 private:
  App& app_;
};

// Casting a double outside the target's range is undefined, so both ends are clamped first. The
// negated comparison also catches NaN: NaN and -3 give 0, 1920.7 gives 1920, and 5e9 gives
// 4294967295.
std::uint32_t saturated(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
}

}  // namespace

std::string could_not_reach_notice(std::string_view host, std::string_view error) {
  return fmt::format("Could not reach {}: {}", host, error);
}

std::string could_not_reach_sheet(std::string_view host, std::string_view error) {
  return without_nul(
      fmt::format("Could not reach {}.\n\n{}\n\nTry again, or open the link from the website once more.", host, error));
}

// The parameter is moved from in the first initialiser, so the later ones read the member instead;
// this relies on `connection_` being declared before `access_` and `input_`. The input's callback
// holds its own share of the connection.
App::App(std::shared_ptr<Connection> connection, Options base, std::string name, platform::MainStrand& main)
    : connection_(std::move(connection)),
      access_(connection_),
      base_(std::move(base)),
      name_(name.empty() ? std::string("Quillstone") : std::move(name)),
      main_(main),
      input_([connection = connection_](protocol::InputMessage message) { connection->input(std::move(message)); }) {
  overlay_.name = name_;
}

// The app the process's notifier reaches (none before one installs it or
// after it went).
std::atomic<App*> notified_app{nullptr};

App::~App() {
  App* self = this;
  // Clears the slot only while it still holds this app; if another app has installed itself since,
  // that one stays reachable.
  notified_app.compare_exchange_strong(self, nullptr);
  if (watchdog_) main_.cancel(*watchdog_);
  // The sound thread uses `sound_` and `sound_reports_`, so it must end before the members go.
  // Destroying a joinable `std::thread` would also end the process.
  if (sound_start_.joinable()) sound_start_.join();
}

void App::notice(std::string_view text) {
  if (!published_.load()) return;
  shell_->try_notice(text);
  std::unique_lock lock(overlay_mu_, std::try_to_lock);
  // When another thread holds the overlay lock, the overlay skips this notice; it is not queued
  // for later.
  if (!lock.owns_lock()) return;
  overlay_.notice = std::string(text);
  show_overlay();
}

void App::install_notifier() {
  // The notifier captures nothing and looks the app up at each call, so a notice that comes after
  // the destructor has cleared the slot is dropped.
  notified_app.store(this);
  (void)logging::NOTIFIER.set([](std::string_view text) {
    if (App* app = notified_app.load()) app->notice(text);
  });
}

void App::start_audio(std::shared_ptr<platform::AudioOutput> output) {
  start_audio_from([output = std::move(output)](std::shared_ptr<audio::Reports> reports) {
    return Player::create(std::move(reports), output);
  });
}

// Call this once and after `publish`: `shell()` aborts without a shell, and assigning to a
// `std::thread` that is still joinable ends the process. The reports are stored before the thread
// starts because the thread reads them.
void App::start_audio_from(PlayerMaker make) {
  sound_reports_ = std::make_shared<shell::ShellAudio>(shell());
  sound_start_ = std::thread([this, make = std::move(make)] {
    (void)sound_.install(make(sound_reports_), *sound_reports_);
  });
}

void App::wake() {
  main_.post([alive = std::weak_ptr<App*>(alive_)] {
    if (auto app = alive.lock()) (*app)->flush();
  });
}

// Does nothing before `publish`, so an early wake-up does not reach the empty shell slot.
void App::flush() {
  if (published_.load()) shell_->flush(window_);
}

// `source_` is copied before the parameter is moved into the page bridge. The flag is set last, so
// a thread that reads it as true also sees the shell, window and page stored before it. The window
// shell and the presentation are kept as plain pointers and are not owned.
void App::publish(platform::WindowShell& window_shell, std::unique_ptr<shell::Shell> shell,
                  std::optional<bridge::UiSource> source, Presentation* presentation) {
  window_shell_ = &window_shell;
  shell_ = std::move(shell);
  source_ = source;
  presentation_ = presentation;
  page_ = std::make_unique<PageBridge>(*shell_, window_, window_shell, std::move(source));
  published_.store(true);
}

// For callers that cannot go on without a shell: where the callbacks give a neutral answer before
// `publish`, an empty slot here ends the process.
shell::Shell& App::shell() {
  if (!shell_) {
    QS_ERROR(kWindowLog, "shell initialised");
    std::abort();
  }
  return *shell_;
}

void App::ready() {
  shell().apply_all(window_);
  if (source_) {
    QS_INFO(kWindowLog, "session interface: {}", source_->origin);
    // The address goes out as a C string, so one containing a NUL would be cut short and is not
    // started at all. The watchdog below is armed either way.
    if (source_->url.find('\0') == std::string::npos) window_shell_->qs_ui_start(source_->url.c_str());
    // A page that never says it is ready hands over to the native menu.
    watchdog_ = main_.post_after(kPageWatchdog, [alive = std::weak_ptr<App*>(alive_)] {
      if (auto app = alive.lock()) (*app)->flush();
    });
  } else {
    QS_INFO(kWindowLog, "session interface switched off: native menu");
  }
  if (shell().home()) {
    QS_INFO(kWindowLog, "home window: no session link");
    return;
  }
  // The controllers start here and not in `connect`, which runs again for each new session on the
  // same connection.
  start_pads_(std::make_shared<ConnectionPads>(connection_));
  connect();
}

// Begins by dropping what an earlier session may have left, the input held on its host and its
// cursor, then builds fresh options and hands them to the connection with a new sink.
void App::connect() {
  input_.release_all();
  window_shell_->qs_set_cursor(nullptr, 0, true, 0, 0, 0, 0);
  const auto display = window_display(*window_shell_);
  if (display) QS_INFO(kWindowLog, "this display: {}x{} at {} ({} Hz)", display->width, display->height,
                       display->scale, display->refresh);
  const Viewer viewer = shell().viewer();
  const auto* match = viewer.find("matchScreen");
  // A missing setting, or one that is not a boolean, counts as off.
  const bool match_screen = match && match->is_boolean() && match->get<bool>();
  // The options are derived from the untouched `base_` each time, so a setting changed since the
  // last session takes effect and nothing from that session's options carries over.
  Options options = ui::session_options(base_, display, match_screen, Preferences::from_viewer(viewer));
  if (auto hello = shell_->window_for_hello(display ? std::optional<double>(display->scale) : std::nullopt))
    options.window = protocol::ViewerWindow{hello->first, hello->second};
  // Sound, shell and overlay are all moved to the new session before `connection_->connect`, since
  // its events can arrive on runtime threads from then on.
  sound_.next_session();
  shell_->connecting(options.display.has_value());
  shell_->window_state(window_shell_->qs_is_fullscreen(), display);
  flush();
  {
    // The block ends the lock before the connection starts, because the session's events take the
    // same lock.
    std::lock_guard lock(overlay_mu_);
    overlay_.status(Status{status::Connecting{}});
    show_overlay();
  }
  connection_->connect(std::move(options), session_sink());
}

std::shared_ptr<Sink> App::session_sink() {
  // The sink is handed to the connection, so a shared pointer back to it could keep the connection
  // alive through its own sink. Once the connection is gone the lookup gives no controller.
  std::weak_ptr<Connection> weak = connection_;
  auto controller = [weak]() -> std::optional<Controller> {
    if (auto c = weak.lock()) return c->controller();
    return std::nullopt;
  };
  return std::make_shared<WindowSink>(std::move(controller), events(), presentation_, window_shell_);
}

void App::quit_later() {
  main_.post_after(std::chrono::milliseconds(300), [alive = std::weak_ptr<App*>(alive_)] {
    if (auto app = alive.lock()) (*app)->window_shell_->qs_quit();
  });
}

// Held input is released before `close`, while there is still a session to carry the releases to
// the host. The final wait blocks the calling thread.
void App::closed() {
  window_closed();
  input_.release_all();
  connection_->close();
  Clock& clock = main_.clock();
  block_until(clock, clock.now() + kCloseGrace);
}

void App::request_keyframe() {
  // The request is a flag and not a queue: raising it twice before it is cleared still leaves one
  // request.
  if (auto running = connection_->controller()) running->keyframe_wanted->store(true);
}

std::shared_ptr<Sink> App::events() { return std::make_shared<AppEvents>(*this); }

void App::show_overlay() {
  const std::string text = without_nul(overlay_.shown().value_or(std::string()));
  window_shell_->qs_set_overlay(text.c_str());
}

// ---- the session's events (runtime threads) ----

void App::session_status(const Status& s) {
  // Transfer updates end here: the shell's answer, which can ask for a full-screen switch below,
  // is ignored, and the overlay is left alone.
  if (std::holds_alternative<status::Transfer>(s)) {
    (void)shell().status(s);
    return;
  }
  if (const auto* stats = std::get_if<status::Stats>(&s)) {
    double width = 0, height = 0;
    window_shell_->qs_video_size(&width, &height);
    // The queue holds two interleaved channels.
    std::optional<double> buffer_ms;
    // Halving the queued samples gives frames: 9,600 queued at a rate of 48,000 are 4,800 frames,
    // or 100 ms. Without a player, or with a rate of 0 that would divide by zero, the value stays
    // empty.
    if (const Player* player = sound_.player(); player && player->output_rate() > 0)
      buffer_ms = static_cast<double>(player->queued()) * 0.5 / player->output_rate() * 1000.0;
    // The exchange reads and resets the counter in one step, so each report covers the pictures
    // shown since the previous one and none is lost between threads. The same status then goes on
    // to the shell and the overlay below.
    shell().stats(stats->stats, saturated(width), saturated(height), shown_count_.exchange(0), buffer_ms,
                  kDecoderLabel);
  }
  if (const auto* ended = std::get_if<status::Ended>(&s)) {
    QS_INFO(kWindowLog, "session ended: {}", ended->reason);
  }
  // True asks for full screen to be toggled. This runs on a runtime thread, so the window call is
  // posted to the main strand.
  if (shell().status(s)) {
    main_.post([alive = std::weak_ptr<App*>(alive_)] {
      if (auto app = alive.lock()) (*app)->window_shell_->qs_toggle_fullscreen();
    });
  }
  // Taken only after the shell's call has returned, so the overlay lock is not held while the
  // shell works.
  std::lock_guard lock(overlay_mu_);
  overlay_.status(s);
  show_overlay();
}

void App::session_control(const protocol::ControlMessage& message) {
  shell().control(message);
  if (const auto* video = std::get_if<protocol::control::HostVideo>(&message)) {
    std::lock_guard lock(overlay_mu_);
    // A message without an encoder clears the old name. Both values are only stored here; the text
    // is rebuilt at the next `show_overlay`, for example with the next status.
    overlay_.encoder = video->encoder.value_or(std::string());
    overlay_.fec = video->fec_percent;
  }
}

void App::session_failed(std::string_view error) {
  QS_WARN(kWindowLog, "could not reach {}: {}", name_, error);
  shell().connect_failed(error);
  {
    std::lock_guard lock(overlay_mu_);
    overlay_.notice = could_not_reach_notice(name_, error);
    show_overlay();
  }
  // A ready page shows the failure itself.
  if (shell().page() != shell::PageState::Ready)
    window_shell_->qs_connect_failed(could_not_reach_sheet(name_, error).c_str());
}

// ---- the window shell's questions (main thread) ----

platform::NSRect App::qs_rs_picture(double view_width, double view_height, double picture_width,
                                    double picture_height, double backing_scale) {
  if (!published_.load())
    return WindowCore::qs_rs_picture(view_width, view_height, picture_width, picture_height, backing_scale);
  const ui::Rect r = shell_->picture(view_width, view_height, picture_width, picture_height, backing_scale);
  return {r.x, r.y, r.width, r.height};
}

bool App::qs_rs_view_pointer(std::uint32_t kind, std::uint32_t button, double x, double y) {
  // Checked before the casts below: a button of 256 would wrap to 0 in eight bits and pass for a
  // different button.
  if (!published_.load() || kind > 2 || button > 255) return false;
  return shell_->view_pointer(static_cast<bridge::PointerKind>(kind), static_cast<std::uint8_t>(button), window_, x,
                              y);
}

void App::qs_rs_stream_pressed() {
  if (published_.load()) shell_->stream_pressed(window_);
}

void App::qs_rs_fullscreen_result(bool failed) {
  if (!published_.load()) return;
  shell_->fullscreen_result(failed ? std::optional<std::string>(kFullscreenFailedText) : std::nullopt);
}

void App::qs_rs_window(bool fullscreen, double width, double height) {
  if (!published_.load()) return;
  shell_->resized(window_, width, height);
  shell_->window_state(fullscreen, window_display(*window_shell_));
  flush();
}

void App::qs_rs_window_focus(bool key) {
  gamepads::FOCUSED.store(key);
  if (!published_.load()) return;
  // Only the drag is reset; the callback leaves the rest of the view as it is.
  if (!key) shell_->change_view([](ui::ViewTransform& view) { view.drag.reset(); });
  shell_->window_focus(key);
}

void App::qs_rs_home_show() {
  if (!published_.load()) return;
  shell::Home* home = shell_->home();
  if (!home) return;
  QS_INFO(kWindowLog, "home window: asked to come forward");
  home->show();
  flush();
}

void App::qs_rs_ui_message(const char* origin, const char* body) {
  // `publish` makes the page bridge even when there is no source, so the flag is enough to know
  // that `page_` is set, here and in the four page callbacks below.
  if (published_.load()) page_->qs_rs_ui_message(origin, body);
}

bool App::qs_rs_ui_allows(const char* url) { return published_.load() && page_->qs_rs_ui_allows(url); }

void App::qs_rs_ui_failed(const char* reason) {
  if (published_.load()) page_->qs_rs_ui_failed(reason);
}

void App::qs_rs_open_external(const char* url) {
  if (published_.load()) page_->qs_rs_open_external(url);
}

void App::qs_rs_keyboard_focus(bool page_has_focus) {
  if (published_.load()) page_->qs_rs_keyboard_focus(page_has_focus);
}

double App::qs_rs_pointer(bool buttons_down, bool relative, double x, double y) {
  if (!published_.load()) return 0;
  const auto due = shell_->pointer(buttons_down, relative, window_, x, y);
  if (!due) return 0;
  const auto left = std::chrono::duration<double, std::milli>(*due - real_clock().now()).count();
  // The answer is in milliseconds, with 0 kept for "no time set". The added 1 keeps a real
  // deadline above that: one 250 ms ahead gives 251, and one already past gives 1. The shell's
  // time must come from the same real clock.
  return std::max(left, 0.0) + 1;
}

void App::qs_rs_pointer_gone() {
  if (published_.load()) shell_->pointer_gone(window_);
}

void App::qs_rs_dwell_check() {
  if (published_.load()) (void)shell_->dwell_check(window_);
}

bool App::qs_rs_files_accepted() { return published_.load() && shell_->accepts_files(); }

void App::qs_rs_files_dropped(const char* paths, bool option_key) {
  if (published_.load()) shell_->drop_files_with(path_list(lenient_text(paths)), option_key);
}

bool App::qs_rs_is_system_key(std::uint16_t key_code, bool command_held) {
  // The namespace is needed: the bare name would find this method and call itself without end. No
  // shell is involved, so this also answers before `publish`.
  return macos::qs_rs_is_system_key(key_code, command_held);
}

void App::qs_rs_keyboard_capture(std::int32_t state) {
  if (!published_.load()) return;
  const KeyboardCaptureReport report = keyboard_capture_report(state);
  shell_->keyboard_capture(report.state, report.reason);
}

namespace {

// The native menu's settings: the key a tag sets and the value it sets it
// to (`on` for the switches); none for the other tags.
std::optional<std::pair<std::string_view, protocol::JsonValue>> menu_setting_of(std::uint32_t tag, bool on) {
  namespace t = platform::menu_tag;
  switch (tag) {
    case t::kStatisticsOverlay: return std::pair{std::string_view("statsOverlay"), protocol::JsonValue(on)};
    case t::kClipboardSync: return std::pair{std::string_view("clipboardSync"), protocol::JsonValue(on)};
    case t::kMatchScreen: return std::pair{std::string_view("matchScreen"), protocol::JsonValue(on)};
    // The resolution items ignore `on`: choosing one stores its value, a word for automatic and
    // native and a number for a fixed height. `qs_rs_menu_checked` reads the choice back through
    // `Viewer::resolution`.
    case t::kResolutionAuto: return std::pair{std::string_view("resolution"), protocol::JsonValue("auto")};
    case t::kResolution720: return std::pair{std::string_view("resolution"), protocol::JsonValue(720u)};
    case t::kResolution1080: return std::pair{std::string_view("resolution"), protocol::JsonValue(1080u)};
    case t::kResolution1440: return std::pair{std::string_view("resolution"), protocol::JsonValue(1440u)};
    case t::kResolutionNative: return std::pair{std::string_view("resolution"), protocol::JsonValue("native")};
    default: return std::nullopt;
  }
}

}  // namespace

void App::menu(std::uint32_t tag, bool on) {
  namespace t = platform::menu_tag;
  if (!published_.load()) return;
  if (auto setting = menu_setting_of(tag, on)) {
    shell_->set(setting->first, std::move(setting->second), window_);
    // The next session matches the screen (or stops matching it) even when
    // nothing else changed.
    if (tag == t::kMatchScreen) connect();
    return;
  }
  if (tag >= t::kOverlayTopLeft && tag <= t::kOverlayBottomRight) {
    // Relies on the four corner tags being consecutive, in the order top left, top right, bottom
    // left, bottom right. Corner 2 gives x 0.0 and y 1.0; corner 3 gives 1.0 for both.
    const std::uint32_t corner = tag - t::kOverlayTopLeft;
    Viewer next = shell_->viewer();
    next.set("overlayX", (corner == 1 || corner == 3) ? 1.0 : 0.0);
    next.set("overlayY", corner >= 2 ? 1.0 : 0.0);
    // Both coordinates are set in one copy and applied together, so a position with only one of
    // them changed is not applied.
    shell_->apply_viewer(next, window_, true);
    return;
  }
  switch (tag) {
    case t::kDisconnect:
      shell_->disconnect(window_);
      return;
    case t::kTryAgain:
      connect();
      return;
    case t::kMenuShortcut:
      shell_->shortcut(bridge::Command::Settings, window_);
      return;
    default:
      break;
  }
  // The clipboard shortcuts act on a running session only: without one no
  // modifier is let go and nothing is pasted or copied.
  if (tag != t::kPasteShortcut && tag != t::kCopyShortcut) return;
  if (!connection_->controller()) return;
  // The modifiers held for the shortcut go up on the host first, and are
  // pressed again with the next key.
  input_.release_modifiers_for_clipboard();
  if (tag == t::kPasteShortcut)
    shell_->paste_clipboard();
  else
    shell_->copy_clipboard();
}

bool App::qs_rs_shortcut(std::uint16_t key_code, std::uint64_t flags, bool is_repeat) {
  if (!published_.load()) return false;
  const auto code = keys::dom_code(key_code);
  // A key without a DOM code cannot be a shortcut; false leaves it to the caller.
  if (!code) return false;
  const auto command = bridge::shortcut(*code, (flags & kControlFlag) != 0, (flags & kOptionFlag) != 0,
                                        (flags & kShiftFlag) != 0, (flags & kCommandFlag) != 0, false);
  if (!command) return false;
  if (is_repeat) return true;  // held down: acted on once
  // The shortcut's modifiers may already be held on the host when the letter arrives, so they are
  // let go before the shell acts and do not stay down there.
  input_.release_all();
  shell_->shortcut(*command, window_);
  flush();
  return true;
}

bool App::qs_rs_clipboard_shortcut(std::uint16_t key_code, std::uint64_t flags) {
  return macos::qs_rs_clipboard_shortcut(key_code, flags);
}

bool App::qs_rs_menu_checked(std::uint32_t tag) {
  namespace t = platform::menu_tag;
  if (!published_.load()) return false;
  const Viewer v = shell_->viewer();
  const Resolution r = v.resolution();
  switch (tag) {
    case t::kStatisticsOverlay: return shell::detail::flag(v, "statsOverlay", false);
    case t::kClipboardSync: return shell::detail::flag(v, "clipboardSync", false);
    case t::kMatchScreen: return shell::detail::flag(v, "matchScreen", false);
    case t::kResolutionAuto: return r.kind == Resolution::Kind::Auto;
    case t::kResolutionNative: return r.kind == Resolution::Kind::Native;
    // A fixed height other than the three listed, such as 900, leaves every resolution item
    // unchecked.
    case t::kResolution720: return r.kind == Resolution::Kind::Height && r.height == 720;
    case t::kResolution1080: return r.kind == Resolution::Kind::Height && r.height == 1080;
    case t::kResolution1440: return r.kind == Resolution::Kind::Height && r.height == 1440;
    default: break;
  }
  // Uses the same numbering as `menu`: corner 2 checks the item whose tag is two above the
  // top-left one.
  if (tag >= t::kOverlayTopLeft && tag <= t::kOverlayBottomRight)
    return static_cast<std::uint32_t>(v.overlay_corner()) == tag - t::kOverlayTopLeft;
  return false;
}

}  // namespace qs::viewer::macos
