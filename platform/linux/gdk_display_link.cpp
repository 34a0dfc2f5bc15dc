/*
 * Calls a tick function on the frames of a GTK widget. `start` stores the function under a new
 * generation and posts the registration to the main strand; `on_frame` then runs it until `stop`
 * makes its generation stale. The state they share is guarded by its mutex.
 */
#include "platform/linux/gdk_display_link.h"

#include <gtk/gtk.h>

namespace qs::platform::linux_impl {
namespace {

// What one frame callback holds: the link's state and the start it serves.
struct Registration {
  std::shared_ptr<GdkDisplayLink::State> state;
  std::uint64_t generation;
};

gboolean on_frame(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto* r = static_cast<Registration*>(data);
  GdkDisplayLink::State& s = *r->state;
  std::function<void()> tick;
  {
    std::lock_guard lock(s.mutex);
    // Start, stop, start makes generations 1, 2 and 3, so a callback still holding 1 ends here.
    if (!s.running || s.generation != r->generation) return G_SOURCE_REMOVE;
    // Copied and counted under the lock but called outside it, so a tick can call `stop` without a
    // deadlock.
    tick = s.tick;
    ++s.in_flight;
    s.ticking_thread = std::this_thread::get_id();
  }
  tick();
  {
    std::lock_guard lock(s.mutex);
    --s.in_flight;
    s.ticking_thread = {};
  }
  s.idle.notify_all();
  return G_SOURCE_CONTINUE;
}

}  // namespace

GdkDisplayLink::GdkDisplayLink(std::function<GtkWidget*()> widget_of) : widget_of_(std::move(widget_of)) {}

GdkDisplayLink::~GdkDisplayLink() { stop(); }

bool GdkDisplayLink::start(std::function<void()> tick) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return true;
    state_->running = true;
    state_->tick = std::move(tick);
    generation = ++state_->generation;
  }
  // The weak pointer lets this step do nothing when the link is gone before its turn.
  strand_.post([state = std::weak_ptr<State>(state_), generation, widget_of = widget_of_] {
    auto s = state.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mutex);
      if (!s->running || s->generation != generation) return;
    }
    GtkWidget* widget = widget_of ? widget_of() : nullptr;
    if (!widget) return;
    gtk_widget_add_tick_callback(widget, on_frame, new Registration{s, generation},
                                 [](gpointer data) { delete static_cast<Registration*>(data); });
  });
  return true;
}

void GdkDisplayLink::stop() {
  std::unique_lock lock(state_->mutex);
  if (!state_->running) return;
  state_->running = false;
  ++state_->generation;
  // A tick that stops its own link would wait here for itself, so it returns at once.
  if (state_->in_flight > 0 && state_->ticking_thread == std::this_thread::get_id()) return;
  state_->idle.wait(lock, [&] { return state_->in_flight == 0; });
}

}  // namespace qs::platform::linux_impl
