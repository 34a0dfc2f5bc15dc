#include "platform/linux/gtk_input_capture.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/linux/g_callback.h"
#include "platform/linux/gtk_web_view.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/png.h"

namespace qs::platform::linux_impl {
namespace {

constexpr std::uint16_t kKeyF = 3;
constexpr std::uint16_t kKeyC = 8;
constexpr std::uint16_t kCapsLock = 57;
constexpr std::uint16_t kEscape = 53;
constexpr double kLinePoints = 40.0;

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
// A keypad key gives those of its Num Lock level (Mod2), its digit or the
// decimal point, whatever Num Lock's state: a Mac keypad, which has no Num
// Lock, always types them.
std::string level0_characters(GdkEventKey* event) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  guint keyval = 0;
  if (!gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0), event->group,
                                           &keyval, nullptr, nullptr, nullptr)) {
    keyval = event->keyval;
  }
  guint num_lock = 0;
  if (is_keypad_keysym(keyval) &&
      gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GDK_MOD2_MASK, event->group, &num_lock,
                                          nullptr, nullptr, nullptr) &&
      is_keypad_keysym(num_lock)) {
    keyval = num_lock;
  }
  return key_characters(keyval, gdk_keyval_to_unicode(keyval));
}

// The window of this program that holds `device` by a grab; none.
GdkWindow* grab_window_of(GdkDevice* device, GdkDisplay* display) {
  GdkWindow* on = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool grabbed = device && gdk_device_grab_info_libgtk_only(display, device, &on, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return grabbed ? on : nullptr;
}

// A main-loop source's work (a boxed std::function), run once and freed.
gboolean capture_run_once(gpointer work) {
  (*static_cast<std::function<void()>*>(work))();
  return G_SOURCE_REMOVE;
}
void capture_drop_work(gpointer work) { delete static_cast<std::function<void()>*>(work); }

// Whether this program's grab of `device` is on `window`: false when
// another window of it took the device since (that grab stays).
bool grabbed_on(GdkDevice* device, GdkWindow* window) {
  return window && grab_window_of(device, gdk_window_get_display(window)) == window;
}

}  // namespace

GtkInputCapture::GtkInputCapture(GtkWindowShell& shell, WindowCore& core, QSCallbacks callbacks, RelativeRule rule,
                                 Clock& clock)
    : shell_(shell),
      core_(core),
      cb_(callbacks),
      window_(shell.window()),
      area_(shell.content()),
      rule_(rule),
      clock_(clock) {
  if (!window_ || !area_) return;
  shell_.attach_input(this);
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
  window_handlers_.push_back(
      g_signal_connect(window_, "focus-in-event", callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* capture = static_cast<GtkInputCapture*>(self);
                         capture->key_window_ = true;
                         capture->update_pointer();
                         capture->update_system_keys();
                         capture->refresh_cursor();
                         return FALSE;
                       }),
                       this));
  window_handlers_.push_back(g_signal_connect(
      window_, "window-state-event", callback(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
        if (e->changed_mask & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED))
          static_cast<GtkInputCapture*>(self)->update_system_keys();
        return FALSE;
      }),
      this));
  // The keyboard grab is on the window, the pointer's on the content.
  auto on_broken = +[](GtkWidget*, GdkEventGrabBroken* e, gpointer self) -> gboolean {
    static_cast<GtkInputCapture*>(self)->grab_broken(e);
    return FALSE;
  };
  window_handlers_.push_back(g_signal_connect(window_, "grab-broken-event", callback(on_broken), this));
  gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_SCROLL_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  auto on_button = +[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
    return static_cast<GtkInputCapture*>(self)->button(e);
  };
  area_handlers_.push_back(g_signal_connect(area_, "grab-broken-event", callback(on_broken), this));
  area_handlers_.push_back(
      g_signal_connect(area_, "leave-notify-event", callback(+[](GtkWidget*, GdkEventCrossing* e, gpointer self) {
                         // A leave as a grab ends (the button's implicit one, when the
                         // release is handled after the pointer went out) is a real
                         // leave too; one as a grab begins is not.
                         if (e->mode == GDK_CROSSING_NORMAL || e->mode == GDK_CROSSING_UNGRAB)
                           static_cast<GtkInputCapture*>(self)->pointer_left();
                         return FALSE;
                       }),
                       this));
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
  if (window_) shell_.attach_input(nullptr);
  if (relative_ && shell_.content() == area_) set_relative(false);
  if (system_grab_ && shell_.window() == window_) {
    key_window_ = false;
    update_system_keys();
  }
  raw_source_.reset();
  if (remote_cursor_) g_object_unref(remote_cursor_);
  if (blank_cursor_) g_object_unref(blank_cursor_);
  if (pan_cursor_) g_object_unref(pan_cursor_);
  // The widgets may be gone with the shell already; handlers only on live ones.
  if (window_ && shell_.window() == window_) {
    for (auto id : window_handlers_) g_signal_handler_disconnect(window_, id);
  }
  if (area_ && shell_.content() == area_) {
    for (auto id : area_handlers_) g_signal_handler_disconnect(area_, id);
  }
}

bool GtkInputCapture::key(GdkEventKey* event) {
  if (regrab_pending_) update_system_keys();
  const bool down = event->type == GDK_KEY_PRESS;
  const std::uint32_t x_code = event->hardware_keycode;
  const bool repeat = down && down_.contains(static_cast<std::uint16_t>(x_code));
  if (down) {
    down_.insert(static_cast<std::uint16_t>(x_code));
  } else {
    down_.erase(static_cast<std::uint16_t>(x_code));
  }
  const auto code = virtual_key_code(x_code);
  // While the zoomed view pans, Escape ends the panning and no key reaches
  // the host (the app's shortcuts and the full-screen toggle still work).
  const bool panning = core_.qs_rs_pan_view();
  if (panning && down && code == kEscape) {
    (void)core_.qs_rs_view_escape();
    return true;
  }
  // While the page holds the keyboard its keys are its own (the app's
  // shortcuts still come first) and the full-screen grab takes none.
  const bool to_page = shell_.web_view() && shell_.web_view()->holds_keyboard();
  if (to_page) {
    if (!code) return false;
    const bool modifier = modifiers_.key(*code, down);  // the modifiers held stay known
    if (!modifier && down && *code != kCapsLock && core_.qs_rs_shortcut(*code, modifiers_.flags(event->state), repeat))
      return true;
    return false;  // on to the page
  }
  if (!code) return true;  // a key without a code goes nowhere
  // Nor does it take any while the page covers the whole window.
  const bool page_covers = shell_.web_view() && shell_.web_view()->mode() == kUiWhole;
  if (system_grab_ && !page_covers && !panning && system_key(*code, down, modifiers_.flags(event->state)))
    return true;

  // Modifier keys are modifier changes, as are Caps Lock's (the keys held
  // stay known while panning).
  if (modifiers_.key(*code, down)) {
    if (!panning && cb_.on_flags) cb_.on_flags(cb_.context, *code, modifiers_.flags(event->state, *code));
    return true;
  }
  if (*code == kCapsLock) {
    if (down && !repeat && !panning && cb_.on_flags) cb_.on_flags(cb_.context, *code, modifiers_.flags(event->state));
    return true;
  }

  const std::uint64_t flags = modifiers_.flags(event->state);
  if (down && core_.qs_rs_shortcut(*code, flags, repeat)) return true;
  constexpr std::uint64_t kFour = kShiftFlag | kControlFlag | kOptionFlag | kCommandFlag;
  if (down && *code == kKeyF && (flags & kFour) == (kControlFlag | kCommandFlag)) {
    if (!repeat) shell_.qs_toggle_fullscreen();
    return true;
  }
  if (panning) return true;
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
  key_window_ = false;
  locked_ = false;
  right_drag_ = false;
  update_pointer();
  update_system_keys();
  // The pointer's cursor is not the window's to choose until it has the
  // keyboard again: the arrow meanwhile.
  show_arrow();
}

bool GtkInputCapture::system_key(std::uint16_t code, bool down, std::uint64_t flags) {
  if (code >= system_held_.size()) return false;
  if (!core_.qs_rs_is_system_key(code, (flags & kCommandFlag) != 0) && !system_held_[code]) return false;
  // The release of a taken key follows it even when Command went first.
  system_held_[code] = down;
  if (cb_.on_key) cb_.on_key(cb_.context, code, down, flags, "");
  return true;
}

void GtkInputCapture::update_system_keys() {
  GdkWindow* window = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!window) return;
  const GdkWindowState shown = gdk_window_get_state(window);
  const bool wanted = key_window_ && !menu_open_ && (shown & GDK_WINDOW_STATE_FULLSCREEN) &&
                      !(shown & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(window)));
  std::int32_t state = 0;
  // The pointer grab of a captured pointer is the seat's; the keyboard's
  // is taken and let go on its own device so that neither ends the other.
  // While another window of this program holds the keyboard (a pop-up),
  // it is not taken from it: the window tries again when it next hears
  // from the keyboard or the pointer.
  GdkWindow* holder = wanted && !system_grab_ ? grab_window_of(keyboard, gdk_window_get_display(window)) : nullptr;
  const bool held_elsewhere = holder && holder != window && !menu_just_closed_;
  if (wanted) menu_just_closed_ = false;
  regrab_pending_ = held_elsewhere;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (wanted && !system_grab_ && !held_elsewhere) {
    system_grab_ = keyboard && gdk_device_grab(keyboard, window, GDK_OWNERSHIP_NONE, TRUE,
                                               GdkEventMask(GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK), nullptr,
                                               GDK_CURRENT_TIME) == GDK_GRAB_SUCCESS;
  } else if (!wanted && system_grab_) {
    if (grabbed_on(keyboard, window)) gdk_device_ungrab(keyboard, GDK_CURRENT_TIME);
    system_grab_ = false;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (wanted && !held_elsewhere) {
    state = system_grab_ ? 1 : 2;
  } else {
    system_held_.reset();
  }
  report_keyboard_capture(state);
}

void GtkInputCapture::report_keyboard_capture(std::int32_t state) {
  if (state == system_state_) return;
  system_state_ = state;
  core_.qs_rs_keyboard_capture(state);
}

void GtkInputCapture::grab_broken(GdkEventGrabBroken* event) {
  if (event->implicit) return;  // a button's own grab
  // The server ended a grab of ours (the window unmapped or iconified), or
  // another window of this program took the device. The releases of what
  // is held may go elsewhere now: the host lets go of everything.
  if (event->keyboard) {
    if (!system_grab_) return;
    system_grab_ = false;
    system_held_.reset();
    modifiers_.clear();
    down_.clear();
    if (cb_.on_focus_lost) cb_.on_focus_lost(cb_.context);
    update_system_keys();
    return;
  }
  if (!relative_) return;
  // As after a release of the mouse: captured again by the next click.
  relative_ = false;
  locked_ = false;
  right_drag_ = false;
  mouse_paused_ = true;
  if (raw_source_) raw_source_->set_listening(false);
  if (cb_.on_focus_lost) cb_.on_focus_lost(cb_.context);
  update_pointer();
}

void GtkInputCapture::set_menu_open(bool open) {
  menu_open_ = open;
  update_pointer();
  // The closed menu's grab is the one GDK may still list as the keyboard's
  // (until the server next says something): it has let go, so the keyboard
  // is taken back as soon as the window has it again (its focus returns
  // after the menu's), not at the next key or move.
  menu_just_closed_ = !open;
  update_system_keys();
  // The arrow while the menu is up; the pointer's own cursor once it went.
  if (open) {
    show_arrow();
  } else {
    refresh_cursor();
  }
}

void GtkInputCapture::view_changed() {
  update_pointer();
  refresh_cursor();
}

void GtkInputCapture::page_changed() {
  update_pointer();
  update_system_keys();
}

void GtkInputCapture::use_raw_motion(RawMotion* motion) {
  raw_ = motion;
  raw_source_.reset();
  if (!motion || !window_) return;
  auto source = XiRawMotion::open(gdk_display_get_name(gtk_widget_get_display(window_)),
                                  [this](double dx, double dy) { raw_delta(dx, dy); });
  if (!source) return;  // the window's own deltas alone
  raw_source_ = std::move(*source);
  raw_source_->set_listening(relative_);
}

void GtkInputCapture::raw_delta(double dx, double dy) {
  if (!relative_ || !raw_) return;
  if (const auto d = raw_->raw_delta(dx, dy); d && cb_.on_mouse_delta) cb_.on_mouse_delta(cb_.context, d->first, d->second);
}

void GtkInputCapture::set_input(bool lock_mode, bool auto_mode) {
  lock_mode_ = lock_mode;
  auto_mode_ = auto_mode;
  if (!lock_mode) locked_ = false;
  update_pointer();
}

void GtkInputCapture::cancel_drag() {
  right_drag_ = false;
  update_pointer();
}

void GtkInputCapture::release_mouse() {
  locked_ = false;
  right_drag_ = false;
  mouse_paused_ = true;
  update_pointer();
}

void GtkInputCapture::unlock() {
  locked_ = false;
  update_pointer();
}

void GtkInputCapture::set_host_hidden(bool hidden) {
  if (hidden != host_hidden_) hidden_moved_at_.reset();
  host_hidden_ = hidden;
  update_pointer();
}

std::function<void()>* GtkInputCapture::while_alive(std::function<void()> work) const {
  return new std::function<void()>([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
    if (!alive.expired()) work();
  });
}

void GtkInputCapture::later(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, capture_run_once, while_alive(std::move(work)),
                             capture_drop_work);
}

void GtkInputCapture::set_cursor(const std::uint8_t* png, std::size_t png_len, bool visible, double hot_x,
                                 double hot_y, double width, double height) {
  std::vector<std::uint8_t> bytes;
  if (png && png_len > 0) bytes.assign(png, png + png_len);
  later([this, bytes = std::move(bytes), visible, hot_x, hot_y, width, height] {
    // Only a PNG within a cursor's bounds is decoded; anything else keeps
    // the cursor before.
    std::optional<RgbaImage> decoded;
    if (!bytes.empty() && width > 0 && height > 0 && area_) decoded = decode_cursor_png(bytes);
    if (decoded) {
      GdkPixbuf* image = gdk_pixbuf_new_from_data(decoded->pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                  static_cast<int>(decoded->width), static_cast<int>(decoded->height),
                                                  static_cast<int>(decoded->width) * 4, nullptr, nullptr);
      if (image) {
        const int w = std::max(1, static_cast<int>(std::lround(width))),
                  h = std::max(1, static_cast<int>(std::lround(height)));
        GdkPixbuf* sized = gdk_pixbuf_scale_simple(image, w, h, GDK_INTERP_BILINEAR);
        if (sized) {
          const int hx = std::clamp(static_cast<int>(std::lround(hot_x)), 0, w - 1),
                    hy = std::clamp(static_cast<int>(std::lround(hot_y)), 0, h - 1);
          GdkCursor* made = gdk_cursor_new_from_pixbuf(gtk_widget_get_display(area_), sized, hx, hy);
          g_object_unref(sized);
          if (made) {
            if (remote_cursor_) g_object_unref(remote_cursor_);
            remote_cursor_ = made;
          }
        }
        g_object_unref(image);
      }
    }
    set_host_hidden(!visible);
    refresh_cursor();
  });
}

void GtkInputCapture::set_local_cursor(bool visible) {
  later([this, visible] {
    host_draws_cursor_ = !visible;
    refresh_cursor();
  });
}

void GtkInputCapture::set_remote_cursor_shape(bool shown) {
  remote_cursor_shape_ = shown;
  refresh_cursor();
}

GdkCursor* GtkInputCapture::cursor() const {
  GdkWindow* window = area_ ? gtk_widget_get_window(area_) : nullptr;
  return window ? gdk_window_get_cursor(window) : nullptr;
}

void GtkInputCapture::apply_cursor(double x, double y) {
  GdkWindow* window = gtk_widget_get_window(area_);
  if (!window) return;
  const NSRect button = shell_.placed().menu_button;
  const bool on_button = x >= button.x && y >= button.y && x < button.x + button.width &&
                         y < button.y + button.height && shell_.menu_button_available();
  const bool over_picture = in_picture(x, y) && !on_button;
  GdkCursor* chosen = nullptr;  // the arrow
  if (core_.qs_rs_pan_view()) {
    if (!pan_cursor_) {
      GdkDisplay* display = gdk_window_get_display(window);
      pan_cursor_ = gdk_cursor_new_from_name(display, "grab");
      if (!pan_cursor_) pan_cursor_ = gdk_cursor_new_for_display(display, GDK_HAND1);
    }
    chosen = pan_cursor_;
  } else if (over_picture && host_draws_cursor_) {
    if (!blank_cursor_) blank_cursor_ = gdk_cursor_new_for_display(gdk_window_get_display(window), GDK_BLANK_CURSOR);
    chosen = blank_cursor_;
  } else if (over_picture && remote_cursor_ && remote_cursor_shape_) {
    chosen = remote_cursor_;
  }
  if (gdk_window_get_cursor(window) != chosen) gdk_window_set_cursor(window, chosen);
}

void GtkInputCapture::refresh_cursor() {
  if (relative_ || menu_open_ || !key_window_ || !pointer_at_ || !area_) return;
  const auto [x, y] = *pointer_at_;
  if (x < 0 || y < 0 || x >= gtk_widget_get_allocated_width(area_) || y >= gtk_widget_get_allocated_height(area_))
    return;
  apply_cursor(x, y);
}

void GtkInputCapture::update_pointer() {
  if (!rule_ || !area_) return;
  // The page over the whole window or holding the keyboard, the open menu
  // and the panning zoomed view keep the pointer: no capture, no lock.
  const GtkWebView* page = shell_.web_view();
  const bool ui_blocks = menu_open_ || core_.qs_rs_pan_view() ||
                         (page && (page->mode() == kUiWhole || (page->mode() != 0 && page->holds_keyboard())));
  if (ui_blocks) locked_ = false;
  PointerState s;
  s.key_window = key_window_;
  s.ui_blocks = ui_blocks;
  s.right_drag = right_drag_;
  s.host_hidden = host_hidden_;
  s.in_picture = pointer_in_picture_;
  s.relative = relative_;
  if (hidden_moved_at_) {
    const double seconds = std::chrono::duration<double>(clock_.now() - *hidden_moved_at_).count();
    s.seconds_since_hidden_move = std::clamp(seconds, 0.0, 1'000'000.0);
  }
  s.locked = locked_;
  s.auto_mode = auto_mode_;
  s.mouse_paused = mouse_paused_;
  set_relative(rule_(s));
}

void GtkInputCapture::set_relative(bool on) {
  if (on == relative_) return;
  GdkWindow* window = gtk_widget_get_window(area_);
  if (!window) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  if (on) {
    // The cursor hidden and held inside the content while captured.
    GdkCursor* blank = gdk_cursor_new_for_display(gdk_window_get_display(window), GDK_BLANK_CURSOR);
    const GdkGrabStatus status = gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, blank,
                                               nullptr, nullptr, nullptr);
    g_object_unref(blank);
    if (status != GDK_GRAB_SUCCESS) return;  // stays absolute
    relative_ = true;
    warp_to_centre();
  } else {
    // The pointer alone: the keyboard's grab is the full screen's, and a
    // grab another window of this program took since stays its own.
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (grabbed_on(pointer, window)) gdk_device_ungrab(pointer, GDK_CURRENT_TIME);
    G_GNUC_END_IGNORE_DEPRECATIONS
    relative_ = false;
  }
  if (raw_source_) raw_source_->set_listening(relative_);
}

void GtkInputCapture::warp_to_centre() {
  GdkWindow* window = gtk_widget_get_window(area_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  int ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  gdk_device_warp(pointer, gdk_window_get_screen(window), ox + gtk_widget_get_allocated_width(area_) / 2,
                  oy + gtk_widget_get_allocated_height(area_) / 2);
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
      keyboard_to_stream();
      core_.qs_rs_stream_pressed();
    }
    return;
  }
  const bool inside = in_picture(x, y);
  const bool starts_lock = down && inside && lock_mode_ && !locked_;
  NSRect at{-1, -1, 0, 0};
  if (!relative_ || starts_lock) at = video_point(x, y);
  if (down) {
    keyboard_to_stream();
    core_.qs_rs_stream_pressed();
    if (inside) mouse_paused_ = false;
    if (at.x >= 0 && at.y >= 0 && cb_.on_mouse_move) cb_.on_mouse_move(cb_.context, at.x, at.y);
  }
  right_drag_ = cb_.on_mouse_button && cb_.on_mouse_button(cb_.context, button, down, at.x, at.y) != 0;
  if (starts_lock) locked_ = true;
  update_pointer();
}

void GtkInputCapture::keyboard_to_stream() {
  if (GtkWebView* page = shell_.web_view()) {
    page->focus(false, area_);
  } else {
    gtk_widget_grab_focus(area_);
  }
}

void GtkInputCapture::page_pointer(std::int32_t kind, std::int32_t button, double x, double y) {
  if (!area_ || !std::isfinite(x) || !std::isfinite(y)) return;
  if (kind != 0) return stream_button(button, kind == 1, x, y);
  if (relative_) return;
  const NSRect at = video_point(x, y);
  if (cb_.on_mouse_move) cb_.on_mouse_move(cb_.context, at.x, at.y);
}

bool GtkInputCapture::motion(GdkEventMotion* event) {
  if (regrab_pending_) update_system_keys();
  if (relative_) {
    // Deltas from the centre the pointer is held at; the warp back there
    // comes as a motion of its own, at the centre.
    const double dx = event->x - gtk_widget_get_allocated_width(area_) / 2,
                 dy = event->y - gtk_widget_get_allocated_height(area_) / 2;
    if (dx == 0 && dy == 0) return true;
    std::optional<std::pair<double, double>> d = std::pair(dx, dy);
    if (raw_) d = raw_->window_delta(dx, dy);
    if (d && cb_.on_mouse_delta) cb_.on_mouse_delta(cb_.context, d->first, d->second);
    warp_to_centre();
    return true;
  }
  pointer_in_picture_ = in_picture(event->x, event->y);
  pointer_at_ = std::pair(event->x, event->y);
  if (!core_.qs_rs_view_pointer(0, 0, event->x, event->y)) {
    const NSRect at = video_point(event->x, event->y);
    if (cb_.on_mouse_move) cb_.on_mouse_move(cb_.context, at.x, at.y);
  }
  if (host_hidden_ && !hidden_moved_at_ && pointer_in_picture_) hidden_moved_at_ = clock_.now();
  update_pointer();
  apply_cursor(event->x, event->y);
  // The toolbar handle's dwell: checked when the core asks for it.
  constexpr guint kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK |
                             GDK_BUTTON5_MASK;
  const double due = core_.qs_rs_pointer((event->state & kButtons) != 0, relative_, event->x, event->y);
  if (due > 0) dwell_check_after(due);
  return true;
}

void GtkInputCapture::show_arrow() {
  GdkWindow* window = area_ ? gtk_widget_get_window(area_) : nullptr;
  if (!relative_ && window && gdk_window_get_cursor(window)) gdk_window_set_cursor(window, nullptr);
}

void GtkInputCapture::pointer_left() {
  show_arrow();
  // Neither over the picture nor anywhere the cursor is the window's to set.
  pointer_at_.reset();
  pointer_in_picture_ = false;
  core_.qs_rs_pointer_gone();
}

void GtkInputCapture::dwell_check_after(double ms) {
  const guint delay = static_cast<guint>(std::min(ms, 3'600'000.0));
  g_timeout_add_full(G_PRIORITY_DEFAULT, delay, capture_run_once, while_alive([this] { core_.qs_rs_dwell_check(); }),
                     capture_drop_work);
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
