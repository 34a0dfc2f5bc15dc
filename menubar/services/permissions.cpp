/*
 * Binds the launcher's permission reader and button actions to the system's privacy and login-item
 * interfaces. fill() hands over the callbacks first and attach() supplies the launcher later;
 * until then, or once the launcher is gone, the actions return without effect. An action that has
 * asked the system for something ends by having the launcher read the state again and redraw, so
 * the window shows the outcome and not the request.
 */
#include "menubar/services/permissions.h"

#include "menubar/services/texts.h"

namespace qs::menubar {

PermissionFlow::PermissionFlow(platform::PrivacyAccess& access, platform::LoginItem& login,
                               std::function<bool(const std::string&)> open_url)
    : access_(access), login_(login), open_url_(std::move(open_url)) {}

PermissionState PermissionFlow::read() {
  return PermissionState{access_.screen_allowed(), access_.input_allowed(false),
                         login_.status() == platform::LoginItemStatus::Enabled};
}

void PermissionFlow::fill(LauncherPlatform& platform) {
  std::weak_ptr<PermissionFlow> weak = weak_from_this();
  // shared_from_this() requires that a shared_ptr already owns this object, otherwise it throws.
  const auto self_ptr = shared_from_this();
  platform.read_permissions = [weak] {
    auto self = weak.lock();
    // With the flow gone, the reader answers with a default state.
    return self ? self->read() : PermissionState{};
  };
  platform.flows.allow_screen = while_alive(self_ptr, &PermissionFlow::allow_screen);
  platform.flows.allow_input = while_alive(self_ptr, &PermissionFlow::allow_input);
  platform.flows.toggle_login = while_alive(self_ptr, &PermissionFlow::toggle_login);
}

void PermissionFlow::reread_and_refresh(Launcher& app) {
  app.read_permissions();
  app.refresh_window();
}

void PermissionFlow::allow_screen() {
  auto app = launcher_.lock();
  if (!app) return;
  if (!access_.screen_allowed()) access_.request_screen();
  if (open_url_) (void)open_url_(std::string(kScreenSettingsPage));
  reread_and_refresh(*app);
}

void PermissionFlow::allow_input() {
  auto app = launcher_.lock();
  if (!app) return;
  (void)access_.input_allowed(true);
  if (open_url_) (void)open_url_(std::string(kInputSettingsPage));
  reread_and_refresh(*app);
}

void PermissionFlow::toggle_login() {
  auto app = launcher_.lock();
  if (!app || app->busy) return;
  if (!app->installed()) {
    app->options_error = std::string(kMoveAppText);
    app->refresh_window();
    return;
  }
  // Clears the message of an earlier attempt, so a success leaves none behind.
  app->options_error.reset();
  // Away from the system's state, whatever the checkbox showed.
  const bool enabled = login_.status() == platform::LoginItemStatus::Enabled;
  Result<void> changed = enabled ? login_.unregister_app() : login_.register_app();
  if (changed) {
    // Registration can succeed and still wait for the user's approval, so the status is read
    // again.
    if (login_.status() == platform::LoginItemStatus::RequiresApproval) login_.open_approval_settings();
  } else {
    app->options_error = "Could not change start at sign-in: " + changed.error().to_string();
  }
  reread_and_refresh(*app);
}

}  // namespace qs::menubar
