/*
 * Keeps two process-wide values for other threads to read, the display behind a mutex and its size
 * in points in an atomic; each has its own setter, so they do not change together.
 */
#include "host/capture/virtual_display.h"

#include <atomic>
#include <mutex>

namespace qs::host::capture {
namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::atomic<std::uint64_t> points{0};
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

void set_virtual_points(std::uint64_t p) { points.store(p); }
std::uint64_t virtual_points() { return points.load(); }

}  // namespace qs::host::capture
