/*
 * Sorts each drag over one widget by whether its URI list names a local path. The first motion
 * that offers a list puts a Drag record on the GdkDragContext and requests the data; until
 * drag-data-received settles the record, motions and a drop are only noted in it. That handler
 * then gives the delayed answer itself, through the hooks for files or by emitting the signal
 * again for anything else.
 */
#include "platform/linux/gtk_file_drop.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "platform/linux/g_callback.h"
#include "platform/linux/uri_list.h"

namespace qs::platform::linux_impl {
namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  }
  return false;
}

}  // namespace

// What one drag turned out to carry, kept on the drag itself.
struct GtkFileDrop::Drag {
  // Changes at most once, in received, from asking to one of the other two.
  enum class Kind { asking, files, other };
  Kind kind = Kind::asking;
  std::string uri_list;       // once it carries files
  bool drop_pending = false;  // dropped before its list came
  gint x = 0, y = 0;          // the last motion or the drop, while asking
  guint time = 0;
};

struct GtkFileDrop::Signals {
  static gboolean motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<GtkFileDrop*>(data);
    Drag* drag = self->drag_of(context);
    if (!drag) {
      // No record is made here, so the offer is tested again on each motion, and drop and leave
      // find a null record.
      if (!offers_uri_list(context)) return self->other_motion(context, time);
      // The record has to exist before the request: received takes data that arrives without an
      // asking record for the widget's own.
      drag = &self->start(context);
      gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    switch (drag->kind) {
      case Drag::Kind::asking:
        // Answered once the list has come.
        drag->x = x;
        // Only the latest motion counts: with (10, 10) and then (40, 25) before the list comes,
        // the answer is for (40, 25).
        drag->y = y;
        drag->time = time;
        return TRUE;
      case Drag::Kind::files:
        self->answer_motion(context, time);
        return TRUE;
      case Drag::Kind::other:
        break;
    }
    return self->other_motion(context, time);
  }

  static gboolean drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<GtkFileDrop*>(data);
    Drag* drag = self->drag_of(context);
    if (drag && drag->kind == Drag::Kind::asking) {
      // Returning TRUE without finishing keeps the drag open until received ends it.
      drag->drop_pending = true;
      drag->x = x;
      drag->y = y;
      drag->time = time;
      return TRUE;
    }
    if (drag && drag->kind == Drag::Kind::files) {
      self->finish_drop(context, *drag, time);
      return TRUE;
    }
    // FALSE lets the widget's own handler run; a refused drop must still be finished, as its
    // source waits for that.
    if (self->others_ == Others::passed) return FALSE;
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }

  static void received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                       guint time, gpointer self_data) {
    auto* self = static_cast<GtkFileDrop*>(self_data);
    Drag* drag = self->drag_of(context);
    if (!drag || drag->kind != Drag::Kind::asking) return;  // the widget's own request
    // The list this drop asked for is not the widget's to see.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    std::string list;
    // A failed transfer has length -1 and leaves the list empty.
    if (bytes && length > 0) list.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    if (!dropped_paths(list).empty()) {
      drag->kind = Drag::Kind::files;
      drag->uri_list = std::move(list);
    } else {
      drag->kind = Drag::Kind::other;
    }
    // The motion or the drop that waited for the list, answered now (a drag
    // without files goes through the signal again, to whoever takes it).
    gboolean handled = FALSE;
    // The kind is settled before either signal is emitted again, or motion and drop would find the
    // drag still asking and park it once more.
    const bool files = drag->kind == Drag::Kind::files;
    if (drag->drop_pending && files) {
      self->finish_drop(context, *drag, time);
    } else if (drag->drop_pending) {
      // This passes through drop above first: with others refused it finishes the drag and returns
      // TRUE, so the line below does not finish it twice.
      g_signal_emit_by_name(widget, "drag-drop", context, drag->x, drag->y, drag->time, &handled);
      if (!handled) gtk_drag_finish(context, FALSE, FALSE, drag->time);
    } else if (files) {
      self->answer_motion(context, drag->time);
    } else {
      g_signal_emit_by_name(widget, "drag-motion", context, drag->x, drag->y, drag->time, &handled);
      if (!handled) gdk_drag_status(context, GdkDragAction(0), drag->time);
    }
  }

  // A drag with files never reached the widget's own handling: nor does its leaving.
  static void leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    const Drag* drag = static_cast<GtkFileDrop*>(data)->drag_of(context);
    if (drag && drag->kind != Drag::Kind::other) g_signal_stop_emission_by_name(widget, "drag-leave");
  }
};

GtkFileDrop::GtkFileDrop(GtkWidget* widget, Others others, Hooks hooks)
    : widget_(widget), others_(others), hooks_(std::move(hooks)), key_(fmt::format("qs-file-drop-{}", fmt::ptr(this))) {
  if (!widget_) return;
  g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  if (others_ == Others::refused) {
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    // With no defaults GTK answers nothing by itself, which leaves status and finish to the
    // handlers below.
    gtk_drag_dest_set(widget_, GtkDestDefaults(0), &uri_list, 1, GDK_ACTION_COPY);
  }
  // Before the widget's own handlers, which run last.
  g_signal_connect(widget_, "drag-motion", callback(&Signals::motion), this);
  g_signal_connect(widget_, "drag-drop", callback(&Signals::drop), this);
  g_signal_connect(widget_, "drag-data-received", callback(&Signals::received), this);
  g_signal_connect(widget_, "drag-leave", callback(&Signals::leave), this);
}

GtkFileDrop::~GtkFileDrop() {
  if (!widget_) return;
  // The handlers hold a bare this, and the weak pointer an address inside it, so both must go
  // before the object does.
  g_signal_handlers_disconnect_by_data(widget_, this);
  g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
}

GtkFileDrop::Drag* GtkFileDrop::drag_of(GdkDragContext* context) const {
  return static_cast<Drag*>(g_object_get_data(G_OBJECT(context), key_.c_str()));
}

GtkFileDrop::Drag& GtkFileDrop::start(GdkDragContext* context) {
  auto* drag = new Drag;
  // The context owns the record and deletes it when it is itself destroyed.
  g_object_set_data_full(G_OBJECT(context), key_.c_str(), drag, [](gpointer d) { delete static_cast<Drag*>(d); });
  return *drag;
}

bool GtkFileDrop::other_motion(GdkDragContext* context, unsigned time) const {
  if (others_ == Others::passed) return false;
  gdk_drag_status(context, GdkDragAction(0), time);
  return true;
}

void GtkFileDrop::answer_motion(GdkDragContext* context, unsigned time) const {
  const bool take = hooks_.accepts && hooks_.accepts();
  gdk_drag_status(context, take ? GDK_ACTION_COPY : GdkDragAction(0), time);
}

void GtkFileDrop::finish_drop(GdkDragContext* context, const Drag& drag, unsigned time) const {
  // Asked again at the drop, since the answer may have changed after the last motion; a missing
  // hook refuses.
  const bool taken = hooks_.accepts && hooks_.accepts() && hooks_.drop && hooks_.drop(drag.uri_list);
  gtk_drag_finish(context, taken, FALSE, time);
}

}  // namespace qs::platform::linux_impl
