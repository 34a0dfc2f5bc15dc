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
#include "platform/computer_name.h"
#include "platform/main_strand.h"

namespace qs::platform {
class Pasteboard;
}

namespace qs::menubar {

class DiagnosticsWindow;  // menubar/ui/diagnostics.h
class AdvancedSheet;      // menubar/ui/sheet.h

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

  // Whether a URL text is the app's update link (update_link.cpp).
  static bool is_update_link(std::string_view url);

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
  void refresh_window();
  void surface_error();
  void finish_status_read(bool had_error, Result<HostOutput> result);
  void host_ended(const Supervised* which, ExitStatus status);
  void schedule_restart(const ExitStatus& status);
  void tick_countdown();

  LauncherPlatform platform_;
  std::optional<std::string> computer_name_;
  std::unique_ptr<Supervised> host_;
  std::optional<Pipe> host_lifetime_;  // the write end is kept; see launch_host
  std::optional<platform::MainStrand::TimerId> restart_work_;
  std::optional<platform::MainStrand::TimerId> restart_timer_;
};

}  // namespace qs::menubar
