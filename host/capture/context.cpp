#include "host/capture/context.h"

#include <cstdlib>
#include <thread>

#include "platform/linux/x11_screen.h"

namespace qs::capture {

void CaptureContext::sleep_for(Duration d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

bool env_switch(const char* name) { return std::getenv(name) != nullptr; }

CaptureContext process_context() {
  CaptureContext c;
  auto& x11 = platform::linux_impl::x11_screen();
  c.screen = &x11;
  c.displays = &x11;
  c.synthetic = env_switch("QUILLSTONE_SYNTHETIC");
  c.synthetic_noise = env_switch("QUILLSTONE_SYNTHETIC_NOISE");
  return c;
}

}  // namespace qs::capture
