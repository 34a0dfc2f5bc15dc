// The session's virtual display, as the display helper announces it: its
// identifier and pixel size, or none. Process-wide; read by the display list
// and the capture, changed only when the display helper starts or ends.
//
// The identifier is kept whole (32 bits) next to the pixel size, rather than
// packed with the size into one 64-bit word where only 24 bits would be left
// for it.
#pragma once

#include <cstdint>
#include <optional>

namespace qs::host::capture {

struct VirtualDisplay {
  std::uint32_t id = 0;
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  friend bool operator==(const VirtualDisplay&, const VirtualDisplay&) = default;
};

void set_virtual_display(std::optional<VirtualDisplay> display);
std::optional<VirtualDisplay> virtual_display();

// The virtual display's size in points as one word, width << 32 | height
// (0 when there is none): the input injector maps pointer positions with it.
void set_virtual_points(std::uint64_t points);
std::uint64_t virtual_points();

}  // namespace qs::host::capture
