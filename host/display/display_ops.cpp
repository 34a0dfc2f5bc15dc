/*
 * Reads and switches display modes through platform::DisplayConfig and picks the display that
 * layout matching may alter. A switch looks up the wanted mode in the current list and then runs
 * as one begin, configure, complete transaction. Failures come back as texts.
 */
#include "host/display/display_ops.h"

#include <thread>

#include "host/capture/display_list.h"

namespace qs::host::display {

void Waits::sleep_for(Duration d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Result<Mode> current_mode(platform::DisplayConfig& config, std::uint32_t display) {
  auto mode = config.current_mode(display);
  if (!mode) return fail("Display is no longer available");
  return Mode::from(*mode);
}

Result<void> set_mode(platform::DisplayConfig& config, std::uint32_t display, const Mode& wanted) {
  auto modes = config.all_modes(display, false);
  if (!modes) return fail(kModesUnavailable);
  // Points into *modes, so that list has to outlive the transaction below.
  const platform::DisplayModeInfo* found = nullptr;
  for (const auto& m : *modes) {
    if (Mode::from(m) == wanted) {
      found = &m;
      break;
    }
  }
  if (!found) return fail("Requested display mode is no longer available");
  int code = 0;
  auto tx = config.begin(code);
  if (code != 0 || !tx) return fail(kBeginFailed);
  if (tx->configure_mode(display, *found) != 0) {
    // The open transaction is abandoned, so nothing of it takes effect.
    tx->cancel();
    return fail("This display rejected the requested resolution");
  }
  if (tx->complete(true) != 0) return fail(kCompleteFailed);
  return {};
}

// An unknown state counts as locked, which makes match_screen_job wait for an unlock rather than
// switch the physical display.
bool screen_is_locked(platform::DisplayConfig& config) { return config.screen_locked().value_or(true); }

Result<std::uint32_t> layout_display(platform::DisplayConfig& config, std::uint32_t index) {
  auto ids = config.online_displays(32);
  if (!ids) return fail("Display unavailable");
  std::vector<platform::ShareableDisplay> displays;
  for (std::uint32_t id : *ids) {
    const auto o = config.origin(id);
    displays.push_back(platform::ShareableDisplay{id, o.x, o.y, 0, 0});
  }
  const std::uint32_t main_id = config.main_display();
  // The index counts positions in this sorted order, not in the order the system lists the
  // displays, so sorting has to come before the lookup.
  capture::sort_displays(displays, main_id, capture::virtual_display());
  if (index >= displays.size()) return fail("Display unavailable");
  const std::uint32_t id = displays[index].display_id;
  if (id != main_id) return fail("Layout matching currently supports the primary display only");
  if (config.in_mirror_set(id)) return fail("Turn off display mirroring before matching this device");
  return id;
}

}  // namespace qs::host::display
