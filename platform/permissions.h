// What the system grants the menu-bar app: the two privacy permissions the
// host agent needs (Screen Recording and Accessibility on macOS) and the
// app's own registration to start when the user signs in (the login-item
// service on macOS). Linux (platform/linux/xdg_autostart.h): both
// permissions granted, the login item an XDG autostart entry; the fakes
// (platform/fake/permissions.h) answer as a test scripts them.
#pragma once

#include "base/result.h"

namespace qs::platform {

class PrivacyAccess {
 public:
  virtual ~PrivacyAccess() = default;
  // Whether screen capture is granted; never prompts.
  virtual bool screen_allowed() = 0;
  // Asks for screen capture; the system may prompt the user.
  virtual void request_screen() = 0;
  // Whether the app may control the computer (inject input); with
  // `prompt` the system may ask the user to grant it.
  virtual bool input_allowed(bool prompt) = 0;
};

enum class LoginItemStatus { NotRegistered, Enabled, RequiresApproval };

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual LoginItemStatus status() = 0;
  // Registers the app to start at sign-in, or removes that registration.
  virtual Result<void> register_app() = 0;
  virtual Result<void> unregister_app() = 0;
  // Opens the system's settings where the user approves login items.
  virtual void open_approval_settings() = 0;
};

}  // namespace qs::platform
