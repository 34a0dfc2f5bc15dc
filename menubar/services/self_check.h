// The controller self-check: the whole controller path end to end. For an
// Xbox-style and then a PlayStation-style controller the app opens a
// controller socket as for the supervised agent, runs the host agent's
// `controller-check` on it, and watches the system's controller list: the
// controller must appear, its controls must be pressed in the scripted
// order, and it must go again once the agent has ended.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "menubar/services/pad_bridge.h"
#include "platform/app_bundle.h"
#include "platform/virtual_hid.h"

namespace qs::menubar {

struct SelfCheckPlatform {
  PadBridge* bridge = nullptr;
  const platform::ControllerList* controllers = nullptr;
  const platform::AppBundle* bundle = nullptr;
  Clock* clock = nullptr;
};

// The scripted control states for a kind ("view" only for "xbox").
std::vector<std::string> expected_controls(const std::string& kind);
// The names of the pressed controls of one listed controller, in table
// order (21 names: "A" … "right stick up", "other"), read from its last
// input report.
std::vector<std::string> pressed_controls(const platform::ListedController& controller);
// Checks one kind; the failure reason, or nothing when it passed.
std::optional<std::string> check_controller_kind(const SelfCheckPlatform& platform, const std::string& kind,
                                                 const std::string& name);
// Checks both kinds in order, prints "PASS" or "FAIL <kind>: <reason>" as
// one line on `out`, and gives the exit status (0 passed, 1 failed).
int check_controllers(const SelfCheckPlatform& platform, std::ostream& out);

}  // namespace qs::menubar
