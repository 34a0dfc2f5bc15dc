// The session's display jobs: blocking work (the window server, the display
// helper's answer for up to 12 s, a helper's exit for up to 8 s) that the
// session runs on the blocking pool. Each job locks the session's display
// mutex for its whole run, so jobs of one session never overlap and the
// restore waits for a match in progress, and reports whether the host's
// display layout changed by comparing the `changes` counter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "host/display/session_display.h"

namespace qs::host::display {

// The session's display state behind its mutex; shared by the session and
// its running jobs.
struct DisplayCell {
  explicit DisplayCell(DisplayServices services) : display(std::move(services)) {}
  std::mutex mutex;
  SessionDisplay display;
};
using SharedDisplay = std::shared_ptr<DisplayCell>;

struct ViewerScreen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
  std::uint32_t refresh = 0;  // 0 = unknown
};

struct ScreenMatchResult {
  Result<std::string> outcome = std::string();
  bool changed = false;
  std::optional<std::uint32_t> virtual_id;
};
struct WindowMatchResult {
  Result<std::pair<std::uint32_t, std::uint32_t>> outcome = std::pair<std::uint32_t, std::uint32_t>{};
  bool changed = false;
  std::optional<std::uint32_t> virtual_id;
};
struct UnlockRetryResult {
  bool changed = false;
  std::optional<std::uint32_t> virtual_id;
};
enum class LayoutMode { match, restore };
struct LayoutResult {
  // For `match` the size now shown; for `restore` (0, 0) on success.
  Result<std::pair<std::uint32_t, std::uint32_t>> outcome = std::pair<std::uint32_t, std::uint32_t>{};
  bool changed = false;
};

// At session start, when the viewer reported its screen.
ScreenMatchResult match_screen_job(const SharedDisplay& cell, ViewerScreen screen, std::int32_t display_index,
                                   std::uint32_t max_height, std::uint32_t max_fps);
// When the viewer asked to match its window.
WindowMatchResult choose_mode_job(const SharedDisplay& cell, std::int32_t display_index, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t max_height);
// While the session waits for the screen to be unlocked.
UnlockRetryResult retry_virtual_display_job(const SharedDisplay& cell);
// For a `display-layout` message. `synthetic`: QUILLSTONE_SYNTHETIC is set.
LayoutResult apply_mode_job(const SharedDisplay& cell, LayoutMode mode, std::int32_t display_index,
                            std::uint32_t width, std::uint32_t height, std::uint32_t max_height, bool synthetic);
// When the session ends (the event task and the session's close).
void restore_display_job(const SharedDisplay& cell);
// For a `monitor` message: records the viewer's display choice; unless a
// virtual display is in use, takes back a mode change that still stands and
// matches the viewer's screen on the chosen display (4294967295: all
// displays, nothing matched). Failures are logged.
void choose_display_job(const SharedDisplay& cell, std::uint32_t index);
// When the control channel closes: `SessionDisplay::undo_layout_match`.
Result<void> undo_layout_job(const SharedDisplay& cell);
// The session's virtual display id without waiting: none while a job holds
// the mutex.
std::optional<std::uint32_t> try_virtual_id(const SharedDisplay& cell);

}  // namespace qs::host::display
