/*
 * GTK signals arrive in static callbacks that get the host back from the user-data pointer, turn
 * the event into the view tree's own terms and pass it to the `Window`. Handlers that pass
 * something on end in `sync`, which queues a redraw if one is wanted and then runs `after_event`.
 * `GtkPaintedWindow` uses that hook to hide its top-level once the content reports itself closed,
 * and a timer calls the same `sync` while the window is shown. Hiding keeps the GTK window alive,
 * so `present` can show it again.
 */
#include "menubar/ui/gtk_host.h"

namespace qs::menubar {

GtkViewHost::GtkViewHost(Window& window) : window_(window) {
  area_ = gtk_drawing_area_new();
  // Turns the floating reference into one the host owns, so the area outlives its removal from a
  // container.
  g_object_ref_sink(area_);
  // A drawing area takes no keyboard focus by default and would get no key events without this.
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_FOCUS_CHANGE_MASK |
                                   GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(area_, "leave-notify-event", G_CALLBACK(on_leave), this);
  g_signal_connect(area_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(on_scroll), this);
  g_signal_connect(area_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(area_, "focus-out-event", G_CALLBACK(on_focus), this);
  fit();
}

GtkViewHost::~GtkViewHost() {
  // The area can outlive this object if something else holds a reference; its signals must not
  // reach a dead host.
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
}

// Fractions of a point are dropped: a width of 300.5 requests 300. Without content the earlier
// size request stays, but the redraw is still queued.
void GtkViewHost::fit() {
  if (PaintedView* content = window_.content())
    gtk_widget_set_size_request(area_, static_cast<int>(content->frame().w), static_cast<int>(content->frame().h));
  gtk_widget_queue_draw(area_);
}

void GtkViewHost::sync() {
  if (window_.needs_display) gtk_widget_queue_draw(area_);
  if (after_event) after_event();
}

gboolean GtkViewHost::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* host = static_cast<GtkViewHost*>(self);
  // Read again at every paint, so a changed theme preference shows at the next redraw.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  host->window_.appearance = dark ? Appearance::Dark : Appearance::Light;
  // GTK's context is already in points: the widget's scale factor is on
  // the surface.
  host->window_.draw(cr, 1.0);
  return TRUE;
}

gboolean GtkViewHost::on_button(GtkWidget* widget, GdkEventButton* e, gpointer self) {
  auto* host = static_cast<GtkViewHost*>(self);
  if (e->button != 1) return FALSE;
  const Point p{e->x, e->y};
  // GDK sends a double click's second press as an ordinary press and then as a double-press event.
  // The latter matches neither branch, so the tree sees two presses, not three.
  if (e->type == GDK_BUTTON_PRESS) {
    gtk_widget_grab_focus(widget);
    host->pressed_ = true;
    host->window_.mouse_down(p);
  } else if (e->type == GDK_BUTTON_RELEASE) {
    host->pressed_ = false;
    host->window_.mouse_up(p);
  }
  host->sync();
  return TRUE;
}

gboolean GtkViewHost::on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer self) {
  auto* host = static_cast<GtkViewHost*>(self);
  const Point p{e->x, e->y};
  if (host->pressed_)
    host->window_.mouse_dragged(p);
  else
    host->window_.mouse_moved(p);
  const Cursor c = host->window_.cursor_at(p);
  // The GDK cursor is replaced only when the shape changes, not on every motion event. The GDK
  // window keeps its own reference, hence the unref after setting it.
  if (c != host->cursor_) {
    host->cursor_ = c;
    GdkWindow* gw = gtk_widget_get_window(widget);
    const char* name = c == Cursor::PointingHand ? "pointer" : c == Cursor::IBeam ? "text" : "default";
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gw), name);
    gdk_window_set_cursor(gw, cursor);
    if (cursor) g_object_unref(cursor);
  }
  host->sync();
  return TRUE;
}

gboolean GtkViewHost::on_leave(GtkWidget*, GdkEventCrossing*, gpointer self) {
  auto* host = static_cast<GtkViewHost*>(self);
  // While the button is held the leave is ignored, so a drag can go on outside the area; otherwise
  // the tree is told there is no pointer position.
  if (!host->pressed_) host->window_.mouse_moved(std::nullopt);
  host->sync();
  return FALSE;
}

int GtkViewHost::key_code(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Return: return keys::kReturn;
    case GDK_KEY_KP_Enter: return keys::kKeypadEnter;
    case GDK_KEY_Tab:
    // Shift+Tab commonly arrives as this separate key value; `on_key` sets the shift flag for it.
    case GDK_KEY_ISO_Left_Tab: return keys::kTab;
    case GDK_KEY_space: return keys::kSpace;
    case GDK_KEY_BackSpace: return keys::kDelete;
    case GDK_KEY_Escape: return keys::kEscape;
    case GDK_KEY_Left: return keys::kLeft;
    case GDK_KEY_Right: return keys::kRight;
    case GDK_KEY_Down: return keys::kDown;
    case GDK_KEY_Up: return keys::kUp;
    default: return -1;
  }
}

gboolean GtkViewHost::on_key(GtkWidget*, GdkEventKey* e, gpointer self) {
  auto* host = static_cast<GtkViewHost*>(self);
  if (e->state & GDK_CONTROL_MASK) {
    // The Edit menu's key equivalents go to the first responder; other
    // Control keys type nothing.
    std::optional<EditCommand> command;
    // Lowercased so that Caps Lock or Shift does not hide the shortcut. Other Control keys return
    // FALSE and stay available to GTK, as does a command the tree does not take.
    switch (gdk_keyval_to_lower(e->keyval)) {
      case GDK_KEY_x: command = EditCommand::Cut; break;
      case GDK_KEY_c: command = EditCommand::Copy; break;
      case GDK_KEY_v: command = EditCommand::Paste; break;
      case GDK_KEY_a: command = EditCommand::SelectAll; break;
      default: return FALSE;
    }
    EditClipboard clipboard = desktop_clipboard();
    const bool taken = host->window_.edit_command(*command, clipboard);
    host->sync();
    return taken;
  }
  KeyEvent event;
  event.key_code = key_code(e->keyval);
  event.shift = (e->state & GDK_SHIFT_MASK) != 0 || e->keyval == GDK_KEY_ISO_Left_Tab;
  // Zero means the key has no character, and `characters` stays empty. Otherwise it becomes UTF-8:
  // é is U+00E9 and gives two bytes. The buffer is not null-terminated, so the length must be
  // passed along.
  const gunichar c = gdk_keyval_to_unicode(e->keyval);
  if (c != 0) {
    char buf[8];
    const int n = g_unichar_to_utf8(c, buf);
    event.characters.assign(buf, static_cast<std::size_t>(n));
  }
  host->window_.key_down(event);
  host->sync();
  return TRUE;  // Tab stays inside the painted views
}

EditClipboard desktop_clipboard() {
  EditClipboard clipboard;
  clipboard.read_text = []() -> std::optional<std::string> {
    // Waiting runs the main loop, so timers and other events, `on_tick` among them, can be
    // dispatched before this returns. The result is null when there is no text, and otherwise must
    // be freed here.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  };
  clipboard.write_text = [](const std::string& text) {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
    // Asks for the text to be kept by the desktop's clipboard manager, so that it can still be
    // pasted after the program exits.
    gtk_clipboard_store(board);
  };
  return clipboard;
}

gboolean GtkViewHost::on_scroll(GtkWidget*, GdkEventScroll* e, gpointer self) {
  auto* host = static_cast<GtkViewHost*>(self);
  // One wheel step scrolls three lines of the log's 16 points.
  constexpr double kStep = 48;
  double dy = 0;
  switch (e->direction) {
    case GDK_SCROLL_UP: dy = -kStep; break;
    case GDK_SCROLL_DOWN: dy = kStep; break;
    // Smooth deltas are fractions of a step: 0.5 scrolls 24 points. Sideways steps fall through to
    // the default and are left to GTK.
    case GDK_SCROLL_SMOOTH: dy = e->delta_y * kStep; break;
    default: return FALSE;
  }
  host->window_.scroll({e->x, e->y}, dy);
  host->sync();
  return TRUE;
}

gboolean GtkViewHost::on_focus(GtkWidget*, GdkEventFocus* e, gpointer self) {
  auto* host = static_cast<GtkViewHost*>(self);
  host->window_.key = e->in != 0;
  host->window_.needs_display = true;
  host->sync();
  return FALSE;
}

GtkPaintedWindow::GtkPaintedWindow(Window& window, const std::string& title, GtkWindow* parent,
                                   std::function<bool()> open, std::function<void()> close_button)
    : host_(window), open_(std::move(open)), close_button_(std::move(close_button)) {
  top_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK holds its own reference to a top-level and drops it on destroy; this one keeps `top_`
  // valid until the destructor's unref.
  g_object_ref_sink(top_);
  gtk_window_set_title(GTK_WINDOW(top_), title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(top_), FALSE);
  if (parent) {
    gtk_window_set_transient_for(GTK_WINDOW(top_), parent);
    gtk_window_set_modal(GTK_WINDOW(top_), TRUE);
    gtk_window_set_position(GTK_WINDOW(top_), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(top_), GTK_WIN_POS_CENTER);
  }
  gtk_container_add(GTK_CONTAINER(top_), host_.widget());
  g_signal_connect(top_, "delete-event", G_CALLBACK(on_delete), this);
  // An empty `open_` leaves hiding to the close button.
  host_.after_event = [this] {
    if (open_ && !open_()) gtk_widget_hide(top_);
  };
}

// The order matters: the timer and hook go first because both use this object. The area is taken
// out before the destroy, which would otherwise destroy it as a child while `host_` still owns it.
GtkPaintedWindow::~GtkPaintedWindow() {
  if (tick_) g_source_remove(tick_);
  host_.after_event = nullptr;
  g_signal_handlers_disconnect_by_data(top_, this);
  gtk_container_remove(GTK_CONTAINER(top_), host_.widget());
  gtk_widget_destroy(top_);
  g_object_unref(top_);
}

void GtkPaintedWindow::present() {
  host_.fit();
  gtk_widget_show_all(top_);
  gtk_window_present(GTK_WINDOW(top_));
  gtk_widget_grab_focus(host_.widget());
  // A nonzero `tick_` means the timer still runs, so presenting twice does not start a second one.
  if (!tick_) tick_ = g_timeout_add(250, on_tick, this);
}

gboolean GtkPaintedWindow::on_tick(gpointer data) {
  auto* self = static_cast<GtkPaintedWindow*>(data);
  if (!gtk_widget_get_visible(self->top_)) {
    // Cleared because returning G_SOURCE_REMOVE ends the source: the next `present` can then start
    // a new timer, and the destructor does not remove a dead id.
    self->tick_ = 0;
    return G_SOURCE_REMOVE;
  }
  self->host_.sync();
  return G_SOURCE_CONTINUE;
}

bool GtkPaintedWindow::visible() const { return gtk_widget_get_visible(top_); }

gboolean GtkPaintedWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkPaintedWindow*>(data);
  if (self->close_button_) self->close_button_();
  gtk_widget_hide(widget);
  // TRUE stops GTK's default handling, which would destroy the window instead of leaving it hidden
  // for reuse.
  return TRUE;
}

}  // namespace qs::menubar
