// A viewer session's display state: the physical mode switch in force, the
// viewer's screen, the running display helper and its virtual display, and
// the operations that match the host's desktop to the viewer and undo it.
// Always used under the session's display mutex (see jobs.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"
#include "host/display/display_ops.h"
#include "host/display/helper.h"
#include "host/display/mode.h"
#include "platform/display_config.h"

namespace qs::host::display {

// What a session's display operations work with.
struct DisplayServices {
  platform::DisplayConfig* config = nullptr;
  HelperLaunch launch;
  Waits waits;
};

// The answers of a physical mode choice: the mode now shown, or no mode of
// the viewer's shape (nothing changed).
struct Applied {
  Mode mode;
};
struct NoShape {};
using PhysicalOutcome = std::variant<Applied, NoShape>;

class SessionDisplay {
 public:
  explicit SessionDisplay(DisplayServices services) : services_(std::move(services)) {}
  // Restores, clears the process-wide virtual-display words and stops a
  // helper that is still there.
  ~SessionDisplay();
  SessionDisplay(const SessionDisplay&) = delete;
  SessionDisplay& operator=(const SessionDisplay&) = delete;

  std::optional<ModeChange> mode_change;
  std::optional<ViewerDisplay> viewer;
  std::int32_t display_index = 0;  // -1: all displays are shown
  std::uint32_t max_height = 0;
  std::uint32_t max_fps = 0;
  std::unique_ptr<DisplayHelper> helper;
  std::optional<std::uint32_t> virtual_id;
  std::optional<VirtualMode> virtual_mode;
  std::uint64_t changes = 0;
  bool waiting_for_unlock = false;
  bool ended = false;

  Result<PhysicalOutcome> apply_physical_mode(std::int32_t index, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t max_height, double refresh, bool use_refresh,
                                              bool require_shape);
  // Matches the viewer's screen with a physical mode; a one-line outcome.
  Result<std::string> match_physical_screen(std::int32_t index);
  // Layout `match` to a requested size: the size the host now shows.
  Result<std::pair<std::uint32_t, std::uint32_t>> choose_mode(std::int32_t index, std::uint32_t width,
                                                              std::uint32_t height, std::uint32_t max_height);
  // Layout `restore`.
  Result<void> undo_layout_match();
  // Starts a helper for `mode` (stopping the previous one); its description.
  Result<std::string> start_helper(const VirtualMode& mode);
  // The end-of-session restore; never fails.
  void restore();

  platform::DisplayConfig& config() { return *services_.config; }
  const Waits& waits() const { return services_.waits; }

 private:
  DisplayServices services_;
};

}  // namespace qs::host::display
