// `quillstone-host controller-check [KIND]`: plugs one virtual game
// controller in through the controller passthrough, presses its buttons and
// moves its stick axes one after the other in a fixed order and timing (the
// menu-bar app's controller self-check reads the controller meanwhile), and
// succeeds when a controller was ever ready:
//
//   button 0 for 3 s; buttons 1..15 (not 8 for DualShock 4) and then axes
//   0 (+1), 1 (-1), 2 (+1), 3 (-1), 250 ms each; release; 500 ms.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "host/cli/dispatch.h"
#include "host/gamepad/passthrough.h"

namespace qs::host::cli {

struct ControllerCheckEnv {
  Clock* clock = &real_clock();
  Console* console = nullptr;  // statuses other than ready go to its standard error
  // How the passthrough opens the controller socket (null: QUILLSTONE_PADS).
  gamepad::PadConnector connector;
  // The check's waits (null: sleeping on the clock).
  std::function<void(Duration)> sleep;
};

// The controller kind the check plugs in: DualShock 4 for exactly "ps".
gamepad::PadKind controller_check_kind(const std::string& kind);

Result<void> controller_check(const std::string& kind, ControllerCheckEnv& env);

}  // namespace qs::host::cli
