// Scripted permissions and login item for tests: the answers are fields the
// test sets, every call is counted.
#pragma once

#include <optional>
#include <string>

#include "platform/permissions.h"

namespace qs::platform::fake {

class ScriptedAccess final : public PrivacyAccess {
 public:
  bool screen_allowed() override {
    ++screen_checks;
    return screen;
  }
  void request_screen() override { ++screen_requests; }
  bool input_allowed(bool prompt) override {
    if (prompt) ++input_prompts;
    return input;
  }

  bool screen = false;
  bool input = false;
  int screen_checks = 0;
  int screen_requests = 0;
  int input_prompts = 0;
};

class ScriptedLoginItem final : public LoginItem {
 public:
  LoginItemStatus status() override { return state; }
  Result<void> register_app() override {
    ++registers;
    if (fail_with) return fail(*fail_with);
    state = demand_approval ? LoginItemStatus::RequiresApproval : LoginItemStatus::Enabled;
    return {};
  }
  Result<void> unregister_app() override {
    ++unregisters;
    if (fail_with) return fail(*fail_with);
    state = LoginItemStatus::NotRegistered;
    return {};
  }
  void open_approval_settings() override { ++approval_pages; }

  LoginItemStatus state = LoginItemStatus::NotRegistered;
  // Registering leaves the item waiting for the user's approval.
  bool demand_approval = false;
  // Both calls fail with this text.
  std::optional<std::string> fail_with;
  int registers = 0;
  int unregisters = 0;
  int approval_pages = 0;
};

}  // namespace qs::platform::fake
