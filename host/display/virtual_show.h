// Inside the display helper: showing a virtual display of the viewer's size
// as the desktop (made the origin, every physical display mirroring it) and
// putting the physical displays back where and how they were.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "host/display/display_ops.h"
#include "host/display/mode.h"
#include "platform/display_config.h"

namespace qs::host::display {

// The serial number given to the virtual display: vendor 0x5153, unit 1.
inline constexpr std::uint32_t kVirtualSerial = 0x51530001;

// One physical display as it was before the virtual display took over.
struct SavedDisplay {
  std::optional<Mode> mode;  // absent when it could not be read
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t id = 0;
  std::uint32_t mirrors = 0;  // the display it mirrored, 0 for none
};

// A shown virtual display: the saved layout, the display object and its id.
struct VirtualShow {
  std::vector<SavedDisplay> saved;
  std::unique_ptr<platform::VirtualDisplayObject> display;
  std::uint32_t id = 0;
};

// Creates the virtual display (retrying a refused creation), waits for it to
// offer the mode, switches to it, mirrors every other display onto it and
// checks that it took effect. A failure after the creation undoes what was
// done before it is returned.
Result<VirtualShow> show_virtual(platform::DisplayConfig& config, const VirtualMode& request, const Waits& waits);

// Ends the mirroring, releases the virtual display, waits for it to go and
// restores origins and modes. Never fails: each step logs what it could not do.
void restore_layout(platform::DisplayConfig& config, VirtualShow show, const Waits& waits);

// The helper's text for a creation status.
const char* creation_status_text(std::int32_t status);

}  // namespace qs::host::display
