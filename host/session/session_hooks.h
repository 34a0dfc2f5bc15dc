// What the control handler and its companion tasks ask of their neighbours:
// the session display and its jobs, the display list, the pointer, the
// controller socket check, cursor sampling and speaker mute. Each is a hook
// named after the operation it stands for; the agent wires the real ones.
// `default_hooks` gives working defaults where this module can reach the
// real operation (display list, cursor sampling, the controller check) and
// harmless ones elsewhere (no session display: layout requests are refused,
// restores succeed; no pointer location; no speaker mute).
//
// Hooks marked "blocking" are called on the blocking pool, never on an
// async worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "host/capture/cursor.h"
#include "host/capture/display_list.h"
#include "protocol/control.h"
#include "protocol/monitor.h"

namespace qs::macos_mute {
class MuteOwner;
struct MuteSetup;
}  // namespace qs::macos_mute

namespace qs::session {

// The answer of a layout request: the size it produced, if any, and whether
// the capture must start again.
struct LayoutOutcome {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  bool restart = false;
};

struct LayoutRequest {
  protocol::DisplayLayoutMode mode = protocol::DisplayLayoutMode::Match;
  std::uint32_t display_index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_height = 0;  // the session's height limit
};

struct SessionHooks {
  // session::apply_mode_job (blocking): `match` or `restore` under the
  // session display's lock.
  std::function<Result<LayoutOutcome>(const LayoutRequest&)> apply_mode_job;
  // The display choice under the session display's lock (blocking): records
  // the index, takes back an earlier mode change that still stands and
  // matches the viewer's screen on the chosen display; failures are logged
  // there ("display for monitor {}: {:#}").
  std::function<void(std::uint32_t index)> choose_display;
  // SessionDisplay::undo_layout_match under the lock (blocking).
  std::function<Result<void>()> undo_layout_match;
  // The session display's `virtual_id`, read with a try-lock: none when the
  // lock is busy or no virtual display is in use.
  std::function<std::optional<std::uint32_t>()> virtual_id;

  // capture::monitor_list (blocking).
  std::function<std::vector<protocol::MonitorInfo>(std::optional<std::uint32_t> filter)> monitor_list;
  // capture::list_displays (blocking).
  std::function<Result<std::vector<capture::DisplayEntry>>()> list_displays;
  // session::pointer_location_job (blocking): global desktop points, origin
  // top left; none when the pointer cannot be read.
  std::function<std::optional<platform::PointerLocation>()> pointer_location_job;
  // session::pad_support_job (blocking): a usable controller socket.
  std::function<bool()> pad_support_job;
  // cursor::sample_job (blocking) and cursor::reset_visibility.
  std::function<std::optional<cursor::CursorSample>(std::optional<std::uint64_t> last_id)> cursor_sample_job;
  std::function<void()> reset_cursor_visibility;
  // A `host-mute` request of the session owning `owner` (blocking: device
  // calls under the mute lock).
  std::function<void(const std::shared_ptr<macos_mute::MuteOwner>& owner, bool on)> host_mute;
};

SessionHooks default_hooks();

// `host_mute` through the process's mute support (set up on first use).
std::function<void(const std::shared_ptr<macos_mute::MuteOwner>&, bool)> mute_hook(macos_mute::MuteSetup setup);

// QUILLSTONE_PADS names a controller socket: "fd:" and an open descriptor.
bool pads_env_usable();

}  // namespace qs::session
