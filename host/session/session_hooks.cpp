/*
 * Builds the table of callables through which callers reach the display list, the pointer, cursor
 * sampling and the controller check. The default speaker mute entry only logs a warning, so a
 * caller that wants real muting puts the result of mute_hook in its place.
 */
#include "host/session/session_hooks.h"

#include <optional>
#include <string_view>

#include "base/log.h"
#include "host/audio/mute.h"
#include "host/gamepad/pad.h"

namespace qs::host::session {

bool pad_support_job() {
  // The view handed to pads_env is made from this named local, which stays alive until the answer
  // is there.
  const auto value = gamepad::pads_env_value();
  return gamepad::pads_env(value ? std::optional<std::string_view>(*value) : std::nullopt).has_value();
}

SessionHooks default_hooks() {
  SessionHooks h;
  h.monitor_list = [](std::optional<std::uint32_t> filter) { return capture::monitor_list(filter); };
  h.list_displays = [] { return capture::list_displays(); };
  h.pointer_location_job = [] { return capture::pointer_location_job(); };
  h.pad_support_job = pad_support_job;
  h.cursor_sample_job = [](std::optional<std::uint64_t> last) { return capture::sample_job(last); };
  h.reset_cursor_visibility = [] { capture::reset_visibility(); };
  h.host_mute = [](const std::shared_ptr<audio::MuteOwner>&, bool) {
    QS_WARN("quillstone_host::audio::macos_mute", "the computer's speakers could not be muted");
  };
  return h;
}

std::function<void(const std::shared_ptr<audio::MuteOwner>&, bool)> mute_hook(audio::MuteSetup setup) {
  return [setup = std::move(setup)](const std::shared_ptr<audio::MuteOwner>& owner, bool on) {
    audio::handle_host_mute(setup, owner, on);
  };
}

}  // namespace qs::host::session
