#include "host/session/session_hooks.h"

#include <fcntl.h>

#include <cstdlib>
#include <string_view>

#include "base/env.h"
#include "base/log.h"
#include "host/audio/mute.h"

namespace qs::host::session {

bool pads_env_usable() {
  const auto v = env_value("QUILLSTONE_PADS");
  if (!v) return false;
  std::string_view text(*v);
  if (!text.starts_with("fd:") || text.size() == 3 || text.size() > 13) return false;
  long fd = 0;
  for (char c : text.substr(3)) {
    if (c < '0' || c > '9') return false;
    fd = fd * 10 + (c - '0');
  }
  return fd <= 0x7fffffff && ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
}

SessionHooks default_hooks() {
  SessionHooks h;
  h.monitor_list = [](std::optional<std::uint32_t> filter) { return capture::monitor_list(filter); };
  h.list_displays = [] { return capture::list_displays(); };
  h.pointer_location_job = []() -> std::optional<platform::PointerLocation> { return std::nullopt; };
  h.pad_support_job = pads_env_usable;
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
