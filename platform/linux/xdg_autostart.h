// Start at sign-in on Linux: an XDG autostart entry "quillstone.desktop" in
// the user's autostart folder ("$XDG_CONFIG_HOME/autostart", else
// "$HOME/.config/autostart") whose command starts the app with the
// environment marker QUILLSTONE_AT_LOGIN=1, which tells the app it was
// started with the desktop session. The entry is written privately and
// atomically (a 0600 temporary file renamed over it; a missing folder is
// created 0700). It counts as enabled only while it starts this program and
// is not switched off (Hidden=true, X-GNOME-Autostart-enabled=false); it
// never needs approval. Both permissions need no grant on Linux.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/permissions.h"

namespace qs::platform::linux_impl {

inline constexpr std::string_view kAtLoginVariable = "QUILLSTONE_AT_LOGIN";

class XdgAutostart final : public LoginItem {
 public:
  // `entry`: the entry's path; `program`: the app's executable.
  XdgAutostart(std::string entry, std::string program);
  // The entry's path for this user; none without XDG_CONFIG_HOME or HOME.
  static std::optional<std::string> default_entry();

  LoginItemStatus status() override;
  Result<void> register_app() override;
  Result<void> unregister_app() override;
  void open_approval_settings() override {}

 private:
  std::string entry_;
  std::string program_;
};

// The entry's text for `program`; refused for a path holding control
// characters or one that is not absolute.
Result<std::string> autostart_entry_text(std::string_view program);

class GrantedAccess final : public PrivacyAccess {
 public:
  bool screen_allowed() override { return true; }
  void request_screen() override {}
  bool input_allowed(bool) override { return true; }
};

}  // namespace qs::platform::linux_impl
