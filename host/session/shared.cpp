// The accessors of the session's shared state.
#include "host/session/shared.h"

namespace qs::session {

std::shared_ptr<datachannel::DataChannel> current_video_channel(VideoChannelSlot& slot) {
  if (!slot.active.load()) return nullptr;
  std::lock_guard lock(slot.lock);
  return slot.channel;
}

void restore_display_job(SessionDisplayCell& display) {
  std::lock_guard lock(display.lock);
  if (display.state) display.state->restore();
}

}  // namespace qs::session
