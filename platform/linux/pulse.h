// A connection to a PulseAudio server on a threaded main loop of its own:
// the shared ground of the system-sound capture and the output-device layer.
// Calls that wait take the loop's lock (`Lock`) and wait for the operation.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace qs::platform::linux_impl {

class PulseConnection {
 public:
  // Connects to `server` (PULSE_SERVER or the default when empty) and waits
  // until the context is ready.
  static Result<std::unique_ptr<PulseConnection>> connect(const std::string& server, const std::string& client_name);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the main loop's lock.
  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  // Under the lock: waits until `op` is done (false when it was null or the
  // context failed meanwhile) and releases it.
  bool wait(pa_operation* op);
  // Under the lock: whether the context is still ready.
  bool ready() const;
  // The context's last error text.
  std::string error_text() const;
  // Wakes a waiter of the loop (from a callback).
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  PulseConnection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace qs::platform::linux_impl
