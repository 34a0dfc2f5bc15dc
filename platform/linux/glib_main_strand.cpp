/*
 * Wraps functions as one-shot GLib sources. `post` and `post_after` build an idle or a timeout
 * source and hand it to `attach`, which moves the function to the heap and gives it to GLib. The
 * id that `post_after` returns is what `cancel` looks up in the same context.
 */
#include "platform/linux/glib_main_strand.h"

#include <glib.h>

#include <algorithm>

namespace qs::platform::linux_impl {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
// GLib calls this when it drops the source, whether it ran or was cancelled.
void drop_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

guint attach(GMainContext* context, GSource* source, std::function<void()> work) {
  // Idle sources start at a lower priority; this puts posted work level with timers.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(work)), drop_work);
  const guint id = g_source_attach(source, context);
  g_source_unref(source);
  return id;
}

}  // namespace

GlibMainStrand::GlibMainStrand(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      loop_(g_main_loop_new(context_, FALSE)) {}

GlibMainStrand::~GlibMainStrand() {
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

Clock& GlibMainStrand::clock() { return real_clock(); }

void GlibMainStrand::post(std::function<void()> work) { attach(context_, g_idle_source_new(), std::move(work)); }

MainStrand::TimerId GlibMainStrand::post_after(Duration delay, std::function<void()> work) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(delay, Duration::zero())).count();
  // A `guint` has 32 bits, so longer delays are cut to about 49.7 days.
  const auto bounded = static_cast<guint>(std::min<long long>(ms, G_MAXUINT));
  return attach(context_, g_timeout_source_new(bounded), std::move(work));
}

void GlibMainStrand::cancel(TimerId id) {
  // No source has id 0, and the cast below would turn a larger value into some other id.
  if (id == 0 || id > G_MAXUINT) return;
  if (GSource* source = g_main_context_find_source_by_id(context_, static_cast<guint>(id)))
    g_source_destroy(source);
}

void GlibMainStrand::run() { g_main_loop_run(loop_); }

void GlibMainStrand::quit() { g_main_loop_quit(loop_); }

}  // namespace qs::platform::linux_impl
