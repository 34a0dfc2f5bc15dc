#include "host/capture/virtual_display.h"

#include <mutex>

namespace qs::display {
namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::optional<VirtualDisplay>& value() {
  static std::optional<VirtualDisplay> v;
  return v;
}
}  // namespace

void set_virtual_display(std::optional<VirtualDisplay> display) {
  std::lock_guard lock(mutex());
  value() = display;
}

std::optional<VirtualDisplay> virtual_display() {
  std::lock_guard lock(mutex());
  return value();
}

}  // namespace qs::display
