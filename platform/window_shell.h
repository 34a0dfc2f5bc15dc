// The viewer window's two halves and the flat interface between them. The
// window shell (the native window: its views, overlay, alerts, the home
// lock) answers the `qs_…` operations of `WindowShell`; the viewer core
// answers the `qs_rs_…` operations of `WindowCore`; input and life-cycle
// events reach the core through the callback record `QSCallbacks`, handed
// once to `qs_run`.
//
// Coordinate spaces (lengths in points unless a name says pixels):
//   - page coordinates: origin at the content's top left, y down (the page's
//     CSS pixels). Every rectangle or point that crosses this interface is in
//     page coordinates (GTK's widget coordinates are the same space; a shell
//     whose views count y up converts with `flipped`);
//   - picture coordinates: fractions of the decoded picture, 0 at its left or
//     top edge and 1 at its right or bottom edge (the pointer callbacks).
//
// Threads: "main" operations run on the window's main thread only; "queued"
// ones may be called from any thread and run their work on the main thread
// later; "any" ones run at once on the calling thread. A shell operation
// whose object does not exist yet (no window) does nothing; a core operation
// answers its neutral value (false, 0, nothing) until the core is ready,
// except `qs_rs_picture`, which then fits the picture to the view.
//
// Operations whose part of the window this build does not make yet answer
// as a shell without that object would: nothing, 0, false or none.
// Decoding is the core's (viewer/media/video_decode.h); decoded pictures
// reach the shell as a picture sink (platform/picture_sink.h).
//
// Linux: the GTK shell (platform/linux/gtk_window_shell.h); tests use the
// recording shell (platform/fake/window_shell.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qs::platform {

// A rectangle: x, y, width, height.
struct NSRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const NSRect&, const NSRect&) = default;
};


// The callbacks of the window shell into the core, in this order; every one
// is called on the main thread with `context` first. Missing entries are
// skipped; `on_decoder_reset` is kept but never called.
struct QSCallbacks {
  void* context = nullptr;
  // The pointer moved; picture coordinates.
  void (*on_mouse_move)(void* context, double x, double y) = nullptr;
  // Raw pointer motion while the pointer is captured.
  void (*on_mouse_delta)(void* context, double dx, double dy) = nullptr;
  // A button went down or up (0 main, 1 middle, 2 secondary, 3 and up
  // further); picture coordinates, or -1, -1 while captured. Non-zero: a
  // secondary-button drag began.
  std::int32_t (*on_mouse_button)(void* context, std::int32_t button, bool down, double x, double y) = nullptr;
  void (*on_wheel)(void* context, double dx, double dy) = nullptr;
  // A key went down or up; `characters` without modifiers, "" for none.
  void (*on_key)(void* context, std::uint16_t key_code, bool down, std::uint64_t modifier_flags,
                 const char* characters) = nullptr;
  void (*on_flags)(void* context, std::uint16_t key_code, std::uint64_t modifier_flags) = nullptr;
  // The window stopped being the key window, or the session menu opened.
  void (*on_focus_lost)(void* context) = nullptr;
  void (*on_decoder_reset)(void* context) = nullptr;
  // The application is about to end.
  void (*on_closed)(void* context) = nullptr;
  // A native menu command (tag 70 with on = 1: "Try Again").
  void (*on_menu)(void* context, std::uint32_t tag, bool on) = nullptr;
};

using OnReady = void (*)(void* context);

// What decides whether the pointer is captured (relative motion): the
// window shell gathers it, the core's rule answers.
struct PointerState {
  bool key_window = false;
  bool ui_blocks = false;
  bool right_drag = false;
  bool host_hidden = false;
  bool in_picture = false;
  bool relative = false;                 // captured now
  double seconds_since_hidden_move = 0;  // 0 when the pointer has not moved since
  bool locked = false;
  bool auto_mode = false;
  bool mouse_paused = false;
};

// What `qs_home_claim` answers.
inline constexpr std::int32_t kHomeClaimed = 1;   // this process is the home window
inline constexpr std::int32_t kHomeDeferred = 0;  // another one runs and was told to come forward
inline constexpr std::int32_t kHomeFailed = -1;   // the claim could not be made

// The "Try Again" tag of the connection-failed sheet.
inline constexpr std::uint32_t kTryAgainTag = 70;

// Default texts of the alert and the connection-failed sheet.
inline constexpr std::string_view kDefaultAlertText = "Quillstone could not start.";
inline constexpr std::string_view kDefaultConnectFailedText = "Could not reach the host.";

// The core's side, called by the window shell on the main thread. The
// defaults are the neutral answers of a core that is not ready.
class WindowCore {
 public:
  virtual ~WindowCore() = default;
  // Where the picture is drawn (page coordinates): a plain fit by default.
  virtual NSRect qs_rs_picture(double view_width, double view_height, double picture_width, double picture_height,
                               double backing_scale);
  // A page point as picture coordinates, clamped to 0..1, in the origin.
  virtual NSRect qs_rs_picture_point(double x, double y, NSRect picture);
  virtual bool qs_rs_pan_view() { return false; }
  virtual bool qs_rs_view_pointer(std::uint32_t /*kind*/, std::uint32_t /*button*/, double /*x*/, double /*y*/) {
    return false;
  }
  virtual bool qs_rs_view_escape() { return false; }
  virtual void qs_rs_stream_pressed() {}
  virtual void qs_rs_home_show() {}
  virtual void qs_rs_fullscreen_result(bool /*failed*/) {}
  // The content was laid out or the full-screen state changed.
  virtual void qs_rs_window(bool /*fullscreen*/, double /*width*/, double /*height*/) {}
  virtual void qs_rs_window_focus(bool /*key*/) {}

  // The page: one script message with the page's origin; whether the page
  // may navigate to a URL inside its view; its load failed or its process
  // ended; a link to open outside; whether it holds the keyboard.
  virtual void qs_rs_ui_message(const char* /*origin*/, const char* /*body*/) {}
  virtual bool qs_rs_ui_allows(const char* /*url*/) { return false; }
  virtual void qs_rs_ui_failed(const char* /*reason*/) {}
  virtual void qs_rs_open_external(const char* /*url*/) {}
  virtual void qs_rs_keyboard_focus(bool /*page_has_focus*/) {}

  // The pointer over the window (page coordinates): milliseconds until
  // `qs_rs_dwell_check` is due, plus 1; 0 for none.
  virtual double qs_rs_pointer(bool /*buttons_down*/, bool /*relative*/, double /*x*/, double /*y*/) { return 0; }
  virtual void qs_rs_pointer_gone() {}
  virtual void qs_rs_dwell_check() {}

  // Files: whether a drag can be taken now; dropped paths, one a line.
  virtual bool qs_rs_files_accepted() { return false; }
  virtual void qs_rs_files_dropped(const char* /*paths*/, bool /*option_key*/) {}

  // Menus and keys: a native menu item's check mark; application
  // shortcuts; the copy and paste shortcuts; keys the system-key capture
  // takes; that capture's state (0 inactive, 1 active, 2 refused).
  virtual bool qs_rs_menu_checked(std::uint32_t /*tag*/) { return false; }
  virtual bool qs_rs_shortcut(std::uint16_t /*key_code*/, std::uint64_t /*modifier_flags*/, bool /*is_repeat*/) {
    return false;
  }
  virtual bool qs_rs_clipboard_shortcut(std::uint16_t /*key_code*/, std::uint64_t /*modifier_flags*/) {
    return false;
  }
  virtual bool qs_rs_is_system_key(std::uint16_t /*key_code*/, bool /*command_held*/) { return false; }
  virtual void qs_rs_keyboard_capture(std::int32_t /*state*/) {}
};

// The window shell's side, called by the core.
class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // main, once: builds the window and its views, calls `on_ready`, runs the
  // event loop; returns when the loop ends.
  virtual void qs_run(std::string_view title, OnReady on_ready, QSCallbacks callbacks) = 0;
  // any (queued off the main thread): a modal alert; the text is a title,
  // optionally followed by "\n\n" and details. Also before `qs_run`.
  virtual void qs_alert(const char* text) = 0;
  // queued: the connection-failed sheet ("Try Again", "Close"); never
  // stacked on another sheet.
  virtual void qs_connect_failed(const char* text) = 0;
  // queued: ends an open sheet, then the application.
  virtual void qs_quit() = 0;
  // main: the window's screen in points, its scale and highest refresh rate;
  // 0, 0, 0, 60 without a screen.
  virtual void qs_display_info(double* width, double* height, double* scale, double* max_fps) = 0;
  // queued: the statistics overlay's text (invalid text clears it).
  virtual void qs_set_overlay(const char* text) = 0;
  // any: the overlay corner (0 top left, 1 top right, 2 bottom left, 3
  // bottom right; other values 0).
  virtual void qs_set_overlay_position(std::uint32_t corner) = 0;
  virtual void qs_toggle_fullscreen() = 0;
  virtual bool qs_is_fullscreen() = 0;
  // any: the pixel size of the current picture (0, 0 before the first).
  virtual void qs_video_size(double* width, double* height) = 0;
  // main: re-reads pan mode and re-places the picture.
  virtual void qs_view_changed() = 0;
  // main: opens the URL with the system; false when the text is not valid
  // UTF-8 or not an absolute URL, or the open fails.
  virtual bool qs_open_url(const char* url) = 0;
  // main: opens the system's accessibility settings.
  virtual void qs_open_accessibility() = 0;
  // The pointer (main): a pointer event the page generated (kind 0 move, 1
  // down, 2 up; page coordinates); the pointer settings; forgetting a
  // secondary-button drag; leaving a locked pointer until the next click.
  virtual void qs_page_pointer(std::int32_t /*kind*/, std::int32_t /*button*/, double /*x*/, double /*y*/) {}
  virtual void qs_set_input(bool /*lock_mode*/, bool /*auto_mode*/, bool /*remote_cursor_shape*/) {}
  virtual void qs_cancel_drag() {}
  virtual void qs_release_mouse() {}

  // The session page (main): made and loaded; one message to it; where it
  // shows (mode 0 hidden, 1 in `count` regions of page coordinates, 2 the
  // whole window); the keyboard to it or to the stream; native-menu mode.
  virtual void qs_ui_start(const char* /*url*/) {}
  virtual void qs_ui_post(const char* /*json*/) {}
  virtual void qs_ui_present(std::int32_t /*mode*/, const NSRect* /*regions*/, std::uint32_t /*count*/) {}
  virtual void qs_ui_focus(bool /*to_page*/) {}
  virtual void qs_ui_native(bool /*native*/) {}

  // Cursors (queued; always 0): the host's cursor image (PNG, or none) and
  // visibility; whether the local cursor shows over the picture.
  virtual std::int32_t qs_set_cursor(const std::uint8_t* /*png*/, std::size_t /*png_len*/, bool /*visible*/,
                                     double /*hot_x*/, double /*hot_y*/, double /*width*/, double /*height*/) {
    return 0;
  }
  virtual std::int32_t qs_set_local_cursor(bool /*visible*/) { return 0; }

  // The toolbar handle (main, except tick): its image (premultiplied BGRA
  // pixels) at a frame in page coordinates; hidden; a dwell check on the
  // main thread 16 ms later (any thread).
  virtual void qs_handle_show(const std::uint8_t* /*pixels*/, std::size_t /*width*/, std::size_t /*height*/,
                              double /*scale*/, NSRect /*frame*/) {}
  virtual void qs_handle_hide() {}
  virtual void qs_handle_tick() {}

  // Files and the pasteboard. Texts and bytes come back allocated with
  // malloc, released with `qs_free_bytes`; none on failure. Chosen paths
  // are joined with "\n"; the pasteboard's file paths are a JSON array;
  // an image file comes back as PNG (on none, `out_len` may hold a reason).
  virtual char* qs_choose_files() { return nullptr; }
  virtual std::int64_t qs_clipboard_change_count() { return 0; }
  virtual bool qs_clipboard_has_files() { return false; }
  virtual char* qs_clipboard_files() { return nullptr; }
  virtual std::uint8_t* qs_image_file(const char* /*path*/, std::size_t* /*out_len*/) { return nullptr; }

  // queued: pops up the session menu.
  virtual void qs_show_menu() {}
  // queued: starts and stops the refresh clock of the window's display.
  virtual void qs_video_refresh_start() {}
  virtual void qs_video_refresh_stop() {}

  // main, before `qs_run`: single home window per user.
  virtual std::int32_t qs_home_claim() = 0;
  // main: shows or hides the home window (only in the home window).
  virtual void qs_home_visibility(bool visible) = 0;
};

// Releases a text or buffer a window shell returned (any thread).
void qs_free_bytes(void* bytes);

// The overlay corner a stored value means: above 3 is 0.
inline std::uint32_t overlay_corner(std::uint32_t corner) { return corner > 3 ? 0 : corner; }

// The picture fitted into the view and centred (page coordinates); a size
// that is not finite and positive counts as 16 x 9 (picture) or 1 x 1 (view).
NSRect fit_picture(double view_width, double view_height, double picture_width, double picture_height);

// The widest statistics overlay at `corner` in a view of `view_width` beside
// `obstacle` (page coordinates).
double qs_overlay_max_width(std::uint32_t corner, double view_width, NSRect obstacle);

// The statistics overlay's frame (page coordinates, 12-point margins): in
// its corner, below the obstacle when it would overlap it.
NSRect qs_overlay_frame(std::uint32_t corner, double view_width, double view_height, double wanted_width,
                        double wanted_height, NSRect obstacle);

// The same rectangle counted the other way up in a content of `height`
// (page coordinates to view coordinates, y up, and back).
inline NSRect flipped(NSRect r, double height) { return {r.x, height - r.y - r.height, r.width, r.height}; }

// Where the page shows over the picture (qs_ui_present's modes).
inline constexpr std::int32_t kUiHidden = 0;
inline constexpr std::int32_t kUiRegions = 1;
inline constexpr std::int32_t kUiWhole = 2;

// The mode in force: regions without any region hide the page.
inline std::int32_t ui_mode(std::int32_t mode, std::uint32_t region_count) {
  return mode == kUiRegions && region_count == 0 ? kUiHidden : mode;
}

// The rectangle the page is clipped to (page coordinates): the whole
// content in mode 2, the union of the regions held to the content in mode
// 1, else the zero rectangle (hidden, as is any empty clip).
NSRect ui_clip(std::int32_t mode, const std::vector<NSRect>& regions, double width, double height);

// The web view's frame inside its clip: the content's size at the negated
// origin of the clip, so that points inside the page equal points of the
// window (in the clip's own coordinates).
inline NSRect web_view_frame(NSRect clip, double width, double height) { return {-clip.x, -clip.y, width, height}; }

// Whether the page covers a page point: never in mode 0, always in mode 2,
// inside one of the regions (edges on the left and top only) in mode 1.
bool ui_covers(std::int32_t mode, const std::vector<NSRect>& regions, double x, double y);

// An alert text split into its message and informative text at the first
// "\n\n" (informative empty without one).
struct AlertText {
  std::string message;
  std::string informative;
  friend bool operator==(const AlertText&, const AlertText&) = default;
};
AlertText split_alert(std::string_view text);

}  // namespace qs::platform
