// The session window's core: the record every callback of the window shell
// reaches. It holds the window's connection, the session options from the
// command line, the window's `Shell`, the input held on the host and the
// native statistics overlay, and it answers the window shell's `qs_rs_…`
// questions (platform::WindowCore) through the shell: the picture's place,
// the page's messages, the pointer over the toolbar zone, files, the window's
// size and focus.
//
//   App app(connection, base_options, "Office Mac", strand);
//   GtkWindowShell window_shell(app);          // the shell asks the app
//   app.publish(window_shell, std::make_unique<shell::Shell>(config), source, &presentation);
//   window_shell.qs_run("Quillstone", on_ready, callbacks);   // on_ready: app.ready()
//
// Until `publish` every `qs_rs_…` answer is the neutral one. The Shell's
// wake-up (`wake`) flushes it on the main strand. Sessions start with
// `connect` (main thread); their events reach the shell, the overlay, the
// host's cursor and the connection-failed sheet through `session_sink()`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <string_view>

#include "platform/audio_output.h"
#include "platform/main_strand.h"
#include "platform/window_shell.h"
#include "viewer/macos/input.h"
#include "viewer/macos/mac_window.h"
#include "viewer/macos/page_bridge.h"
#include "viewer/macos/presentation.h"
#include "viewer/media/audio.h"
#include "viewer/media/gamepads.h"
#include "viewer/session/connection.h"
#include "viewer/session/options.h"
#include "viewer/shell/audio_reports.h"
#include "viewer/shell/connection_access.h"
#include "viewer/shell/overlay.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::macos {

// The overlay's notice when a session cannot start, and the sheet's text.
std::string could_not_reach_notice(std::string_view host, std::string_view error);
std::string could_not_reach_sheet(std::string_view host, std::string_view error);

// How long the page may take to say it is ready before the native menu
// takes over (a little after the shell's own limit, so that its flush sees it
// passed).
inline constexpr Duration kPageWatchdog = std::chrono::milliseconds(20100);
// How long the window's close waits after ending the session, so that the
// released input and the session's end can leave before the process does.
inline constexpr Duration kCloseGrace = std::chrono::milliseconds(250);

class App final : public platform::WindowCore {
 public:
  // `name` is the computer's name ("Quillstone" when empty). `main` runs
  // the shell's flushes; it outlives the app.
  App(std::shared_ptr<Connection> connection, Options base, std::string name, platform::MainStrand& main);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window's connection as the shell reaches it (for its config).
  shell::ConnectionAccess& connection_port() { return access_; }
  // Asks the main strand to flush the shell (any thread).
  void wake();
  // Fills the shell slot and the window: from here on the core answers.
  // `source` is the page the shell was made with (none: the native menu).
  // The presentation (none without pictures) takes the sessions' pictures
  // and outlives the app's sessions.
  void publish(platform::WindowShell& window_shell, std::unique_ptr<shell::Shell> shell,
               std::optional<bridge::UiSource> source, Presentation* presentation = nullptr);

  // What starts the game controllers for a session window's connection
  // (`gamepads::start` on this computer's pads unless told otherwise).
  using PadStart = std::function<void(std::shared_ptr<gamepads::Link>)>;
  void use_game_controllers(PadStart start) { start_pads_ = std::move(start); }

  // Main thread, once, as the window's event loop starts: every setting
  // applied, the session page started (with its watchdog), the game
  // controllers and then the session started (a home window has neither).
  void ready();
  // Starts the session, or starts it again (main thread).
  void connect();
  // Ends the window 300 ms from now (the page's last messages go out
  // first), unless the app is gone by then.
  void quit_later();
  // The window is closing (main thread, once): "window closed" logged,
  // everything held let go on the host, the session ended, then a wait of
  // kCloseGrace on the main strand's clock.
  void closed();

  // What the session reports, for the window's sink (any thread).
  std::shared_ptr<Sink> events();
  // The sink each session gets: frames to the decoder, the host's cursor to
  // the window shell, everything else to `events()`.
  std::shared_ptr<Sink> session_sink();
  // Starts the sound on a thread of its own: a player on `output` in the
  // process's player slot, or the page told that sound could not start.
  void start_audio(std::shared_ptr<platform::AudioOutput> output);
  // The same with the player `make` gives (it reports to the reports it is
  // handed).
  using PlayerMaker = std::function<Result<std::unique_ptr<Player>>(std::shared_ptr<audio::Reports>)>;
  void start_audio_from(PlayerMaker make);
  // A short notice in the window (any thread, also while this thread holds
  // one of the app's or the shell's locks): the page hears it when the
  // shell's locks are free, the overlay shows it when its lock is free.
  void notice(std::string_view text);
  // Makes `notice` the process's in-window notifier (logging::NOTIFIER)
  // for as long as this app lives.
  void install_notifier();
  // A picture reached the screen (any thread).
  void shown() { shown_count_.fetch_add(1); }
  // The decoder lost its pictures (a failed frame, a reset): the running
  // session asks the host for a keyframe; nothing without one (any thread).
  void request_keyframe();

  shell::Shell& shell();
  bool published() const { return published_.load(); }
  Input& input() { return input_; }
  Connection& connection() { return *connection_; }
  platform::WindowShell& window_shell() { return *window_shell_; }
  const std::string& name() const { return name_; }
  // Shows the overlay's current text: the notice, else the statistics line
  // while on, else nothing (NUL characters taken out). Callers hold the
  // overlay lock.
  void show_overlay();
  std::mutex& overlay_mu() { return overlay_mu_; }
  ui::Overlay& overlay() { return overlay_; }
  // The remapping flags last applied (MacWindow's input settings).

  // The window shell's questions.
  platform::NSRect qs_rs_picture(double view_width, double view_height, double picture_width, double picture_height,
                                 double backing_scale) override;
  bool qs_rs_view_pointer(std::uint32_t kind, std::uint32_t button, double x, double y) override;
  void qs_rs_stream_pressed() override;
  void qs_rs_fullscreen_result(bool failed) override;
  void qs_rs_window(bool fullscreen, double width, double height) override;
  // Whether the window is the key window: the game controllers follow it
  // (also before `publish`); losing it ends a drag of the zoomed view.
  void qs_rs_window_focus(bool key) override;
  void qs_rs_ui_message(const char* origin, const char* body) override;
  bool qs_rs_ui_allows(const char* url) override;
  void qs_rs_ui_failed(const char* reason) override;
  void qs_rs_open_external(const char* url) override;
  void qs_rs_keyboard_focus(bool page_has_focus) override;
  double qs_rs_pointer(bool buttons_down, bool relative, double x, double y) override;
  void qs_rs_pointer_gone() override;
  void qs_rs_dwell_check() override;
  bool qs_rs_files_accepted() override;
  void qs_rs_files_dropped(const char* paths, bool option_key) override;
  bool qs_rs_is_system_key(std::uint16_t key_code, bool command_held) override;
  void qs_rs_keyboard_capture(std::int32_t state) override;
  // The home window is asked to come forward (another home window started):
  // shown again, its computer list refreshed, the shell flushed. A session
  // window has no home and ignores it.
  void qs_rs_home_show() override;

  // A choice of the window's session menu (`on_menu`), and the check mark
  // of one of its items (none before `publish`). The settings items store
  // their setting through the shell ("Match your screen" then starts the
  // session again), the corners store the overlay's position, "Disconnect"
  // ends the session, "Try Again" starts it again, the menu shortcut asks
  // the shell for its menu, and the clipboard shortcuts lift the held
  // modifiers and paste or copy locally while a session runs. Other tags do
  // nothing.
  void menu(std::uint32_t tag, bool on);
  bool qs_rs_menu_checked(std::uint32_t tag) override;
  // The application's shortcuts (Control, Option and Shift with a letter of
  // the shortcut table): everything held on the host is let go and the
  // shell acts (a repeat is taken without acting); the copy and paste
  // shortcuts (Command with C or V).
  bool qs_rs_shortcut(std::uint16_t key_code, std::uint64_t modifier_flags, bool is_repeat) override;
  bool qs_rs_clipboard_shortcut(std::uint16_t key_code, std::uint64_t modifier_flags) override;

  // Session events, as `events()` passes them on.
  void session_status(const Status& status);
  void session_control(const protocol::ControlMessage& message);
  void session_failed(std::string_view error);
  void session_audio(std::span<const std::uint8_t> payload, std::uint16_t lost) { sound_.audio(payload, lost); }

 private:
  void flush();

  std::shared_ptr<Connection> connection_;
  shell::ConnectionAccess access_;
  Options base_;
  std::string name_;
  platform::MainStrand& main_;
  platform::WindowShell* window_shell_ = nullptr;
  std::unique_ptr<shell::Shell> shell_;
  std::unique_ptr<PageBridge> page_;
  std::optional<bridge::UiSource> source_;
  Presentation* presentation_ = nullptr;
  std::atomic<bool> published_{false};
  MacWindow window_{*this};
  Input input_;
  std::mutex overlay_mu_;
  ui::Overlay overlay_;
  std::atomic<std::uint32_t> shown_count_{0};
  // After the shell: the player reports to it until it goes.
  std::shared_ptr<shell::ShellAudio> sound_reports_;
  audio::PlayerSlot sound_{[this] {
    if (published_.load()) shell_->audio_available();
  }};
  std::thread sound_start_;
  PadStart start_pads_ = [](std::shared_ptr<gamepads::Link> link) { gamepads::start(std::move(link)); };
  std::optional<platform::MainStrand::TimerId> watchdog_;
  // Pending wake-ups are dropped once the app is gone.
  std::shared_ptr<App*> alive_ = std::make_shared<App*>(this);
};

}  // namespace qs::viewer::macos
