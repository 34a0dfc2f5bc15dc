// Where the pointer is, in global desktop points (origin top left): shared
// by the input layer and the cursor layer.
#pragma once

namespace qs::platform {

struct PointerLocation {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerLocation&, const PointerLocation&) = default;
};

}  // namespace qs::platform
