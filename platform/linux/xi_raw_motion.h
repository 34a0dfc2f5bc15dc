// The pointer devices' raw motion under X11 through XInput 2: unaccelerated
// deltas as the devices count them, read on a connection of its own to the
// window's display (so the toolkit's own event selection stays untouched)
// and handed to a callback on the GLib main loop while listening.
//
//   auto raw = XiRawMotion::open(display_name, [](double dx, double dy) { ... });
//   (*raw)->set_listening(true);   // while the pointer is captured
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace qs::platform::linux_impl {

class XiRawMotion {
 public:
  using Delta = std::function<void(double dx, double dy)>;

  // Fails without the display or without XInput 2.
  static Result<std::unique_ptr<XiRawMotion>> open(const std::string& display, Delta on_delta);
  ~XiRawMotion();
  XiRawMotion(const XiRawMotion&) = delete;
  XiRawMotion& operator=(const XiRawMotion&) = delete;

  // Raw motion is asked of the server only while listening.
  void set_listening(bool on);
  bool listening() const { return listening_; }

  struct Impl;

 private:
  explicit XiRawMotion(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  bool listening_ = false;
};

}  // namespace qs::platform::linux_impl
