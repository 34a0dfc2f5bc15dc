// Key codes for the host: the window layer's hardware virtual key codes (the
// kVK numbering) become the UI Events code names carried by "kd" and "ku",
// and the modifier keys a key needs pressed on the host first are worked out
// from the event's modifier flags and the keys already held there. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qs::viewer::keys {

// The code name of a virtual key code; none above 126 and for the codes the
// table leaves without a name (52, 63 fn, 66, 68, 70, 77, 95, 108, 112).
std::optional<std::string_view> dom_code(std::uint16_t code);

// Modifier flags as the window layer reads them from an event.
struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool meta = false;
};

// The modifier keys to press on the host before `code`, in the order shift,
// control, alt, meta: the left-hand key of each modifier whose flag is set
// while neither of its keys is held. Empty when `code` is itself a modifier.
std::vector<std::string_view> synthetic_modifiers(std::string_view code, Modifiers modifiers,
                                                  const std::set<std::string, std::less<>>& held);

}  // namespace qs::viewer::keys
