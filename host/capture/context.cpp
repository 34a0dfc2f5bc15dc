/*
 * Supplies the process's capture context: one X11 object serves as both screen and display layer,
 * and clock and sleep stay unset, which selects real time.
 */
#include "host/capture/context.h"

#include <cstdlib>
#include <thread>

#include "base/env.h"
#include "platform/linux/x11_screen.h"

namespace qs::host::capture {

void CaptureContext::sleep_for(Duration d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}


CaptureContext process_context() {
  CaptureContext c;
  auto& x11 = platform::linux_impl::x11_screen();
  c.screen = &x11;
  c.displays = &x11;
  c.synthetic = env_present("QUILLSTONE_SYNTHETIC");
  c.synthetic_noise = env_present("QUILLSTONE_SYNTHETIC_NOISE");
  return c;
}

}  // namespace qs::host::capture
