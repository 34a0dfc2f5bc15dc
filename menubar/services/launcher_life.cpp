// The app object's life: the poll tick and the update-check timers, showing
// the window on request, the quitting steps, and the two actions that only
// open something outside the app (the dashboard, the viewer). The parts that
// need the painted window live in menubar/ui/launcher_app.cpp.
#include <boost/url/parse.hpp>

#include "base/epoch_time.h"
#include "menubar/services/launcher.h"
#include "menubar/services/texts.h"
#include "platform/app_shell.h"
#include "platform/user_defaults.h"

namespace qs::menubar {
namespace {

// Every "/" at either end removed.
std::string trimmed_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Without a reader the three flags keep their last values instead of falling back to false.
void Launcher::read_permissions() {
  if (!platform_.read_permissions) return;
  const PermissionState state = platform_.read_permissions();
  screen_allowed = state.screen_allowed;
  input_allowed = state.input_allowed;
  starts_at_login = state.starts_at_login;
}

void Launcher::arm_repeating(std::optional<platform::MainStrand::TimerId> Launcher::*slot, Duration every,
                             void (Launcher::*step)()) {
  // Each post fires once, so repetition comes from posting again here. The slot doubles as the
  // on/off switch: a callback that finds it empty, as `end_app` leaves it, neither runs the step
  // nor arms another.
  std::weak_ptr<Launcher> weak = weak_from_this();
  this->*slot = platform_.strand->post_after(every, [weak, slot, every, step] {
    auto self = weak.lock();
    if (!self || !(self.get()->*slot)) return;
    // Armed before the step runs, so a step that ends the app finds the new timer in the slot and
    // cancels it. In the other order the timer would come back after the end.
    self->arm_repeating(slot, every, step);
    (self.get()->*step)();
  });
}

void Launcher::arm_poll() { arm_repeating(&Launcher::poll_timer_, kPollEvery, &Launcher::poll_tick); }

void Launcher::arm_update_timer() {
  arm_repeating(&Launcher::update_timer_, kUpdateCheckEvery, &Launcher::check_for_update);
}

void Launcher::check_for_update() {
  if (platform_.flows.check_for_update) platform_.flows.check_for_update();
}

void Launcher::poll_tick() {
  read_permissions();
  read_runtime();
  ++hidden_ticks;
  const bool waits = account == AccountActivity::Waiting || (status && status->link && status->link->state == "waiting");
  const bool visible = platform_.shell && window_built && platform_.shell->window_visible();
  // Hidden and with no link waiting, the status is read on one tick in five: at the 2-second
  // period, once every 10 s. The permissions and runtime are still read on each tick.
  if (visible || waits || hidden_ticks % 5 == 0) {
    // A read already under way is not doubled, and the tick ends here either way. Only ticks that
    // skip the status branch refresh the window and try the automatic start themselves.
    if (!refreshing) read_status(status_error.has_value());
    return;
  }
  refresh_window();
  auto_start();
}

void Launcher::show_window_request() { open_window(true); }

void Launcher::became_active() {
  // Permissions may have been changed while another app was in front, so they are read again, but
  // not before launching has finished.
  if (!ready) return;
  read_permissions();
  refresh_window();
}

void Launcher::open_window(bool check_update) {
  if (platform_.shell) {
    if (window_built) platform_.shell->show_window();
    platform_.shell->activate_app();
  }
  if (!check_update || !ready) return;
  // This app's own last check counts first, then the time in the host's status. With neither known
  // no check starts. A check 59 minutes old is left alone, one 61 minutes old is repeated.
  std::optional<WallTime> last = last_update_check;
  if (!last && status && status->update && status->update->checked_at_ms) {
    const auto ms = std::chrono::duration<double, std::milli>(*status->update->checked_at_ms);
    last = WallTime(std::chrono::duration_cast<WallTime::duration>(ms));
  }
  if (!last) return;
  if (platform_.strand->clock().wall_now() - *last > kUpdateCheckStale) check_for_update();
}

// ---- Quitting ----

void Launcher::quit(QuitReason reason) {
  if (terminated_ || quitting_) return;
  // Ending for an update skips both the question and the stopping of the host agent.
  if (ending_for_update) {
    end_app();
    return;
  }
  if (update_activity == UpdateActivity::Installing) return;
  // Only a user's quit with a running agent asks. A session end goes straight on, even while the
  // question is open; a later "Quit" answer is then stopped by the guard in `finish_quit`.
  if (host_pid() && reason == QuitReason::User && platform_.shell) {
    if (asking_quit_) return;
    asking_quit_ = true;
    platform_.shell->activate_app();
    std::weak_ptr<Launcher> weak = weak_from_this();
    platform_.shell->ask({"Quit Quillstone?", "This computer will be offline until you open Quillstone again.",
                          {"Quit", "Cancel"}},
                         [weak](int button) {
                           auto self = weak.lock();
                           if (!self) return;
                           // Cleared before the answer is looked at, so that after "Cancel" the
                           // next quit can ask again. Button 0 is "Quit", the first in the list.
                           self->asking_quit_ = false;
                           // An installation begun while the question was
                           // open still holds the app.
                           if (button != 0 || self->update_activity == UpdateActivity::Installing) return;
                           self->finish_quit();
                         });
    return;
  }
  finish_quit();
}

void Launcher::finish_quit() {
  if (terminated_ || quitting_) return;
  // A pending restart goes first, or it could bring up a new agent while the app is ending.
  cancel_restart();
  if (platform_.flows.cancel_download) platform_.flows.cancel_download();
  if (host_pid()) {
    // Set before the stop begins: the stop can take many seconds, and further quit requests in
    // that time must not start a second one. `end_app` runs from the completion.
    quitting_ = true;
    user_stopped = true;
    std::weak_ptr<Launcher> weak = weak_from_this();
    stop_host([weak] {
      if (auto self = weak.lock()) self->end_app();
    });
    return;
  }
  end_app();
}

void Launcher::end_app() {
  if (terminated_) return;
  terminated_ = true;
  // Cancelling and emptying go together, since the repeating timers treat an empty slot as
  // switched off.
  for (auto* id : {&poll_timer_, &update_timer_, &first_check_, &first_window_}) {
    if (*id) platform_.strand->cancel(**id);
    id->reset();
  }
  if (platform_.shell) platform_.shell->terminate();
}

// ---- The dashboard and the viewer ----

std::optional<std::string> Launcher::web_page(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*text);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https)
    return std::nullopt;
  return *text;
}

std::string Launcher::dashboard_address(const std::optional<std::string>& api_base) {
  const std::string base = web_page(api_base).value_or("https://" + std::string(kServiceSiteHost));
  // Slashes are trimmed first so that the join has exactly one: a base ending in "/v1//" gives
  // "/v1/dashboard".
  return trimmed_slashes(base) + "/dashboard";
}

void Launcher::open_dashboard() {
  const std::string url = dashboard_address(status ? std::optional<std::string>(status->api_base) : std::nullopt);
  // A missing `open_url` counts as a failure, so the user sees the error rather than nothing.
  if (platform_.open_url && platform_.open_url(url)) return;
  options_error = "Could not open your browser. Please try again.";
  surface_error();
}

void Launcher::open_viewer() {
  Result<void> started = platform_.open_viewer ? platform_.open_viewer() : Result<void>(fail("no viewer"));
  if (started) return;
  options_error = "Could not open Quillstone Viewer: " + started.error().to_string();
  surface_error();
}

}  // namespace qs::menubar
