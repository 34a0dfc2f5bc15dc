#include "platform/linux/gtk_input_capture.h"

#include <gtk/gtk.h>

#include "platform/linux/gtk_window_shell.h"

namespace qs::platform::linux_impl {
namespace {

constexpr std::uint16_t kKeyF = 3;
constexpr std::uint16_t kKeyC = 8;
constexpr std::uint16_t kCapsLock = 57;
constexpr double kLinePoints = 40.0;

template <class F>
GCallback callback(F* handler) {
  return reinterpret_cast<GCallback>(handler);
}

// GDK's button numbers (1 main, 2 middle, 3 secondary, 8 back, 9 forward)
// as the core counts them; none for the wheel's emulated buttons.
std::optional<std::int32_t> core_button(guint button) {
  switch (button) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    case 8: return 3;
    case 9: return 4;
    default: return std::nullopt;
  }
}

// The characters of a key at level 0 of its group (no modifiers applied).
std::string level0_characters(GdkEventKey* event) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  guint keyval = 0;
  if (!gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0), event->group,
                                           &keyval, nullptr, nullptr, nullptr)) {
    keyval = event->keyval;
  }
  return key_characters(keyval, gdk_keyval_to_unicode(keyval));
}

}  // namespace

GtkInputCapture::GtkInputCapture(GtkWindowShell& shell, WindowCore& core, QSCallbacks callbacks)
    : shell_(shell), core_(core), cb_(callbacks), window_(shell.window()), area_(shell.content()) {
  if (!window_ || !area_) return;
  auto on_key = +[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
    return static_cast<GtkInputCapture*>(self)->key(e);
  };
  window_handlers_.push_back(g_signal_connect(window_, "key-press-event", callback(on_key), this));
  window_handlers_.push_back(g_signal_connect(window_, "key-release-event", callback(on_key), this));
  window_handlers_.push_back(
      g_signal_connect(window_, "focus-out-event", callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkInputCapture*>(self)->focus_out();
                         return FALSE;
                       }),
                       this));
  gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_SCROLL_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  auto on_button = +[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
    return static_cast<GtkInputCapture*>(self)->button(e);
  };
  area_handlers_.push_back(g_signal_connect(area_, "button-press-event", callback(on_button), this));
  area_handlers_.push_back(g_signal_connect(area_, "button-release-event", callback(on_button), this));
  area_handlers_.push_back(
      g_signal_connect(area_, "motion-notify-event", callback(+[](GtkWidget*, GdkEventMotion* e, gpointer self) {
                         return gboolean(static_cast<GtkInputCapture*>(self)->motion(e));
                       }),
                       this));
  area_handlers_.push_back(
      g_signal_connect(area_, "scroll-event", callback(+[](GtkWidget*, GdkEventScroll* e, gpointer self) {
                         return gboolean(static_cast<GtkInputCapture*>(self)->scroll(e));
                       }),
                       this));
}

GtkInputCapture::~GtkInputCapture() {
  // The widgets may be gone with the shell already; handlers only on live ones.
  if (window_ && shell_.window() == window_) {
    for (auto id : window_handlers_) g_signal_handler_disconnect(window_, id);
  }
  if (area_ && shell_.content() == area_) {
    for (auto id : area_handlers_) g_signal_handler_disconnect(area_, id);
  }
}

bool GtkInputCapture::key(GdkEventKey* event) {
  const bool down = event->type == GDK_KEY_PRESS;
  const std::uint32_t x_code = event->hardware_keycode;
  const bool repeat = down && down_.contains(static_cast<std::uint16_t>(x_code));
  if (down) {
    down_.insert(static_cast<std::uint16_t>(x_code));
  } else {
    down_.erase(static_cast<std::uint16_t>(x_code));
  }
  const auto code = virtual_key_code(x_code);
  if (!code) return true;  // a key without a code goes nowhere

  // Modifier keys are modifier changes, as are Caps Lock's.
  if (modifiers_.key(*code, down)) {
    if (cb_.on_flags) cb_.on_flags(cb_.context, *code, modifiers_.flags(event->state, *code));
    return true;
  }
  if (*code == kCapsLock) {
    if (down && !repeat && cb_.on_flags) cb_.on_flags(cb_.context, *code, modifiers_.flags(event->state));
    return true;
  }

  const std::uint64_t flags = modifiers_.flags(event->state);
  if (down && core_.qs_rs_shortcut(*code, flags, repeat)) return true;
  constexpr std::uint64_t kFour = kShiftFlag | kControlFlag | kOptionFlag | kCommandFlag;
  if (down && *code == kKeyF && (flags & kFour) == (kControlFlag | kCommandFlag)) {
    if (!repeat) shell_.qs_toggle_fullscreen();
    return true;
  }
  if (down && !repeat && !relative_ && core_.qs_rs_clipboard_shortcut(*code, flags)) {
    if (cb_.on_menu) cb_.on_menu(cb_.context, *code == kKeyC ? kCopyTag : kPasteTag, false);
    return true;
  }
  if (cb_.on_key) cb_.on_key(cb_.context, *code, down, flags, level0_characters(event).c_str());
  return true;
}

void GtkInputCapture::focus_out() {
  modifiers_.clear();
  down_.clear();
}

NSRect GtkInputCapture::video_point(double x, double y) const {
  return core_.qs_rs_picture_point(x, y, shell_.placed().picture);
}

bool GtkInputCapture::in_picture(double x, double y) const {
  const NSRect p = shell_.placed().picture;
  return x >= p.x && y >= p.y && x < p.x + p.width && y < p.y + p.height;
}

bool GtkInputCapture::button(GdkEventButton* event) {
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return true;  // double clicks
  const auto b = core_button(event->button);
  if (!b) return false;
  stream_button(*b, event->type == GDK_BUTTON_PRESS, event->x, event->y);
  return true;
}

void GtkInputCapture::stream_button(std::int32_t button, bool down, double x, double y) {
  if (core_.qs_rs_view_pointer(down ? 1 : 2, static_cast<std::uint32_t>(button), x, y)) {
    if (down) {
      gtk_widget_grab_focus(area_);
      core_.qs_rs_stream_pressed();
    }
    return;
  }
  NSRect at{-1, -1, 0, 0};
  if (!relative_) at = video_point(x, y);
  if (down) {
    gtk_widget_grab_focus(area_);
    core_.qs_rs_stream_pressed();
    if (at.x >= 0 && at.y >= 0 && cb_.on_mouse_move) cb_.on_mouse_move(cb_.context, at.x, at.y);
  }
  if (cb_.on_mouse_button) (void)cb_.on_mouse_button(cb_.context, button, down, at.x, at.y);
}

bool GtkInputCapture::motion(GdkEventMotion* event) {
  if (relative_) return true;
  if (core_.qs_rs_view_pointer(0, 0, event->x, event->y)) return true;
  const NSRect at = video_point(event->x, event->y);
  if (cb_.on_mouse_move) cb_.on_mouse_move(cb_.context, at.x, at.y);
  return true;
}

bool GtkInputCapture::scroll(GdkEventScroll* event) {
  double dx = 0, dy = 0, factor = kLinePoints;
  switch (event->direction) {
    case GDK_SCROLL_UP: dy = 1; break;
    case GDK_SCROLL_DOWN: dy = -1; break;
    case GDK_SCROLL_LEFT: dx = 1; break;
    case GDK_SCROLL_RIGHT: dx = -1; break;
    case GDK_SCROLL_SMOOTH: {
      // GDK counts smooth deltas toward the end of the content; a touchpad's
      // are precise points, a wheel's are lines.
      dx = -event->delta_x;
      dy = -event->delta_y;
      GdkDevice* source = gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(event));
      if (source && gdk_device_get_source(source) == GDK_SOURCE_TOUCHPAD) factor = 1.0;
      break;
    }
  }
  // Subtracted from zero, an axis that did not move stays +0.
  if ((dx != 0 || dy != 0) && cb_.on_wheel) cb_.on_wheel(cb_.context, 0.0 - dx * factor, 0.0 - dy * factor);
  return true;
}

}  // namespace qs::platform::linux_impl
