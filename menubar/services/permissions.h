// The permission buttons and the start-at-sign-in switch: asking for screen
// capture and for control of the computer (each opens the system's settings
// page for it), and registering or removing the app's login item. The
// system is the only record: each action reads the state again and ends in
// a window refresh.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "menubar/services/launcher.h"
#include "platform/permissions.h"

namespace qs::menubar {

// The settings pages the permission buttons open.
inline constexpr std::string_view kScreenSettingsPage =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr std::string_view kInputSettingsPage =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

class PermissionFlow : public std::enable_shared_from_this<PermissionFlow> {
 public:
  // `open_url`: opens an address through the system (its answer unused).
  PermissionFlow(platform::PrivacyAccess& access, platform::LoginItem& login,
                 std::function<bool(const std::string&)> open_url);

  // The state as the app reads it (no prompt): a login item waiting for
  // approval does not start the app yet.
  PermissionState read();
  // Fills the reader and the three actions; the app is attached once made.
  void fill(LauncherPlatform& platform);
  void attach(std::weak_ptr<Launcher> launcher) { launcher_ = std::move(launcher); }

  void allow_screen();
  void allow_input();
  void toggle_login();

 private:
  void reread_and_refresh(Launcher& app);
  platform::PrivacyAccess& access_;
  platform::LoginItem& login_;
  std::function<bool(const std::string&)> open_url_;
  std::weak_ptr<Launcher> launcher_;
};

}  // namespace qs::menubar
