// The app object: the one holder of the menu-bar app's state, living on the
// main strand. Every change ends in a window refresh built from a
// `Snapshot`, a plain copy of the state that the presenter reads alone.
// Timers, delayed steps and completions hold the app weakly and do nothing
// once it is gone.
//
// This file owns the fields, the snapshot, status and runtime reading, and
// the supervision of the host agent (`run --background`): the start
// conditions, the child's set-up, restarts with a growing delay, and
// stopping with SIGINT, SIGTERM 5 s later and SIGKILL 10 s after that.
// The live app's timers, quitting and outside actions are in
// launcher_life.cpp; launching, the actions, the status menu and the window
// refresh, which need the painted window, in menubar/ui/launcher_app.cpp.
//
// The app holds no secrets: links reach the host agent on standard input,
// only a checked pairing code stands in a command line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "menubar/services/pad_bridge.h"
#include "menubar/services/records.h"
#include "menubar/services/runner.h"
#include "platform/app_bundle.h"
#include "platform/app_shell.h"
#include "platform/computer_name.h"
#include "platform/main_strand.h"

namespace qs::platform {
class AppShell;
class Pasteboard;
class UserDefaults;
}

namespace qs::menubar {

class DiagnosticsWindow;  // menubar/ui/diagnostics.h
class AdvancedSheet;      // menubar/ui/sheet.h
class MainView;           // menubar/ui/main_view.h
enum class UIAction;      // menubar/ui/models.h

enum class AccountActivity { Idle, Waiting, Finishing, CodeEntry, CheckingCode, Unlinking };
enum class UpdateActivity { Idle, Downloading, Installing };

// The restart delays after quick exits, indexed by min(quick exits, 4).
inline constexpr std::chrono::seconds kRestartDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                          std::chrono::seconds(5), std::chrono::seconds(15),
                                                          std::chrono::seconds(30)};
inline constexpr std::chrono::seconds kLongRun{300};
inline constexpr std::chrono::seconds kStopTermAfter{5};
inline constexpr std::chrono::seconds kStopKillAfter{10};  // after SIGTERM
inline constexpr std::chrono::milliseconds kRuntimeMaxAgeMs{10000};
inline constexpr int kExitRestartSoon = 75;
inline constexpr int kExitRemoved = 78;

struct Snapshot {
  std::optional<std::string> status_error;
  std::optional<HostStatus> status;
  bool not_installed = false;
  bool running = false;
  bool stopping = false;
  std::optional<std::int64_t> restart_in;
  std::optional<RuntimeStatus> runtime;
  double running_seconds = 0;
  bool screen_allowed = false;
  bool input_allowed = false;
  bool busy = false;
  UpdateActivity update_activity = UpdateActivity::Idle;
  bool update_cancelling = false;
  std::optional<int> update_percent;
  std::optional<std::string> update_error;
  bool update_retry = false;
  AccountActivity account = AccountActivity::Idle;
  std::optional<std::string> account_error;
  std::optional<std::string> host_error;
  std::optional<std::string> options_error;
  bool starts_at_login = false;
  std::string computer_name;
  std::string app_version;
  double now_ms = 0;
};

// The permission and start-at-sign-in state as the platform reads it.
struct PermissionState {
  bool screen_allowed = false;
  bool input_allowed = false;
  bool starts_at_login = false;
};

// How the app came to end: a quit the user asked for (from a menu) or the
// end of the user's desktop session, which asks nothing.
enum class QuitReason { User, SessionEnd };

// The flows the app's actions and timers start that live with the account
// linking, the links, permissions and updates. An absent one does nothing.
struct LauncherFlows {
  std::function<void()> check_for_update;
  std::function<void()> sign_in;
  std::function<void()> cancel_link;
  std::function<void()> open_link_page;
  std::function<void()> pair;
  std::function<void()> unlink;
  std::function<void()> allow_screen;
  std::function<void()> allow_input;
  std::function<void()> toggle_login;
  std::function<void()> begin_update;
  std::function<void()> remind_update_later;
  // Takes the running update download (when there is one) and cancels it.
  std::function<void()> cancel_download;
  // An account-link hand-over that arrived before launching finished.
  std::function<void(const std::string& url)> finish_link;
  // Reacts to the account link's state after each status answer applied.
  std::function<void()> follow_link;
};

// A hook that runs `step` on `owner` for as long as it lives and does
// nothing after: how the flows beside the app fill `LauncherFlows`.
template <class T>
std::function<void()> while_alive(const std::shared_ptr<T>& owner, void (T::*step)()) {
  return [weak = std::weak_ptr<T>(owner), step] {
    if (auto self = weak.lock()) (self.get()->*step)();
  };
}

// The delays and periods of the app's own timers.
inline constexpr std::chrono::seconds kPollEvery{2};
inline constexpr std::chrono::seconds kFirstUpdateCheckAfter{20};
inline constexpr std::chrono::seconds kUpdateCheckEvery{21600};
inline constexpr std::chrono::seconds kFirstWindowAfter{1};
// An update check older than this is repeated when the window opens.
inline constexpr std::chrono::seconds kUpdateCheckStale{3600};
inline constexpr double kMainContentWidth = 600;

// What the app object needs from the platform and the window layer.
struct LauncherPlatform {
  platform::MainStrand* strand = nullptr;
  const platform::AppBundle* bundle = nullptr;
  const platform::ComputerName* computer_name = nullptr;
  // Offers controller sockets; none gives the host "unavailable:…".
  PadBridge* pads = nullptr;
  // The window refresh (a fresh snapshot to the window and menu) and
  // bringing the window forward; the window layer sets them.
  std::function<void()> refresh_window;
  std::function<void()> surface_error;
  // Bringing the app to the front (the diagnostics window opens over
  // other apps).
  std::function<void()> activate_app;
  // Where the diagnostics window's "Copy all" writes.
  platform::Pasteboard* pasteboard = nullptr;
  // The diagnostics window's "Host log folder": an existing log shown
  // selected in the file manager, or its folder opened.
  std::function<void(const std::string& file)> reveal_file;
  std::function<void(const std::string& folder)> open_folder;
  // The time-outs of `status --json` and of the capture check's `bench`
  // (tests shorten them).
  Duration status_timeout = kHostCommandTimeout;
  Duration bench_timeout = kBenchTimeout;

  // The live app: its shell (status item, main window, alerts), its user
  // defaults, the permission reader, opening a web address in the browser
  // and starting the viewer app of this installation (its error text on
  // failure), and the flows of the other parts of the app.
  platform::AppShell* shell = nullptr;
  platform::UserDefaults* defaults = nullptr;
  std::function<PermissionState()> read_permissions;
  std::function<bool(const std::string& url)> open_url;
  std::function<Result<void>()> open_viewer;
  // Starts a viewer of this installation for a viewer link, the link on its
  // standard input (link_router.h); its error text on failure.
  std::function<Result<void>(const std::string& link)> open_link_in_viewer;
  // Shows the advanced settings sheet over the main window (the window
  // layer hosts its painted content).
  std::function<void(AdvancedSheet&)> present_sheet;
  // Shows the diagnostics window each time it is presented.
  std::function<void(DiagnosticsWindow&)> present_diagnostics;
  LauncherFlows flows;
};

class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  // `args`: the command line, the program path included.
  static std::shared_ptr<Launcher> create(LauncherPlatform platform, const std::vector<std::string>& args);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Snapshot snapshot();
  const std::string& computer_name();

  // Host commands (the runner with this app's bundle).
  void run_host(HostCommand command, std::function<void(Result<HostOutput>)> done);
  // Once the main loop has ended: what host commands and reads still running
  // on their threads finish later is dropped instead of reaching a strand
  // that is about to go. (Until then it is posted, also once this object is
  // gone: a diagnostics window can outlive it.)
  void end_posting() { poster_->close(); }

  // Whether a URL text is the app's update link (update_link.cpp).
  static bool is_update_link(std::string_view url);

  // The window refresh the platform set, and the same bringing the window
  // forward when it is hidden (so a new error is seen).
  void refresh_window();
  void surface_error();
  // A text as a web page: only an http or https address (scheme in any
  // case) with a host.
  static std::optional<std::string> web_page(const std::optional<std::string>& text);

  // Status and runtime reading.
  void read_status(bool had_error);
  void request_status();
  void refresh_status(std::function<void()> completion = {});
  void read_runtime();

  // Supervision.
  void launch_host();
  void auto_start();
  void stop_host(std::function<void()> completion = {});
  void cancel_restart();
  bool installed() const;
  // The pid of the supervised child, when one runs.
  std::optional<pid_t> host_pid();
  // A supervised child is held (running, or ended and not yet handled).
  bool host_present() const { return host_ != nullptr; }

  // ---- The live app: start-up, timers and quitting ----
  // The end of launching (menubar/ui/launcher_app.cpp): the status menu,
  // the main window, the first state read, the timers and the first-window
  // decision. `launched_at_login`: started by the sign-in entry.
  void finish_launching();
  // The 2-second poll tick.
  void poll_tick();
  // Decides once whether the window opens after launch.
  void decide_first_window();
  void read_permissions();
  // The app was opened again, or another copy asked it to show itself.
  void show_window_request();
  // Links handed to the app (on its command line, by the desktop or by a
  // second copy), each routed in order (link_router.cpp): account links to
  // the linking, the update link to the window and an update check (parked
  // until launching ends), viewer links each to a new viewer at once.
  void open_urls(const std::vector<std::string>& urls);
  // The app became active.
  void became_active();
  // The quitting steps: may ask, may wait for the host agent, then ends
  // the shell's event loop.
  void quit(QuitReason reason);
  // The shell was told to end its loop.
  bool terminated() const { return terminated_; }

  // ---- Actions, status menu and main window ----
  void perform(UIAction action);
  void menu_action(long long tag);
  void menu_needs_update();
  void apply_menu();
  // The window refresh: a fresh model to the main view, the window fitted
  // when its layout changed, then the menu.
  void window_refresh();
  void open_window(bool check_update);
  void fit_window();
  // The window's frame fitted to content `content_height` points tall: 600
  // wide inside, no taller than the usable area less 40 points, its top
  // edge kept unless its bottom would leave the usable area.
  static platform::ShellRect fitted_frame(const platform::ShellRect& frame, const platform::ShellRect& usable,
                                          double title_bar, double content_height);
  void open_dashboard();
  void open_viewer();
  // The dashboard address for an `apiBase`: http or https only, else the
  // service's own site; "/dashboard" appended after trimming "/".
  static std::string dashboard_address(const std::optional<std::string>& api_base);
  std::shared_ptr<MainView> main_view;
  bool window_built = false;
  // The sheet begun on the main window; attached while it is open.
  std::shared_ptr<AdvancedSheet> sheet;
  bool sheet_attached() const;

  // Advanced streaming settings: runs the `settings` words, then restarts
  // a running host agent when they were saved (exit status 0), then reads
  // the status again.
  void save_settings(std::vector<std::string> words);
  // The sheet for the advanced action (menubar/ui/launcher_windows.cpp),
  // its saved words going to `save_settings`; none while busy or without a
  // host status. The window layer also opens none while a sheet is
  // attached to the main window.
  std::unique_ptr<AdvancedSheet> advanced_sheet();

  // The diagnostics window (menubar/ui/launcher_windows.cpp): created on
  // first use with the four operations below, then presented.
  void show_diagnostics();
  std::string diagnostics_summary();
  std::optional<std::string> diagnostics_log_path() const;
  bool diagnostics_can_check_capture() const { return screen_allowed; }
  // `bench --fps 60 --max-height 1080 --seconds 3` with the bench time-out;
  // `done` gets the runner's error text, or standard error, a line feed
  // and standard output whatever the exit status. Never called once the
  // app object is gone.
  void run_capture_check(std::function<void(std::string)> done);
  std::shared_ptr<DiagnosticsWindow> diagnostics;

  // Host status.
  std::optional<HostStatus> status;
  std::optional<std::string> status_error;
  bool refreshing = false;
  bool read_again = false;
  std::vector<std::function<void()>> status_completions;
  std::optional<RuntimeStatus> runtime;
  // Permissions and start at sign-in.
  bool screen_allowed = false;
  bool input_allowed = false;
  bool starts_at_login = false;
  // The supervised host agent.
  bool stopping = false;
  bool busy = false;
  bool user_stopped = false;
  std::vector<std::function<void()>> stop_completions;
  std::optional<Instant> restart_at;
  std::int64_t quick_exits = 0;
  Instant host_started_at;
  // Account.
  AccountActivity account = AccountActivity::Idle;
  std::optional<std::string> link_page;
  bool cancelling_link = false;
  std::optional<std::string> account_error;
  std::optional<std::string> host_error;
  std::optional<std::string> options_error;
  // A question is open as a sheet on the main window (the unlink one).
  bool alert_sheet = false;
  // Start-up.
  bool launched_at_login = false;
  bool first_window_decided = false;
  bool ready = false;
  std::vector<std::string> pending_links;
  std::int64_t hidden_ticks = 0;
  // Updates.
  bool checking_update = false;
  bool update_pending = false;
  std::optional<WallTime> last_update_check;
  bool pending_update_link = false;
  UpdateActivity update_activity = UpdateActivity::Idle;
  bool update_cancelling = false;
  std::optional<int> update_percent;
  std::optional<std::string> update_error;
  bool update_retry = false;
  std::optional<UpdateStatus> active_update;
  bool update_began_running = false;
  bool show_snoozed_update = false;
  bool ending_for_update = false;
  // Constants.
  const bool after_update;
  static constexpr std::string_view kNoticeVersionKey = "updateNoticeVersion";
  static constexpr std::string_view kNoticeTimeKey = "updateNoticeTime";
  static constexpr std::string_view kUpdateHostKey = "updateHostWasRunning";

 private:
  struct Supervised;  // the child with its watch and stop steps
  Launcher(LauncherPlatform platform, bool after_update);
  void finish_status_read(bool had_error, Result<HostOutput> result);
  void host_ended(const Supervised* which, ExitStatus status);
  void schedule_restart(const ExitStatus& status);
  void tick_countdown();
  // Runs `step` every `every`, the timer kept in `slot`.
  void arm_repeating(std::optional<platform::MainStrand::TimerId> Launcher::*slot, Duration every,
                     void (Launcher::*step)());
  void arm_poll();
  void arm_update_timer();
  void finish_quit();
  void end_app();
  void build_window();
  void check_for_update();

  std::optional<platform::MainStrand::TimerId> poll_timer_;
  std::optional<platform::MainStrand::TimerId> update_timer_;
  std::optional<platform::MainStrand::TimerId> first_check_;
  std::optional<platform::MainStrand::TimerId> first_window_;
  bool asking_quit_ = false;
  bool quitting_ = false;
  bool terminated_ = false;

  LauncherPlatform platform_;
  std::shared_ptr<StrandPoster> poster_;
  std::optional<std::string> computer_name_;
  std::unique_ptr<Supervised> host_;
  std::optional<Pipe> host_lifetime_;  // the write end is kept; see launch_host
  std::optional<platform::MainStrand::TimerId> restart_work_;
  std::optional<platform::MainStrand::TimerId> restart_timer_;
};

}  // namespace qs::menubar
