// The app's side of updates: checking with the host agent and offering what
// it found (update_check.cpp), the download that the host agent runs and
// verifies while the app shows its progress (update_download.cpp), and the
// installation of the verified archive in place of this bundle followed by
// the relaunch (update_install.cpp, with the bundle work in
// bundle_installer.h).
//
// `UpdateFlows` lives beside the app object and fills its update hooks; it
// holds the app weakly, runs on the main strand, and every completion from
// another thread comes back to the strand and does nothing once the app or
// the flows are gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "menubar/services/host_output.h"
#include "menubar/services/launcher.h"
#include "menubar/services/records.h"
#include "menubar/services/strand_poster.h"

namespace qs::platform {
class AppBundle;
class AppShell;
class MainStrand;
class UserDefaults;
}  // namespace qs::platform

namespace qs::menubar {

class BundleInstaller;

// Between SIGTERM and SIGKILL of a cancelled download.
inline constexpr std::chrono::seconds kDownloadKillGrace{2};
// How long the host agent may take to stop before an installation.
inline constexpr std::chrono::seconds kUpdateStopLimit{10};
// Each of the two waits for viewer apps to end (asked, then forced).
inline constexpr std::chrono::seconds kViewerQuitWait{2};
// A notice for the same version shows at most once in this time.
inline constexpr double kNoticeEverySeconds = 86400;

// One run of `update download --json`: standard output read line by line
// while it runs, every progress line handed to the strand at once, the last
// line that begins with "{" kept as the answer. No time-out; it ends when
// the host agent does, or by `cancel`.
class UpdateDownload : public std::enable_shared_from_this<UpdateDownload> {
 public:
  // `poster` carries the run's progress and end from its thread to
  // `strand` (a poster of its own when none is given).
  explicit UpdateDownload(platform::MainStrand& strand, std::shared_ptr<StrandPoster> poster = nullptr)
      : strand_(strand), poster_(poster ? std::move(poster) : std::make_shared<StrandPoster>(&strand)) {}

  // Starts the run; returns at once. `progress` is called on the strand
  // once per progress line, in order; `done` exactly once, after them.
  void run(const std::string& executable, std::function<void(DownloadProgress)> progress,
           std::function<void(Result<HostOutput>)> done);
  // SIGTERM to a running child, SIGKILL `kDownloadKillGrace` later if it
  // still runs; before the launch it keeps the child from starting. Any
  // thread; idempotent.
  void cancel();
  bool cancelled();
  // The pid of the launched child (for tests), when it was launched.
  std::optional<pid_t> pid();

  // The line rule on one line of standard output: a progress line goes to
  // `progress`; otherwise a line beginning with "{" replaces `answer`.
  static void take_line(std::string_view bytes, std::optional<std::string>& answer,
                        const std::function<void(DownloadProgress)>& progress);

 private:
  void work(std::string executable, std::function<void(DownloadProgress)> progress,
            std::function<void(Result<HostOutput>)> done);

  platform::MainStrand& strand_;
  std::shared_ptr<StrandPoster> poster_;
  std::mutex lock_;
  bool cancelled_ = false;
  bool launched_ = false;
  pid_t pid_ = -1;
  UniqueFd pidfd_;  // a copy of the child's, for signals from any thread
};

// A running app of this installation that the update must end.
struct InstallationApp {
  pid_t pid = -1;
  std::string executable;
};

struct UpdatePlatform {
  platform::MainStrand* strand = nullptr;
  const platform::AppBundle* bundle = nullptr;
  platform::AppShell* shell = nullptr;
  platform::UserDefaults* defaults = nullptr;
  // The main executable's file name inside "Contents/MacOS" (the relaunch
  // starts it); empty: the running executable's name.
  std::string main_program;
  // The bundle identifier the new bundle must carry.
  std::string identifier;
  // The keys whose signature a bundle's manifest must carry (Base64): the
  // program's release keys; with none, no bundle passes.
  std::vector<std::string> keys;
  // The running apps of this installation; empty: the system's process list.
  std::function<std::vector<InstallationApp>()> installation_viewers;
  // Whether a sheet is attached to the main window (the window layer's
  // answer); none: never.
  std::function<bool()> sheet_attached;
  // The host agent's stop limit (tests shorten it on their virtual clock).
  Duration stop_limit = kUpdateStopLimit;
};

class UpdateFlows : public std::enable_shared_from_this<UpdateFlows> {
 public:
  static std::shared_ptr<UpdateFlows> create(UpdatePlatform platform);
  ~UpdateFlows();

  // The update hooks of `flows` filled with these flows.
  void fill(LauncherFlows& flows);
  void attach(std::weak_ptr<Launcher> launcher) { launcher_ = std::move(launcher); }

  // ---- Checking and offering (update_check.cpp) ----
  void check_for_update();
  void finish_update_check();
  void show_update_notice();
  void remind_update_later();
  void begin_update();
  void start_update_from_offer();
  void fail_update(const std::string& message);
  std::vector<InstallationApp> installation_viewers() const;

  // ---- Downloading (update_download.cpp) ----
  // Takes the running download, when there is one, and cancels it.
  void cancel_download();
  std::shared_ptr<UpdateDownload> download;

  // ---- Installing (update_install.cpp) ----
  // Off the strand: the archive extracted and checked next to the bundle;
  // then the host agent and the viewers stopped, the swap and the relaunch.
  void install_update(const std::string& archive, const std::string& version);

 private:
  explicit UpdateFlows(UpdatePlatform platform)
      : platform_(std::move(platform)), poster_(std::make_shared<StrandPoster>(platform_.strand)) {}
  bool sheet_open() const;
  void start_download(Launcher& app, const std::string& latest);
  void download_progress(const std::shared_ptr<UpdateDownload>& which, DownloadProgress progress);
  void download_done(const std::shared_ptr<UpdateDownload>& which, const std::string& latest,
                     Result<HostOutput> result);
  void stop_for_update(std::shared_ptr<BundleInstaller> installer);
  void close_viewers_and_install(std::shared_ptr<BundleInstaller> installer);

  UpdatePlatform platform_;
  // What the flows' threads post through; closed with the flows.
  std::shared_ptr<StrandPoster> poster_;
  std::weak_ptr<Launcher> launcher_;
};

}  // namespace qs::menubar
