// The viewer's window shell on GTK 3 under X11: one top-level window whose
// content is a drawing area that paints the decoded picture at the core's
// picture rectangle and the statistics overlay in its corner, with the menu
// button over its top-right corner; alerts and the connection-failed sheet
// as dialogs (never two sheets at once); the screen facts from GDK; the
// single home window (home_instance.h). Work queued from other threads runs
// on the GLib default main context, which `qs_run` iterates.
//
// It is also the window path's picture sink and the presentation's display
// sink: a decoded picture handed in on any thread becomes the picture shown
// (NV12 is converted to BGRA first, with libswscale: bgra_converter.h).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/display_sink.h"
#include "platform/pasteboard.h"
#include "platform/linux/bgra_converter.h"
#include "platform/linux/glib_main_strand.h"
#include "platform/linux/gtk_file_drop.h"
#include "platform/linux/home_instance.h"
#include "platform/picture_sink.h"
#include "platform/session_menu.h"
#include "platform/window_shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace qs::platform::linux_impl {

class GtkWebView;
class GtkInputCapture;

class GtkWindowShell final : public WindowShell, public PictureSink, public DisplaySink {
 public:
  // Answers the core's questions through `core`, which outlives the shell.
  // Made on the main thread. `home` places the home lock (home_places()
  // when none).
  explicit GtkWindowShell(WindowCore& core, std::optional<HomePlaces> home = std::nullopt);
  ~GtkWindowShell() override;
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  void qs_run(std::string_view title, OnReady on_ready, QSCallbacks callbacks) override;
  // Alerts are never stacked: one shows at a time, the others wait their
  // turn in order. On the main thread the call returns once its own alert
  // was answered (the main context runs meanwhile); from another thread it
  // returns at once.
  void qs_alert(const char* text) override;
  void qs_connect_failed(const char* text) override;
  void qs_quit() override;
  void qs_display_info(double* width, double* height, double* scale, double* max_fps) override;
  void qs_set_overlay(const char* text) override;
  void qs_set_overlay_position(std::uint32_t corner) override;
  void qs_toggle_fullscreen() override;
  bool qs_is_fullscreen() override;
  void qs_video_size(double* width, double* height) override;
  void qs_view_changed() override;
  // With the desktop's opener, `xdg-open URL` (an argument list, never a
  // shell line); true once it started. No accessibility settings pane can
  // be named for every Linux desktop, so that one opens nothing.
  bool qs_open_url(const char* url) override;
  void qs_open_accessibility() override {}
  std::int32_t qs_home_claim() override;
  void qs_home_visibility(bool visible) override;

  // The toolbar handle: premultiplied BGRA pixels (rows of width x 4
  // bytes) stretched over a frame in page coordinates, above the picture
  // and the overlay; nothing without pixels or with a zero size.
  void qs_handle_show(const std::uint8_t* pixels, std::size_t width, std::size_t height, double scale,
                      NSRect frame) override;
  void qs_handle_hide() override;
  // Native-menu mode: the menu button and the statistics overlay exist only
  // while the session page is not in use.
  void qs_ui_native(bool native) override;
  void qs_handle_tick() override;

  // The session page over the picture (gtk_web_view.h): made and loaded
  // once; messages to it; where it shows; the keyboard to it or back.
  void qs_ui_start(const char* url) override;
  void qs_ui_post(const char* json) override;
  void qs_ui_present(std::int32_t mode, const NSRect* regions, std::uint32_t count) override;
  void qs_ui_focus(bool to_page) override;
  // Whether the page covers a content point (page coordinates): false
  // without a page.
  bool ui_covers(double x, double y) const;
  // The page (none before `qs_ui_start`), for tests.
  GtkWebView* web_view() const { return web_.get(); }
  // How long the page's load may take before it counts as failed (for
  // pages started later; 15 s unless set).
  void set_ui_load_timeout(std::chrono::milliseconds timeout) { ui_load_timeout_ = timeout; }
  // The pointer's settings and the host's cursor go to the window's input
  // capture once one is attached (gtk_input_capture.h; main thread, for as
  // long as it lives); before that they change nothing.
  void attach_input(GtkInputCapture* capture) { input_ = capture; }
  void qs_set_input(bool lock_mode, bool auto_mode, bool remote_cursor_shape) override;
  // A pointer event the page made reaches the stream as the picture's own
  // (gtk_input_capture.h).
  void qs_page_pointer(std::int32_t kind, std::int32_t button, double x, double y) override;
  void qs_cancel_drag() override;
  void qs_release_mouse() override;
  std::int32_t qs_set_cursor(const std::uint8_t* png, std::size_t png_len, bool visible, double hot_x, double hot_y,
                             double width, double height) override;
  std::int32_t qs_set_local_cursor(bool visible) override;

  void picture(std::uint32_t frame_id, std::shared_ptr<PixelBuffer> image) override;
  void failed(std::uint32_t, std::int32_t) override {}
  void show(std::uint32_t frame_id, const std::shared_ptr<PixelBuffer>& image) override { picture(frame_id, image); }

  // What the last layout placed, page coordinates (main thread): for tests
  // and diagnostics.
  struct Placed {
    NSRect picture;
    std::optional<NSRect> overlay;  // none while hidden
    NSRect menu_button;
    std::optional<NSRect> handle;  // none while hidden
  };
  Placed placed() const { return placed_; }
  // The content widget (none before `qs_run` built it).
  GtkWidget* content() const { return area_; }
  GtkWidget* window() const { return window_; }
  GtkWidget* menu_button_widget() const { return menu_button_; }
  // Whether the connection-failed sheet is up, and answering it as its
  // buttons do (1000 "Try Again", 1001 "Close").
  bool sheet_open() const { return sheet_ != nullptr; }
  void answer_sheet(int response);
  // Whether the window is shown (the home window may be hidden).
  bool shown() const;
  // Whether the menu button can show at all (native-menu mode).
  bool menu_button_available() const;
  // A request to come forward arrived before the window was ready.
  bool home_show_pending() const { return home_show_pending_; }

  // Files dropped on the content or on the page over it ("text/uri-list",
  // gtk_file_drop.h): a drag is taken while the core accepts files; a drop
  // hands the core the local paths, one a line, with whether Alt (the
  // Option key) is held. A drop naming no local path is refused and the
  // core hears nothing; false then. Other drags over the page are the
  // page's own.
  bool drop_uri_list(std::string_view uri_list);

  // The file panel: a modal chooser of files (several at once, no folders);
  // the chosen paths joined with "\n", or none when it is cancelled. A
  // pointer that a click locked is let go first. Main thread; `file_panel`
  // is the open one (for tests).
  char* qs_choose_files() override;
  GtkWidget* file_panel() const { return file_panel_; }
  // Answers the open file panel as a person would (main thread): with
  // these paths as the chosen files, or cancelled when none; false without
  // an open panel.
  bool answer_file_panel(std::optional<std::vector<std::string>> paths);

  // The alerts and the connection-failed sheet open now, the front-most
  // last, and the sheet alone (main thread; what the test-control socket
  // reads).
  const std::vector<GtkWidget*>& open_dialogs() const { return dialogs_; }
  // The alerts open or waiting their turn (main thread, for tests).
  std::size_t alerts_waiting() const { return alerts_.size(); }
  GtkWidget* sheet() const { return sheet_; }

  // The pasteboard's files (X11 clipboard's "text/uri-list" through the
  // exchange's pasteboard, attached by the window's owner; without one: 0,
  // false, none).
  void attach_pasteboard(std::shared_ptr<Pasteboard> pasteboard) { pasteboard_ = std::move(pasteboard); }
  std::int64_t qs_clipboard_change_count() override;
  bool qs_clipboard_has_files() override;
  char* qs_clipboard_files() override;

  // Image files as PNG: by the converter the window's owner sets (the
  // shell itself reads no image formats); none without one.
  using ImageFileConverter = std::uint8_t* (*)(const char* path, std::size_t* out_len);
  void set_image_file_converter(ImageFileConverter convert) { image_file_ = convert; }
  std::uint8_t* qs_image_file(const char* path, std::size_t* out_len) override {
    const ImageFileConverter convert = image_file_.load();
    return convert ? convert(path, out_len) : nullptr;
  }

  // The session menu (session_menu.h), popped up under the menu button by
  // a click on it or by `qs_show_menu`; never two at once. Choosing an item
  // reaches the core through `on_menu`.
  void qs_show_menu() override;
  // Main thread, for tests: whether the menu is open; the open menu's
  // widget; an item's check mark as shown (none for no such item); choosing
  // an item of the open menu as a click does (false without it).
  bool menu_open() const { return menu_open_; }
  GtkWidget* menu_widget() const { return menu_; }
  std::optional<bool> menu_item_shown_checked(std::uint32_t tag) const;
  GtkWidget* menu_item(std::uint32_t tag) const;
  bool choose_menu_item(std::uint32_t tag);

 private:
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }
  void build(std::string_view title);
  void terminate();
  void home_show_requested();
  void draw(cairo_t* cr);
  void draw_overlay(cairo_t* cr, double width, double height);
  void laid_out();
  // The menu button's frame in the content (page coordinates).
  NSRect menu_button_frame() const;

  // What a file drop on the content or the page asks the core.
  GtkFileDrop::Hooks file_drop_hooks();
  // Runs `work` on the main context unless the shell is gone by then.
  void later(std::function<void()> work);
  // Counts `dialog` among the open dialogs until it is destroyed.
  void track_dialog(GtkWidget* dialog);
  // Adds an alert to those waiting (`answered` set once it was answered)
  // and shows it when none is open; the next one once it is answered.
  void queue_alert(std::string text, std::shared_ptr<bool> answered);
  void show_next_alert();
  void alert_answered();

  void show_menu();
  // The menu's key equivalents (Control-Alt-Shift with the item's letter)
  // on the window: each acts as choosing its item does.
  void add_menu_keys();
  // Fades the menu button in while the pointer rests on it (not captured,
  // no menu open), out otherwise.
  void update_menu_button();
  GtkWidget* build_menu(const std::vector<MenuItem>& items);
  void menu_closed();
  void menu_chosen(std::uint32_t tag);

  WindowCore& core_;
  // Work queued for later holds this weakly.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::optional<HomePlaces> home_places_;
  std::unique_ptr<HomeInstance> home_;
  std::thread::id main_thread_;
  GlibMainStrand strand_;
  QSCallbacks cb_{};
  bool running_ = false;
  bool terminated_ = false;
  bool home_show_pending_ = false;
  bool native_ui_ = true;

  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkWidget* menu_button_ = nullptr;
  GtkWidget* sheet_ = nullptr;
  GtkWidget* stack_ = nullptr;
  std::unique_ptr<GtkWebView> web_;
  std::unique_ptr<GtkFileDrop> area_drop_, page_drop_;
  std::chrono::milliseconds ui_load_timeout_ = std::chrono::seconds(15);
  std::string overlay_text_;
  cairo_surface_t* handle_ = nullptr;
  NSRect handle_frame_;
  std::atomic<std::uint32_t> overlay_position_{0};
  Placed placed_;
  double laid_width_ = -1, laid_height_ = -1;

  std::atomic<GtkInputCapture*> input_{nullptr};

  GtkWidget* file_panel_ = nullptr;
  std::optional<std::vector<std::string>> panel_answer_;
  std::vector<GtkWidget*> dialogs_;
  struct PendingAlert {
    std::string text;
    std::shared_ptr<bool> answered;  // none: nobody waits for it
  };
  std::deque<PendingAlert> alerts_;  // the open one first
  GtkWidget* alert_ = nullptr;
  std::shared_ptr<Pasteboard> pasteboard_;
  std::atomic<ImageFileConverter> image_file_{nullptr};

  bool menu_open_ = false;
  GtkWidget* menu_ = nullptr;
  std::vector<std::pair<std::uint32_t, GtkWidget*>> menu_items_;  // of the open menu

  BgraConverter to_bgra_;
  mutable std::mutex video_mu_;
  std::shared_ptr<PixelBuffer> shown_picture_;
  double video_width_ = 0, video_height_ = 0;
};

}  // namespace qs::platform::linux_impl
