// The keys of a US keyboard that XTest can type by virtual key code, for
// the window's input tests.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/linux/xtest_injector.h"

namespace qs::test {

// The keys of a US keyboard (virtual key codes) the core has a name for.
inline std::vector<std::uint16_t> us_keys() {
  std::vector<std::uint16_t> out;
  for (std::uint16_t v = 0; v <= 126; ++v) {
    if (v == 57 || v == 71) continue;  // Caps Lock and Num Lock change the state the rest is typed in
    // The injector finds the keypad's decimal point on the keypad comma's
    // key (it comes first in the server's map), not on its own.
    if (v == 65) continue;
    if (platform::linux_x11::keysym_for_virtual_code(v) != 0) out.push_back(v);
  }
  return out;
}

}  // namespace qs::test
