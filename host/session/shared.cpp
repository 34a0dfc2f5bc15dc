// The accessors of the session's shared state.
#include "host/session/shared.h"

namespace qs::host::session {

std::shared_ptr<datachannel::DataChannel> current_video_channel(VideoChannelSlot& slot) {
  // Read without the lock, so an inactive slot costs nothing. The flag may drop right afterwards;
  // the caller then still holds a valid reference, because the pointer is copied under the lock.
  // The result is also null when the slot is active but empty.
  if (!slot.active.load()) return nullptr;
  std::lock_guard lock(slot.lock);
  return slot.channel;
}

void restore_display_job(DisplayState& display) { display.restore(); }

Result<LayoutOutcome> DisplayState::apply_layout(const LayoutRequest& request) {
  // With nothing changed, a restore succeeds with no size and no restart.
  if (request.mode == protocol::DisplayLayoutMode::Restore) return LayoutOutcome{};
  return fail(kLayoutUnavailable);
}

void DisplayState::choose_display(std::uint32_t) {}

Result<void> DisplayState::undo_layout_match() { return {}; }

std::optional<std::uint32_t> DisplayState::virtual_id() { return std::nullopt; }

ScreenMatch DisplayState::match_screen(const ScreenMatchRequest&) { return {std::string("display left as it is"), false, std::nullopt}; }

// Echoes the request: 1280 × 720 comes back as 1280 × 720, unchanged.
WindowMatch DisplayState::match_window(std::uint32_t, std::uint32_t width, std::uint32_t height, std::uint32_t) {
  return {std::pair{width, height}, false, std::nullopt};
}

MatchOutcome<bool> DisplayState::retry_virtual_display() { return {false, false, std::nullopt}; }

bool DisplayState::unlocked_while_waiting() { return false; }

}  // namespace qs::host::session
