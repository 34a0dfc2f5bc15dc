// The GTK host of a painted view tree: a drawing area that paints the
// tree's `Window` at the widget's scale and feeds it pointer, key and focus
// events, queueing a redraw whenever the tree asks for one. The main
// window, the sheet and the diagnostics window are each one such area in a
// GTK window. The appearance follows GTK's dark-theme preference. The Edit
// menu's keys (Control with X, C, V or A) go to the tree's first responder.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "menubar/ui/view.h"

namespace qs::menubar {

// The desktop's clipboard (the CLIPBOARD selection through GTK), which the
// Edit commands use.
EditClipboard desktop_clipboard();

class GtkViewHost {
 public:
  // Hosts `window` (not owned; it must outlive the host).
  explicit GtkViewHost(Window& window);
  ~GtkViewHost();
  GtkViewHost(const GtkViewHost&) = delete;
  GtkViewHost& operator=(const GtkViewHost&) = delete;

  GtkWidget* widget() const { return area_; }
  // Sizes the area to the content view and redraws.
  void fit();
  // Redraws when the view tree asked for it, then runs `after_event`.
  void sync();
  // Runs after every event the tree handled (a window watches whether its
  // painted content closed itself).
  std::function<void()> after_event;

  // The key code of a GDK key value (the platform's virtual key numbers;
  // -1 for keys the views do not name).
  static int key_code(guint keyval);

 private:
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean on_leave(GtkWidget*, GdkEventCrossing* e, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self);

  Window& window_;
  GtkWidget* area_;
  bool pressed_ = false;
  Cursor cursor_ = Cursor::Arrow;
};

// A painted window in a GTK top-level of its own, titled, not resizable and
// sized to its content; a modal sheet over `parent` when one is given. Its
// close button calls `close_button`; once `open` turns false after an event
// (the content closed itself, as Escape does) the top-level hides. While
// shown, changes the content makes on its own (a timer's) are drawn within
// a quarter second.
class GtkPaintedWindow {
 public:
  GtkPaintedWindow(Window& window, const std::string& title, GtkWindow* parent, std::function<bool()> open,
                   std::function<void()> close_button);
  ~GtkPaintedWindow();
  GtkPaintedWindow(const GtkPaintedWindow&) = delete;
  GtkPaintedWindow& operator=(const GtkPaintedWindow&) = delete;

  void present();
  bool visible() const;
  GtkWidget* top() const { return top_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_tick(gpointer self);

  GtkViewHost host_;
  guint tick_ = 0;
  GtkWidget* top_;
  std::function<bool()> open_;
  std::function<void()> close_button_;
};

}  // namespace qs::menubar
