// What the control handler and its companion tasks ask of their neighbours:
// the display list, the pointer, the controller socket check, cursor
// sampling and speaker mute. Each is a hook named after the operation it
// stands for; the agent wires the real ones. `default_hooks` gives working
// defaults where this module can reach the real operation (display list,
// the pointer's location, cursor sampling, the controller check) and a
// harmless one elsewhere (no speaker mute). The session's display jobs are the
// session's own (`SessionShared::display`).
//
// Hooks marked "blocking" are called on the blocking pool, never on an
// async worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "host/capture/cursor.h"
#include "host/capture/display_list.h"
#include "protocol/control.h"
#include "protocol/monitor.h"

namespace qs::host::audio {
class MuteOwner;
struct MuteSetup;
}  // namespace qs::host::audio

namespace qs::host::session {

struct SessionHooks {
  // capture::monitor_list (blocking).
  std::function<std::vector<protocol::MonitorInfo>(std::optional<std::uint32_t> filter)> monitor_list;
  // capture::list_displays (blocking).
  std::function<Result<std::vector<capture::DisplayEntry>>()> list_displays;
  // session::pointer_location_job (blocking): global desktop points, origin
  // top left; none when the pointer cannot be read.
  std::function<std::optional<platform::PointerLocation>()> pointer_location_job;
  // session::pad_support_job (blocking): a usable controller socket.
  std::function<bool()> pad_support_job;
  // capture::sample_job (blocking) and capture::reset_visibility.
  std::function<std::optional<capture::CursorSample>(std::optional<std::uint64_t> last_id)> cursor_sample_job;
  std::function<void()> reset_cursor_visibility;
  // A `host-mute` request of the session owning `owner` (blocking: device
  // calls under the mute lock).
  std::function<void(const std::shared_ptr<audio::MuteOwner>& owner, bool on)> host_mute;
};

SessionHooks default_hooks();

// `host_mute` through the process's mute support (set up on first use).
std::function<void(const std::shared_ptr<audio::MuteOwner>&, bool)> mute_hook(audio::MuteSetup setup);

// session::pad_support_job: whether QUILLSTONE_PADS names a controller
// socket as `gamepad::pads_env` reads it (the socket itself is not touched).
bool pad_support_job();

}  // namespace qs::host::session
