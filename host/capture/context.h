// What the capture module works with: the screen-capture and display layers,
// the clock, how to sleep, and the environment switches. Tests build their
// own context over the fakes and a virtual clock; the program uses the
// process's context.
#pragma once

#include <functional>

#include "base/clock.h"
#include "platform/display.h"
#include "platform/screen_capture.h"

namespace qs::host::capture {

using platform::PixelSize;

struct CaptureContext {
  platform::ScreenCapture* screen = nullptr;
  platform::DisplayServer* displays = nullptr;
  Clock* clock = nullptr;                  // the real clock when null
  std::function<void(Duration)> sleep;     // a real sleep when empty
  bool synthetic = false;                  // QUILLSTONE_SYNTHETIC
  bool synthetic_noise = false;            // QUILLSTONE_SYNTHETIC_NOISE

  Clock& time() const { return clock ? *clock : real_clock(); }
  void sleep_for(Duration d) const;
};

// The process's context: the switches as the environment holds them now, and
// the X11 layers of the display named by DISPLAY (opened on first use).
CaptureContext process_context();

}  // namespace qs::host::capture
