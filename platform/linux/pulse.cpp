/*
 * Opens a PulseAudio context on a threaded main loop and gives callers one way to block on
 * asynchronous requests. The loop's thread runs the callbacks, a waiter sleeps on the loop under
 * its lock, and signal() wakes it. A wake-up says nothing about its cause, so both waits here are
 * loops around a state check.
 */
#include "platform/linux/pulse.h"

namespace qs::platform::linux_impl {
namespace {

void on_context_state(pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }

}  // namespace

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(const std::string& server,
                                                                  const std::string& client_name) {
  std::unique_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return fail("could not create the PulseAudio main loop");
  c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name.c_str());
  if (!c->ctx_) return fail("could not create a PulseAudio context");
  pa_context_set_state_callback(c->ctx_, on_context_state, c.get());
  if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("could not start the PulseAudio main loop");
  // Declared after c, so an early return unlocks before the destructor runs;
  // pa_threaded_mainloop_stop() must not be called with the lock held.
  Lock lock(*c);
  // No autospawn: a missing server is an answer, not something to start.
  if (pa_context_connect(c->ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(Error(c->error_text()).context("could not connect to PulseAudio"));
  }
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(c->ctx_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return fail(Error(c->error_text()).context("could not connect to PulseAudio"));
    pa_threaded_mainloop_wait(c->loop_);
  }
  return c;
}

PulseConnection::~PulseConnection() {
  // Stopping joins the loop's thread, so the context can then be torn down without the lock.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (ctx_) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::wait(pa_operation* op) {
  if (!op) return false;
  bool ok = true;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    // A lost context may never finish the operation. Cancelling also keeps its callback from
    // writing later to the caller's stack data.
    if (!ready()) {
      pa_operation_cancel(op);
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  pa_operation_unref(op);
  return ok;
}

bool PulseConnection::ready() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

std::string PulseConnection::error_text() const { return pa_strerror(pa_context_errno(ctx_)); }

}  // namespace qs::platform::linux_impl
