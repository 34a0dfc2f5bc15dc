// What the user types, clicks, moves and scrolls in the GTK session window,
// handed to the core's callbacks (platform/window_shell.h) in the window
// layer's terms: keys by position as virtual key codes with event modifier
// flags and level-0 characters (x11_keys.h), modifier keys as modifier
// changes, buttons numbered 0 main, 1 middle, 2 secondary, 3 back, 4
// forward at picture coordinates, and line wheel clicks as 40 points.
//
// The pointer is captured (relative motion, the cursor hidden and held in
// the window by a pointer grab, deltas measured from the content's centre
// to which it is warped back) when the capture rule says so: a click on the
// picture in the "relative" mouse mode, a secondary-button drag, or the
// host hiding its cursor in the "auto" mode.
//
// While captured, the pointer devices' raw motion (XInput 2) is used once
// its directions are learned (raw_motion.h), the window's own deltas until
// then and whenever the raw path is silent.
//
// In full screen, while the window has the keyboard, the keyboard is
// grabbed so that the system's own shortcuts (Command-Tab and the others
// the core names) reach the host instead; a refused grab is reported to the
// core as a refused capture. A grab that ends without our letting go (the
// window unmapped or iconified, another window of this program taking the
// device) releases everything held on the host; the keyboard is grabbed
// again when full screen is wanted and possible, a captured pointer waits
// for the next click.
//
// While the zoomed view pans, Escape ends the panning, no key reaches the
// host, the pointer is not captured and the cursor is the open hand.
//
// The local cursor over the picture is the host's cursor image (blank while
// the host paints its pointer into the picture); elsewhere the arrow. Each
// absolute move tells the core where the pointer rests (for the toolbar
// handle) and runs the core's dwell check when it asks; leaving the
// content tells it the pointer is gone.
//
// While the session page holds the keyboard, keys go to the page (an app
// shortcut still goes to the core first).
//
// Made on the main thread after the shell built its window (its `on_ready`);
// it listens to the window and its content until it goes, and the shell's
// pointer and cursor operations reach it meanwhile (it goes after whatever
// may call them from other threads). Key events reach
// it before the window's own handling: a modal sheet is a window of its
// own, so its keys never come here.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/clock.h"

#include "platform/linux/x11_keys.h"
#include "platform/linux/xi_raw_motion.h"
#include "platform/raw_motion.h"
#include "platform/window_shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventKey GdkEventKey;
typedef struct _GdkEventButton GdkEventButton;
typedef struct _GdkEventMotion GdkEventMotion;
typedef struct _GdkEventScroll GdkEventScroll;
typedef struct _GdkEventGrabBroken GdkEventGrabBroken;
typedef struct _GdkCursor GdkCursor;

namespace qs::platform::linux_impl {

class GtkWindowShell;

class GtkInputCapture {
 public:
  // The menu tags of a local paste and copy.
  static constexpr std::uint32_t kPasteTag = 60;
  static constexpr std::uint32_t kCopyTag = 61;

  // Whether the pointer is to be captured; none: never.
  using RelativeRule = bool (*)(const PointerState&);

  GtkInputCapture(GtkWindowShell& shell, WindowCore& core, QSCallbacks callbacks, RelativeRule rule = nullptr,
                  Clock& clock = real_clock());
  ~GtkInputCapture();
  GtkInputCapture(const GtkInputCapture&) = delete;
  GtkInputCapture& operator=(const GtkInputCapture&) = delete;

  // Whether the pointer is captured (motion goes as deltas, positions as
  // "where the pointer is").
  bool relative() const { return relative_; }

  // The pointer settings: mouse mode "relative" (a click on the picture
  // captures) or "auto" (captured while the host hides its cursor).
  void set_input(bool lock_mode, bool auto_mode);
  // Forgets a secondary-button drag.
  void cancel_drag();
  // Leaves a captured pointer until the next click on the picture.
  void release_mouse();
  // Forgets the lock a click on the picture took (mouse mode "relative"),
  // without pausing capture: what else captures the pointer still does.
  void unlock();
  // Whether the host hides its cursor.
  void set_host_hidden(bool hidden);
  // A pointer event the page made (kind 0 move, 1 press, any other a
  // release; a content point, page coordinates), handled as one of the
  // picture's own: a press or release as a click there, a move as the
  // pointer's new place unless the pointer is captured. Points that are
  // not finite go nowhere.
  void page_pointer(std::int32_t kind, std::int32_t button, double x, double y);

  // Takes captured motion through `motion` (which must outlive the
  // capture) with the devices' raw motion; without XInput 2 on the display
  // the window's own deltas go through it alone.
  void use_raw_motion(RawMotion* motion);

  // Whether the keyboard is grabbed for the system's shortcuts.
  bool system_keys_grabbed() const { return system_grab_; }
  // The session menu opened or closed: no grab while it is open, the arrow
  // over the content until it closes (main thread).
  void set_menu_open(bool open);
  // The picture's place or the zoomed view's panning changed: the capture
  // and the cursor follow (main thread).
  void view_changed();
  // The page's presence or its hold of the keyboard changed: a page over
  // the whole window or holding the keyboard lets go of a captured pointer
  // (main thread).
  void page_changed();

  // The host's cursor (any thread; the bytes are copied at once): a PNG
  // image shown at width x height points with its hot spot from the top
  // left, and whether the host shows it. Without bytes only the visibility
  // changes; undecodable bytes or a size that is not positive keep the
  // previous image.
  void set_cursor(const std::uint8_t* png, std::size_t png_len, bool visible, double hot_x, double hot_y,
                  double width, double height);
  // Whether the local cursor shows over the picture (false: the host
  // paints its pointer into the picture). Any thread.
  void set_local_cursor(bool visible);
  // Whether the host's cursor image shows over the picture (setting
  // `remoteCursor`).
  void set_remote_cursor_shape(bool shown);
  // The cursor set on the content now (main thread; none: the arrow).
  GdkCursor* cursor() const;

 private:
  bool key(GdkEventKey* event);
  bool button(GdkEventButton* event);
  bool motion(GdkEventMotion* event);
  bool scroll(GdkEventScroll* event);
  void focus_out();
  // Grabs the keyboard while the window has it in full screen, lets go
  // otherwise, and tells the core (0 inactive, 1 active, 2 refused).
  void update_system_keys();
  void report_keyboard_capture(std::int32_t state);
  // A grab of ours ended without our letting go.
  void grab_broken(GdkEventGrabBroken* event);
  // A key the full-screen grab takes from the system: sent as it is, true.
  bool system_key(std::uint16_t code, bool down, std::uint64_t flags);
  void raw_delta(double dx, double dy);
  // A button at a point of the content (page coordinates).
  void stream_button(std::int32_t button, bool down, double x, double y);
  // A press on the stream takes the keyboard from the page.
  void keyboard_to_stream();
  // Picture coordinates of a content point, clamped to the picture.
  NSRect video_point(double x, double y) const;
  bool in_picture(double x, double y) const;
  // Re-evaluates the capture with the rule.
  void update_pointer();
  void set_relative(bool on);
  // The content's centre on the screen, where a captured pointer is held.
  void warp_to_centre();
  // The cursor for a content point, and setting it when it is the
  // window's to set.
  void apply_cursor(double x, double y);
  void refresh_cursor();
  // The arrow on the content, unless the pointer is captured.
  void show_arrow();
  void later(std::function<void()> work);
  // `work` boxed for a main-loop source, doing nothing once the capture
  // has gone.
  std::function<void()>* while_alive(std::function<void()> work) const;
  // The pointer left the content: the arrow (unless captured), and the
  // core forgets where it rested.
  void pointer_left();
  // The core's dwell check, `ms` milliseconds from now (main thread).
  void dwell_check_after(double ms);

  GtkWindowShell& shell_;
  WindowCore& core_;
  QSCallbacks cb_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  std::vector<unsigned long> window_handlers_;
  std::vector<unsigned long> area_handlers_;
  ModifierKeys modifiers_;
  std::set<std::uint16_t> down_;  // X key codes held, to tell repeats
  RelativeRule rule_;
  Clock& clock_;
  bool relative_ = false;
  bool key_window_ = true;
  bool lock_mode_ = false, auto_mode_ = false;
  bool locked_ = false, mouse_paused_ = false, right_drag_ = false;
  bool host_hidden_ = false;
  std::optional<Instant> hidden_moved_at_;
  bool pointer_in_picture_ = false;
  std::optional<std::pair<double, double>> pointer_at_;  // last content point
  GdkCursor* remote_cursor_ = nullptr;
  GdkCursor* blank_cursor_ = nullptr;
  GdkCursor* pan_cursor_ = nullptr;  // the open hand
  bool remote_cursor_shape_ = true;
  bool host_draws_cursor_ = false;
  RawMotion* raw_ = nullptr;
  std::unique_ptr<XiRawMotion> raw_source_;
  bool system_grab_ = false;
  bool menu_just_closed_ = false;  // until the keyboard is wanted after the menu closed
  bool regrab_pending_ = false;  // full screen wanted while a pop-up held the keyboard
  bool menu_open_ = false;
  std::int32_t system_state_ = 0;
  std::bitset<256> system_held_;  // keys whose press the grab took
  // Work queued from other threads holds this weakly.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qs::platform::linux_impl
