// The app object's live parts that need the painted window: the end of
// launching, the first-window decision, the actions, the status menu and the
// window refresh and fitting. (Timers, quitting and the outside actions live
// with the services in launcher_life.cpp.)
#include <signal.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "menubar/services/launcher.h"
#include "menubar/ui/main_view.h"
#include "menubar/ui/models.h"
#include "menubar/ui/presenter.h"
#include "menubar/ui/sheet.h"
#include "platform/app_shell.h"
#include "platform/user_defaults.h"

namespace qs::menubar {
namespace {

// The usable area when there is no screen at all.
constexpr platform::ShellRect kNoScreen{0, 0, 1440, 900};
// Room kept free below the window on a screen too short for its content.
constexpr double kScreenMargin = 40;

}  // namespace

// A finished sheet may still be held in `sheet` until the next one replaces it, so its being set
// is not enough: it must also be open.
bool Launcher::sheet_attached() const { return alert_sheet || (sheet && sheet->open()); }

// Wires the callbacks first, then builds the window, then starts the timers and the status read.
// The app must already be owned by a shared_ptr, as weak_from_this gives an empty pointer
// otherwise and each callback below would do nothing.
void Launcher::finish_launching() {
  platform::AppShell* shell = platform_.shell;
  // A write to a pipe whose reader has gone fails instead of ending the app.
  ::signal(SIGPIPE, SIG_IGN);
  // The callbacks hold the app weakly, so they neither keep it alive nor touch it once it is gone.
  std::weak_ptr<Launcher> weak = weak_from_this();
  platform_.refresh_window = [weak] {
    if (auto self = weak.lock()) self->window_refresh();
  };
  // Brings the window up only when it is not already visible.
  platform_.surface_error = [weak] {
    auto self = weak.lock();
    if (self && !(self->platform_.shell && self->platform_.shell->window_visible())) self->open_window(true);
  };
  if (shell) {
    shell->events.menu_chosen = [weak](int tag) {
      if (auto self = weak.lock()) self->menu_action(tag);
    };
    shell->events.menu_opening = [weak] {
      if (auto self = weak.lock()) self->menu_needs_update();
    };
    shell->events.became_active = [weak] {
      if (auto self = weak.lock()) self->became_active();
    };
    shell->events.quit_requested = [weak] {
      if (auto self = weak.lock()) self->quit(QuitReason::User);
    };
  }
  // Must precede window_refresh, which returns at once until window_built is set.
  build_window();
  read_permissions();
  window_refresh();
  arm_poll();
  ready = true;
  // After an update the host counts as stopped by the user unless the stored flag is a bool and
  // true; a missing value or another type reads as false. The flag is removed once read, so it
  // serves a single launch.
  if (after_update) {
    std::optional<platform::DefaultsValue> was_running;
    if (platform_.defaults) was_running = platform_.defaults->get(kUpdateHostKey);
    const bool* flag = was_running ? std::get_if<bool>(&*was_running) : nullptr;
    user_stopped = !(flag && *flag);
    if (platform_.defaults) (void)platform_.defaults->remove(kUpdateHostKey);
  }
  first_check_ = platform_.strand->post_after(kFirstUpdateCheckAfter, [weak] {
    auto self = weak.lock();
    // An empty handle means the timer was called off, so a callback that still arrives does
    // nothing.
    if (!self || !self->first_check_) return;
    self->first_check_.reset();
    self->check_for_update();
  });
  arm_update_timer();
  // Two paths lead to decide_first_window, this answer and the timer below, and the first to get
  // there settles it. After a launch at login the timer leaves the decision to the status, since
  // only a known state can justify a window then.
  refresh_status([weak] {
    if (auto self = weak.lock()) self->decide_first_window();
  });
  first_window_ = platform_.strand->post_after(kFirstWindowAfter, [weak] {
    auto self = weak.lock();
    if (!self || !self->first_window_) return;
    self->first_window_.reset();
    if (!self->launched_at_login) self->decide_first_window();
  });
  // Taken out before the loop, so a link queued while a handler runs does not disturb the
  // iteration. The clear is needed because a moved-from vector has no specified content.
  auto links = std::move(pending_links);
  pending_links.clear();
  for (const auto& url : links)
    if (platform_.flows.finish_link) platform_.flows.finish_link(url);
  if (pending_update_link) {
    pending_update_link = false;
    open_window(true);
    check_for_update();
  }
}

// Fills the view even without a shell, but window_built stays false then and later refreshes skip
// the window. on_action is set before apply, though the buttons look it up when pressed.
void Launcher::build_window() {
  if (!main_view) main_view = MainView::create({0, 0, MainView::kWidth, 0});
  std::weak_ptr<Launcher> weak = weak_from_this();
  main_view->on_action = [weak](UIAction action) {
    if (auto self = weak.lock()) self->perform(action);
  };
  main_view->apply(presenter::window(snapshot()));
  window_built = platform_.shell != nullptr;
  if (!window_built) return;
  platform_.shell->content_changed();
  // Comes before the centring, which needs the final size. On a usable area 1440 wide a window of
  // 600 gets x = 420.
  fit_window();
  const auto area = platform_.shell->usable_area().value_or(kNoScreen);
  auto frame = platform_.shell->window_frame();
  frame.x = area.x + (area.w - frame.w) / 2;
  frame.y = area.y + (area.h - frame.h) / 2;
  platform_.shell->set_window_frame(frame);
}

// Runs once; later calls return at the flag. After a launch at login the window stays closed
// unless an update has just finished or the state asks something of the user.
void Launcher::decide_first_window() {
  if (first_window_decided) return;
  first_window_decided = true;
  const HostState state = presenter::host_state(snapshot());
  const bool must_act = state == HostState::CheckFailed || state == HostState::NotInstalled ||
                        state == HostState::Removed || state == HostState::NotLinked ||
                        state == HostState::PermissionsNeeded;
  if (after_update || !launched_at_login || must_act) open_window(true);
}

void Launcher::window_refresh() {
  if (!window_built || !main_view) return;
  // apply returns false for an unchanged model, and then neither content nor size is touched. The
  // menu is brought up to date in both cases.
  if (main_view->apply(presenter::window(snapshot()))) {
    platform_.shell->content_changed();
    fit_window();
  }
  apply_menu();
}

// Cuts the height to the screen and moves y back if the far edge would pass the usable area. With
// 900 usable from 0, a title bar of 28 and content of 1000, the content gets 832 and the frame
// 860; a y of 100 becomes 40. x stays as it was.
platform::ShellRect Launcher::fitted_frame(const platform::ShellRect& frame, const platform::ShellRect& usable,
                                           double title_bar, double content_height) {
  const double content = std::min(content_height, usable.h - kScreenMargin - title_bar);
  platform::ShellRect fitted{frame.x, frame.y, kMainContentWidth, content + title_bar};
  if (fitted.y + fitted.h > usable.y + usable.h) fitted.y = usable.y + usable.h - fitted.h;
  return fitted;
}

void Launcher::fit_window() {
  if (!window_built || !main_view) return;
  platform::AppShell& shell = *platform_.shell;
  const auto frame = shell.window_frame();
  const auto fitted = fitted_frame(frame, shell.usable_area().value_or(kNoScreen), shell.title_bar_height(),
                                   main_view->content_height());
  // Leaves a frame that already fits alone.
  if (fitted != frame) shell.set_window_frame(fitted);
}

void Launcher::apply_menu() {
  platform::AppShell* shell = platform_.shell;
  if (!shell) return;
  const Snapshot now = snapshot();
  const std::vector<MenuEntry> entries = presenter::menu(now);
  // The menu is rebuilt only if the number of entries or the place of a separator differs;
  // otherwise the existing items are rewritten where they are.
  bool same_shape = shell->menu_size() == entries.size();
  for (std::size_t i = 0; same_shape && i < entries.size(); ++i)
    same_shape = shell->menu_separator_at(i) == std::holds_alternative<MenuSeparator>(entries[i]);
  if (!same_shape) {
    shell->menu_clear();
    for (const auto& e : entries) shell->menu_add(std::holds_alternative<MenuSeparator>(e));
  }
  // Separators match neither case and need no text. A status line is disabled and has no tag,
  // while an item carries its action's raw value, which menu_action turns back into the action.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const auto* line = std::get_if<MenuStatus>(&entries[i]))
      shell->menu_set(i, line->text, false, std::nullopt);
    else if (const auto* item = std::get_if<MenuItem>(&entries[i]))
      shell->menu_set(i, item->title, item->enabled, raw_value(item->action));
  }
  if (shell->has_status_item()) shell->set_tooltip(presenter::tooltip(now));
}

// A tag that stands for no action is ignored.
void Launcher::menu_action(long long tag) {
  if (auto action = ui_action_from_raw(tag)) perform(*action);
}

void Launcher::menu_needs_update() {
  // Shows what is known now, before a new status read is started; none is started while one is
  // running.
  apply_menu();
  if (!refreshing) read_status(status_error.has_value());
}

// Menu items and window buttons both end here, so the guards must hold here whatever the button or
// item showed as enabled. A flow that is not set does nothing.
void Launcher::perform(UIAction action) {
  const LauncherFlows& flows = platform_.flows;
  auto run = [](const std::function<void()>& flow) {
    if (flow) flow();
  };
  switch (action) {
    case UIAction::Open: open_window(true); break;
    case UIAction::Connect: open_viewer(); break;
    case UIAction::Dashboard: open_dashboard(); break;
    case UIAction::StartHost:
      // Clears what an earlier stop or failure left behind, including a waiting restart, before
      // the host is launched.
      if (busy || stopping) break;
      user_stopped = false;
      quick_exits = 0;
      host_error.reset();
      cancel_restart();
      launch_host();
      break;
    case UIAction::StopHost:
      if (busy || stopping) break;
      user_stopped = true;
      host_error.reset();
      // Without a running host there may still be a restart waiting, which is then what has to be
      // stopped.
      if (host_pid())
        stop_host();
      else
        cancel_restart();
      window_refresh();
      break;
    case UIAction::Diagnostics: show_diagnostics(); break;
    case UIAction::Quit: quit(QuitReason::User); break;
    case UIAction::SignIn: run(flows.sign_in); break;
    case UIAction::CancelLink: run(flows.cancel_link); break;
    case UIAction::OpenLinkPage: run(flows.open_link_page); break;
    case UIAction::UseCode:
      account_error.reset();
      account = AccountActivity::CodeEntry;
      // The refresh puts the code field into the account card; focusing it earlier would find no
      // field in the window.
      window_refresh();
      if (main_view) main_view->focus_code();
      break;
    case UIAction::SignInInstead:
      account_error.reset();
      account = AccountActivity::Idle;
      window_refresh();
      break;
    case UIAction::Pair: run(flows.pair); break;
    case UIAction::Unlink: run(flows.unlink); break;
    case UIAction::AllowScreen: run(flows.allow_screen); break;
    case UIAction::AllowInput: run(flows.allow_input); break;
    case UIAction::ToggleLogin: run(flows.toggle_login); break;
    case UIAction::Advanced: {
      if (busy || !status || sheet_attached()) break;
      auto opened = advanced_sheet();
      // advanced_sheet also refuses while the host is stopping, which the test above does not
      // cover.
      if (!opened) break;
      // The finished sheet goes only once the window layer holds the new one.
      auto finished = std::exchange(sheet, std::move(opened));
      if (platform_.present_sheet) platform_.present_sheet(*sheet);
      break;
    }
    case UIAction::Update:
      // Opens the window even if a sheet then keeps the update from beginning.
      open_window(false);
      if (!sheet_attached()) run(flows.begin_update);
      break;
    case UIAction::CancelUpdate:
      if (update_activity != UpdateActivity::Downloading || update_cancelling || !flows.cancel_download) break;
      // Set before the flow is called, so a second press fails the test above and the download is
      // cancelled once.
      update_cancelling = true;
      flows.cancel_download();
      window_refresh();
      break;
    case UIAction::LaterUpdate: run(flows.remind_update_later); break;
  }
}

}  // namespace qs::menubar
