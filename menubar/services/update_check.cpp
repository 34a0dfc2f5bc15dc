// Finding and offering an update: the check through the host agent, the
// notice that opens the window once a day per offered version, "Remind me
// later", and starting an offer the user accepted (with a question first
// when a viewer is connected or viewer apps of this installation run).
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/epoch_time.h"
#include "menubar/services/texts.h"
#include "menubar/services/update_flows.h"
#include "menubar/services/update_installer.h"
#include "platform/app_bundle.h"
#include "platform/app_shell.h"
#include "platform/main_strand.h"
#include "platform/user_defaults.h"

namespace qs::menubar {
namespace {

double seconds_since_1970(platform::MainStrand& strand) {
  return std::chrono::duration<double>(strand.clock().wall_now().time_since_epoch()).count();
}

// Whether `exe` is the main executable of an app bundle nested in the
// bundle's "Contents/Helpers": "<root>/Contents/Helpers/<name>.app/Contents/
// MacOS/<program>", nothing deeper.
bool is_helper_app(const std::string& root, const std::string& exe) {
  // With root "/A/Q.app", "/A/Q.app/Contents/Helpers/V.app/Contents/MacOS/v" passes: the rest is
  // "V.app/Contents/MacOS/v", the name "V" has no slash and the program is "v". A further folder
  // before the ".app" or after "MacOS/" fails, and so does an empty name or program.
  const std::string helpers = root + "/Contents/Helpers/";
  if (!exe.starts_with(helpers)) return false;
  const std::string rest = exe.substr(helpers.size());
  const auto app_end = rest.find(".app/Contents/MacOS/");
  if (app_end == std::string::npos || app_end == 0) return false;
  if (rest.substr(0, app_end).find('/') != std::string::npos) return false;
  const std::string program = rest.substr(app_end + std::string_view(".app/Contents/MacOS/").size());
  return !program.empty() && program.find('/') == std::string::npos;
}

}  // namespace

std::shared_ptr<UpdateFlows> UpdateFlows::create(UpdatePlatform platform) {
  return std::shared_ptr<UpdateFlows>(new UpdateFlows(std::move(platform)));
}

// The cancel ends a download that would otherwise run on in its detached thread. Closing the
// poster then drops whatever that thread, or an installation thread, still tries to post.
UpdateFlows::~UpdateFlows() {
  if (download) download->cancel();
  poster_->close();
}

void UpdateFlows::fill(LauncherFlows& flows) {
  // The object must already be owned by a shared_ptr here, which `create` ensures.
  const auto self_ptr = shared_from_this();
  flows.check_for_update = while_alive(self_ptr, &UpdateFlows::check_for_update);
  flows.begin_update = while_alive(self_ptr, &UpdateFlows::begin_update);
  flows.remind_update_later = while_alive(self_ptr, &UpdateFlows::remind_update_later);
  flows.cancel_download = while_alive(self_ptr, &UpdateFlows::cancel_download);
}

bool UpdateFlows::sheet_open() const { return platform_.sheet_attached && platform_.sheet_attached(); }

// ---- Checking ----

void UpdateFlows::check_for_update() {
  auto app = launcher_.lock();
  if (!app) return;
  if (!app->ready || app->checking_update || app->update_pending || app->update_activity != UpdateActivity::Idle)
    return;
  // Stays set until finish_update_check. An update asked for in between just sets update_pending,
  // and finish_update_check picks it up.
  app->checking_update = true;
  app->last_update_check = platform_.strand->clock().wall_now();
  std::weak_ptr<UpdateFlows> weak = weak_from_this();
  app->run_host(HostCommand{{"update", "check", "--json"}}, [weak](Result<HostOutput> result) {
    auto self = weak.lock();
    auto app = self ? self->launcher_.lock() : nullptr;
    if (!app) return;
    std::optional<UpdateStatus> offer;
    if (result) offer = result->update_check();
    // An update may have started while the command ran, so its state is left alone. A missing
    // offer ends the check the same way, without touching the stored status.
    if (app->update_activity != UpdateActivity::Idle || !offer) {
      self->finish_update_check();
      return;
    }
    // The version offered so far: the active update's if it has one, otherwise the one in the last
    // status.
    std::optional<std::string> previous;
    if (app->active_update && app->active_update->latest)
      previous = app->active_update->latest;
    else if (app->status && app->status->update && app->status->update->latest)
      previous = app->status->update->latest;
    // The same version offered again keeps the card's error, retry and snooze state. If "2.4.0"
    // was known and "2.4.1" arrives, or nothing was known or is available now, that state belongs
    // to an outdated offer and is cleared.
    if (!(offer->available && offer->latest && previous && *offer->latest == *previous)) {
      app->active_update.reset();
      app->update_error.reset();
      app->update_retry = false;
      app->show_snoozed_update = false;
    }
    if (app->status) app->status->update = *offer;
    // The notice is judged on the refreshed status, and before finish_update_check, which may go
    // on to start an update.
    app->refresh_status([weak] {
      if (auto self = weak.lock()) {
        self->show_update_notice();
        self->finish_update_check();
      }
    });
  });
}

// Every path of a check that still has its app ends here, so checking_update cannot stay set and
// block later checks. A waiting begin_update continues after one more status refresh, so it acts
// on current facts.
void UpdateFlows::finish_update_check() {
  auto app = launcher_.lock();
  if (!app) return;
  app->checking_update = false;
  if (!app->update_pending) return;
  std::weak_ptr<UpdateFlows> weak = weak_from_this();
  app->refresh_status([weak] {
    if (auto self = weak.lock()) self->start_update_from_offer();
  });
}

void UpdateFlows::show_update_notice() {
  auto app = launcher_.lock();
  if (!app) return;
  // The notice stays away while the app is not installed, its status is in error, an update is
  // under way, the window is already visible or a viewer is connected. A missing viewer count is
  // taken as zero.
  if (!app->installed() || app->status_error || app->update_activity != UpdateActivity::Idle) return;
  if (platform_.shell && platform_.shell->window_visible()) return;
  if (!app->status || app->status->viewers.value_or(0) != 0) return;
  const auto& update = app->status->update;
  if (!update || !update->available || update->snoozed || !update->latest) return;
  const double now = seconds_since_1970(*platform_.strand);
  if (platform_.defaults) {
    auto version = platform_.defaults->get(Launcher::kNoticeVersionKey);
    auto time = platform_.defaults->get(Launcher::kNoticeTimeKey);
    // A stored value of another type reads as absent. Without a time, 0 is used, which puts the
    // last notice in 1970, so the notice shows again.
    const auto* shown_version = version ? std::get_if<std::string>(&*version) : nullptr;
    const auto* shown_at = time ? std::get_if<double>(&*time) : nullptr;
    // Both must hold to stay quiet: the same version and less than 86400 seconds. A notice for
    // this version 3600 seconds ago suppresses this one; a newer version shows at once. Without a
    // defaults store there is no such limit.
    if (shown_version && *shown_version == *update->latest && now - (shown_at ? *shown_at : 0) < kNoticeEverySeconds)
      return;
    (void)platform_.defaults->set(Launcher::kNoticeVersionKey, *update->latest);
    (void)platform_.defaults->set(Launcher::kNoticeTimeKey, now);
  }
  app->open_window(false);
}

// ---- Snoozing ----

void UpdateFlows::remind_update_later() {
  auto app = launcher_.lock();
  if (!app || app->busy || app->update_activity != UpdateActivity::Idle) return;
  // Blocks a second snooze and the start of an update until the host's answer clears it; each path
  // of the completion that still has the app does so.
  app->busy = true;
  app->update_error.reset();
  app->refresh_window();
  std::weak_ptr<UpdateFlows> weak = weak_from_this();
  app->run_host(HostCommand{{"update", "later", "--json"}}, [weak](Result<HostOutput> result) {
    auto self = weak.lock();
    auto app = self ? self->launcher_.lock() : nullptr;
    if (!app) return;
    app->busy = false;
    if (!result) {
      app->update_error = is_timeout(result.error()) ? app_texts().timeout : app_texts().no_answer;
      app->surface_error();
      return;
    }
    const auto reply = result->reply();
    // Success needs a normal exit with code 0 and a parsed reply whose ok is true; a reply without
    // ok counts as a failure.
    if (result->by_signal || result->exit_code != 0 || !reply || !reply->ok.value_or(false)) {
      app->update_error = result->failure();
      app->surface_error();
      return;
    }
    app->show_snoozed_update = false;
    app->active_update.reset();
    app->update_retry = false;
    // Marks the held status right away, so the window refreshed next already shows the snooze
    // without waiting for the status requested after it.
    if (app->status && app->status->update) app->status->update->snoozed = true;
    app->refresh_window();
    app->request_status();
  });
}

// ---- Starting ----

void UpdateFlows::begin_update() {
  auto app = launcher_.lock();
  if (!app) return;
  // Comes before the checks, so the window opens even when the update cannot start now.
  app->open_window(false);
  if (app->busy || app->stopping || app->update_pending || app->update_activity != UpdateActivity::Idle ||
      !app->installed())
    return;
  if (sheet_open()) return;
  // Records the request across the asynchronous refresh and any open question; while it is set,
  // further calls return early. If a check is running, finish_update_check continues from here.
  app->update_pending = true;
  if (app->checking_update) return;
  std::weak_ptr<UpdateFlows> weak = weak_from_this();
  app->refresh_status([weak] {
    if (auto self = weak.lock()) self->start_update_from_offer();
  });
}

void UpdateFlows::start_update_from_offer() {
  auto app = launcher_.lock();
  if (!app) return;
  // Everything begin_update checked is checked again, because the status refresh took time, and
  // the fresh status must still offer a version. If not, the request is dropped so that a later
  // one can begin.
  const bool can = app->update_pending && !app->busy && !app->stopping &&
                   app->update_activity == UpdateActivity::Idle && app->installed() && !sheet_open() &&
                   !app->status_error && app->status && app->status->update && app->status->update->available &&
                   app->status->update->latest;
  if (!can) {
    app->update_pending = false;
    return;
  }
  const auto apps = installation_viewers();
  const bool connected = app->status->viewers.value_or(0) > 0;
  std::weak_ptr<UpdateFlows> weak = weak_from_this();
  // Run at once or from the question's answer. It reads the status without checking it, so both
  // callers must have confirmed on the strand, just before, that an update with a version is
  // there.
  auto start = [weak] {
    auto self = weak.lock();
    auto app = self ? self->launcher_.lock() : nullptr;
    if (!app) return;
    const std::string latest = *app->status->update->latest;
    auto host = app->host_pid();
    // Remembers whether the host was running before the update stops it; stop_for_update stores
    // this in the defaults.
    app->update_began_running = host.has_value();
    app->active_update = app->status->update;
    app->show_snoozed_update = true;
    app->update_error.reset();
    app->update_retry = false;
    app->update_percent.reset();
    app->busy = true;
    app->update_activity = UpdateActivity::Downloading;
    app->cancel_restart();
    // Must be assigned before start_download, which takes a weak pointer to it to tell this run's
    // callbacks from those of another.
    self->download = std::make_shared<UpdateDownload>(*self->platform_.strand, self->poster_);
    app->refresh_window();
    self->start_download(*app, latest);
    app->update_pending = false;
  };
  if (!connected && apps.empty()) {
    start();
    return;
  }
  // Each sentence adds its leading space when text precedes it. With a connected device and no
  // viewer apps, the result is the device sentence, a space and the reopening sentence.
  std::string text;
  if (connected) text = "A device is connected to this computer; updating ends its session.";
  if (!apps.empty()) text += std::string(text.empty() ? "" : " ") + "The Quillstone viewer windows on this computer will close.";
  text += std::string(text.empty() ? "" : " ") + "Quillstone opens again by itself.";
  if (!platform_.shell) {
    app->update_pending = false;
    return;
  }
  // update_pending stays true while the question is open, so neither a second request nor a new
  // check gets in. Button 0 is "Update"; any other answer drops the request.
  platform_.shell->ask({"Update now?", text, {"Update", "Cancel"}}, [weak, start](int button) {
    auto self = weak.lock();
    auto app = self ? self->launcher_.lock() : nullptr;
    if (!app) return;
    if (button != 0) {
      app->update_pending = false;
      return;
    }
    // The state may have moved while the question was open.
    if (!app->status || !app->status->update || !app->status->update->latest ||
        app->update_activity != UpdateActivity::Idle || app->busy) {
      app->update_pending = false;
      return;
    }
    start();
  });
}

// Returns the app to idle from a failed download or installation. It also removes the host key
// that stop_for_update may have written, so no trace of an unfinished installation stays in the
// defaults, and offers a retry.
void UpdateFlows::fail_update(const std::string& message) {
  auto app = launcher_.lock();
  if (!app) return;
  app->update_activity = UpdateActivity::Idle;
  app->busy = false;
  app->update_error = message;
  app->update_retry = true;
  if (platform_.defaults) (void)platform_.defaults->remove(Launcher::kUpdateHostKey);
  app->surface_error();
  app->auto_start();
}

// ---- This installation's viewer apps ----

std::vector<InstallationApp> UpdateFlows::installation_viewers() const {
  if (platform_.installation_viewers) return platform_.installation_viewers();
  std::vector<InstallationApp> out;
  if (!platform_.bundle) return out;
  // The exe links in /proc give resolved paths, so the bundle root must be resolved too, or a
  // symlink in it would make the prefix comparison miss.
  const auto root = resolved_path(platform_.bundle->root());
  if (!root) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Keeps directory names that are entirely a positive number: "1234" passes, "self" and "12a"
    // leave characters at `end`. This process is skipped, so the update does not signal itself.
    if (!end || *end || pid <= 0 || pid == self) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
    // The process may have ended since it was listed, or its link may not be readable; either way
    // it is left out.
    if (ec) continue;
    // A replaced executable reads " (deleted)"; it is still one of ours.
    std::string path = exe.string();
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    if (is_helper_app(*root, path)) out.push_back({static_cast<pid_t>(pid), path});
  }
  ::closedir(proc);
  return out;
}

}  // namespace qs::menubar
