// The quillstone-host program: the wiring that chooses the platform layers,
// then the entry point.
#include "host/cli/entry.h"
#include "host/cli/process.h"
#include "host/records/main_display.h"
#include "platform/linux/display_server.h"

int main() {
  // The pair and link calls report the main display's size: from the
  // synthetic display list while synthetic capture is on, else from the
  // display layer of this platform.
  qs::capture::set_main_display_source([] {
    if (qs::synthetic_capture_on()) return qs::capture::kFallbackDisplaySize;
    auto displays = qs::platform::linux_impl::make_display_server();
    return qs::capture::main_display_size(false, *displays);
  });
  return qs::main::main();
}
