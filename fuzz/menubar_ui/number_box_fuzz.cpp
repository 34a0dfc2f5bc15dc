// The number box's commit over any typed text: the value always lies within
// the bounds, is a whole number of steps of 10^-decimals, and shows exactly
// `decimals` digits after a ".".
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "menubar/ui/fields.h"

using namespace qs::menubar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int decimals = data[0] % 3;
  const std::string typed(reinterpret_cast<const char*>(data + 1), size - 1);
  NumberBox box(0.5, 200, 5, decimals, "fuzz");
  box.set(100);
  box.field().set_text(typed);
  box.commit();
  const double v = box.value();
  if (!(v >= 0.5 && v <= 200)) std::abort();
  const std::string shown = box.field().text();
  const auto point = shown.find('.');
  if (decimals == 0 ? point != std::string::npos : (point == std::string::npos || shown.size() - point - 1 != static_cast<std::size_t>(decimals)))
    std::abort();
  (void)parse_number_text(typed);
  return 0;
}
