// Display configuration layer (CoreGraphics display configuration and the
// private virtual-display classes as the display subsystem uses them): the
// online displays, their bounds and mirroring, every mode of a display, the
// current mode, configuration transactions (mode, origin, mirroring) that
// the window server applies together, the screen-lock state and virtual
// displays.
//
// Changes completed with `app_only` belong to the calling process: the
// window server reverts them when that process ends, as it removes the
// virtual displays the process created. Results that macOS gives as error
// codes (CGError) are kept as codes, 0 meaning success.
//
// Implementations: the fake window server's client (platform/fake/), a
// separate process so that the revert on exit can be seen, and X11 RandR
// (platform/linux/).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"

namespace qs::platform {

// One display mode as the window server lists it.
struct DisplayModeInfo {
  std::uint32_t id = 0;      // IOKit display mode id
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points
  std::uint32_t pixels = 0;  // pixel width
  double refresh = 0;        // Hz, 0 when the display reports none
  bool usable = true;        // usable for the desktop GUI
};

struct DisplayOrigin {
  double x = 0;
  double y = 0;
};

// One configuration transaction (CGDisplayConfigRef). Each call answers a
// CGError code; nothing takes effect before `complete`. Dropping an open
// transaction cancels it.
class DisplayTransaction {
 public:
  virtual ~DisplayTransaction() = default;
  virtual int configure_mode(std::uint32_t display, const DisplayModeInfo& mode) = 0;
  virtual int configure_origin(std::uint32_t display, std::int32_t x, std::int32_t y) = 0;
  // `of` 0 ends the display's mirroring.
  virtual int configure_mirror(std::uint32_t display, std::uint32_t of) = 0;
  virtual int complete(bool app_only) = 0;
  virtual void cancel() = 0;
};

// The virtual display object of `create_virtual`: the display lives while
// the object does (and never longer than the creating process).
class VirtualDisplayObject {
 public:
  virtual ~VirtualDisplayObject() = default;
  virtual std::uint32_t id() const = 0;
};

struct VirtualDisplayRequest {
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points
  bool hidpi = false;
  std::uint32_t serial = 0;
  double refresh = 0;
};

class DisplayConfig {
 public:
  virtual ~DisplayConfig() = default;

  // CGGetOnlineDisplayList for at most `max` displays.
  virtual Result<std::vector<std::uint32_t>> online_displays(std::uint32_t max) = 0;
  // CGMainDisplayID.
  virtual std::uint32_t main_display() = 0;
  // CGDisplayBounds' origin; (0, 0) for an unknown display.
  virtual DisplayOrigin origin(std::uint32_t display) = 0;
  // CGDisplayMirrorsDisplay: the display it mirrors, 0 for none.
  virtual std::uint32_t mirrors_display(std::uint32_t display) = 0;
  // CGDisplayIsInMirrorSet.
  virtual bool in_mirror_set(std::uint32_t display) = 0;
  // CGDisplayCopyAllDisplayModes; nullopt when there is no list.
  virtual std::optional<std::vector<DisplayModeInfo>> all_modes(std::uint32_t display,
                                                                bool low_resolution_duplicates) = 0;
  // CGDisplayCopyDisplayMode; nullopt when the display has no mode.
  virtual std::optional<DisplayModeInfo> current_mode(std::uint32_t display) = 0;
  // CGBeginDisplayConfiguration: a non-zero code, or the transaction.
  virtual std::unique_ptr<DisplayTransaction> begin(int& code) = 0;
  // The session dictionary's "CGSSessionScreenIsLocked"; nullopt when there
  // is no session dictionary.
  virtual std::optional<bool> screen_locked() = 0;
  // qs_virtual_display_create: the display, or null with `status` 1 (the
  // classes are missing), 2 (creation refused), 3 (mode refused) or 4
  // (exception). On success `status` holds the display's id.
  virtual std::unique_ptr<VirtualDisplayObject> create_virtual(const VirtualDisplayRequest& request,
                                                               std::int32_t& status) = 0;
};

}  // namespace qs::platform
