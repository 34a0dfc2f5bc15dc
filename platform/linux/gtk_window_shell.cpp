/*
 * Puts a video picture into a GTK window and layers an overlay text, a handle image, a menu button
 * and an optional web page over it, passing sizes, focus, drops and menu choices to the core.
 * Control enters at qs_run, which builds the window and then stays in the strand's loop until
 * terminate() quits it. Requests that touch widgets but may come from elsewhere are posted with
 * later(), while pictures cross over under video_mu_. What draw() places is kept in placed_. Input
 * requests are handed on to the capture object in input_ and do nothing while that is null.
 */
#include "platform/linux/gtk_window_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/process.h"
#include "base/utf8.h"
#include "platform/linux/g_callback.h"
#include "platform/linux/gtk_input_capture.h"
#include "platform/linux/gtk_web_view.h"
#include "platform/linux/stderr_alert.h"
#include "platform/linux/uri_list.h"

namespace qs::platform::linux_impl {
namespace {

// Response ids for the connection sheet. GTK keeps negative numbers for its own responses, so the
// two buttons use positive ones; the sheet's handler treats every value except kTryAgain as an
// ending.
constexpr int kTryAgain = 1000;
constexpr int kClose = 1001;
constexpr int kSheetEnded = -1001;
// The file panel answered with files named from outside it (the chooser
// itself refuses an accepting answer while nothing in it is selected).
constexpr int kPanelAnswered = 2001;
constexpr const char* kOverlayFont = "Monospace 12";

// A signal handler as GLib takes it.
// GTK on its display, once per process; false without a display.
bool gtk_ready() {
  // The static is initialised by the first call and then remembered, a failure included, so a
  // display that appears later is not picked up.
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

// A text from the core, or none when missing or not UTF-8.
std::optional<std::string> valid(const char* text) {
  // The result is a copy, so callers can move it into posted work that runs after the caller's own
  // buffer is gone.
  if (!text || !is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, const std::string& text) {
  const AlertText parts = split_alert(text);
  // Without a parent there is no modal flag either; show_next_alert sets modality itself. Texts go
  // through a "%s" format, so a percent sign in a message is shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type,
                                             GTK_BUTTONS_NONE, "%s", parts.message.c_str());
  if (!parts.informative.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", parts.informative.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quillstone");
  return dialog;
}

// Only the characters a URI may hold as they are (RFC 3986: unreserved,
// reserved and "%"); GLib's check lets spaces and the like through.
bool is_uri_text(std::string_view text) {
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) == std::string_view::npos) return false;
  }
  return !text.empty();
}

// A picture as a cairo surface over its BGRA bytes (valid while locked).
cairo_surface_t* surface_of(PixelBuffer& picture) {
  // The surface borrows the picture's memory and copies nothing, so it must be destroyed before
  // the picture is unlocked. RGB24 ignores the fourth byte of each pixel, so whatever alpha the
  // picture holds has no effect.
  const int width = static_cast<int>(picture.width()), height = static_cast<int>(picture.height());
  return cairo_image_surface_create_for_data(const_cast<unsigned char*>(picture.base_address()), CAIRO_FORMAT_RGB24,
                                             width, height, static_cast<int>(picture.bytes_per_row()));
}

}  // namespace

// Places given here are used by qs_home_claim as they are; with none, it looks them up on the
// first claim.
GtkWindowShell::GtkWindowShell(WindowCore& core, std::optional<HomePlaces> home)
    : core_(core), home_places_(std::move(home)), main_thread_(std::this_thread::get_id()) {}

GtkWindowShell::~GtkWindowShell() {
  // The drop targets hang on widgets of the page and the window, so they go before both. The
  // dialogs go while dialogs_ still exists, because their "destroy" handlers from track_dialog
  // erase them from it.
  page_drop_.reset();
  area_drop_.reset();
  web_.reset();  // before the window that holds it
  if (menu_) gtk_widget_destroy(menu_);
  if (handle_) cairo_surface_destroy(handle_);
  if (sheet_) gtk_widget_destroy(sheet_);
  if (alert_) gtk_widget_destroy(alert_);
  if (window_) gtk_widget_destroy(window_);
}

// Work still queued when the shell is destroyed is dropped: the closure holds only a weak
// reference to alive_, which expires with the shell, and tests it before touching anything through
// its captured this.
void GtkWindowShell::later(std::function<void()> work) {
  strand_.post([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
    if (!alive.expired()) work();
  });
}

void GtkWindowShell::qs_run(std::string_view title, OnReady on_ready, QSCallbacks callbacks) {
  // Stored before the window is built, because signal handlers connected in build() read cb_ as
  // soon as events arrive.
  cb_ = callbacks;
  if (!gtk_ready()) return;  // no display: no window, no event loop
  build(title);
  // Set before on_ready, so a show request that comes in during the callback goes straight to the
  // core; one that came earlier was left in home_show_pending_ and is delivered once, after
  // on_ready.
  running_ = true;
  if (on_ready) on_ready(cb_.context);
  if (home_show_pending_) {
    home_show_pending_ = false;
    core_.qs_rs_home_show();
  }
  // terminate() may already have run during the callbacks above; its quit came before the loop, so
  // the loop is not entered at all.
  if (!terminated_) strand_.run();
  running_ = false;
}

void GtkWindowShell::build(std::string_view title) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 720);
  // The smallest size, 320 by 180, keeps the 16:9 shape of the default 1280 by 720.
  GdkGeometry least{};
  least.min_width = 320;
  least.min_height = 180;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &least, GDK_HINT_MIN_SIZE);

  GtkWidget* stack = gtk_overlay_new();
  stack_ = stack;
  area_ = gtk_drawing_area_new();
  // The drawing area must accept focus for the grab_focus calls to work. The menu button refuses
  // it further down, so clicking the button leaves the keyboard where it was.
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  gtk_container_add(GTK_CONTAINER(stack), area_);

  // The menu button, 8 points from the top and right edges, faded out
  // until the pointer rests on it.
  menu_button_ = gtk_button_new_with_label("☰");
  gtk_widget_set_can_focus(menu_button_, FALSE);
  gtk_widget_set_tooltip_text(menu_button_, "Menu (⌃⌥⇧S)");
  gtk_widget_set_halign(menu_button_, GTK_ALIGN_END);
  gtk_widget_set_valign(menu_button_, GTK_ALIGN_START);
  gtk_widget_set_margin_top(menu_button_, 8);
  gtk_widget_set_margin_end(menu_button_, 8);
  // Faded rather than hidden: a transparent button still gets enter events and keeps its
  // allocation, which menu_button_frame relies on.
  gtk_widget_set_opacity(menu_button_, 0);
  gtk_overlay_add_overlay(GTK_OVERLAY(stack), menu_button_);
  gtk_container_add(GTK_CONTAINER(window_), stack);

  g_signal_connect(area_, "draw", callback(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                     static_cast<GtkWindowShell*>(self)->draw(cr);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(area_, "size-allocate", callback(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                     static_cast<GtkWindowShell*>(self)->laid_out();
                   }),
                   this);
  // One handler serves both enter and leave and tells them apart by the event type. It returns
  // FALSE so that the button's own handling of the crossing still runs.
  auto reveal = +[](GtkWidget* button, GdkEvent* event, gpointer self) -> gboolean {
    auto* shell = static_cast<GtkWindowShell*>(self);
    const bool shown = event->type == GDK_ENTER_NOTIFY && shell->native_ui_;
    gtk_widget_set_opacity(button, shown ? 1.0 : 0.0);
    return FALSE;
  };
  g_signal_connect(menu_button_, "enter-notify-event", G_CALLBACK(reveal), this);
  g_signal_connect(menu_button_, "clicked", callback(+[](GtkButton*, gpointer self) {
                     static_cast<GtkWindowShell*>(self)->show_menu();
                   }),
                   this);
  g_signal_connect(menu_button_, "leave-notify-event", G_CALLBACK(reveal), this);

  // Files dropped on the picture.
  area_drop_ = std::make_unique<GtkFileDrop>(area_, GtkFileDrop::Others::refused, file_drop_hooks());

  // Closing the window ends the application.
  g_signal_connect(window_, "delete-event", callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkWindowShell*>(self)->terminate();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkWindowShell*>(self)->core_.qs_rs_window_focus(true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", callback(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkWindowShell*>(self);
                     // Losing focus puts the button away even if no leave event comes, then lets
                     // the callback react before the core hears of the change.
                     gtk_widget_set_opacity(shell->menu_button_, 0);
                     if (shell->cb_.on_focus_lost) shell->cb_.on_focus_lost(shell->cb_.context);
                     shell->core_.qs_rs_window_focus(false);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   callback(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                     // This signal also reports changes such as minimising or tiling; only a
                     // change of the full-screen bit answers a full-screen request.
                     if (!(event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
                     auto* shell = static_cast<GtkWindowShell*>(self);
                     // The argument tells whether the request failed: false here, once the state
                     // has changed, and true in qs_toggle_fullscreen when the window manager
                     // doesn't offer full screen.
                     shell->core_.qs_rs_fullscreen_result(false);
                     // No allocated width equals -1, so laid_out cannot take its early return,
                     // even if the size stayed the same.
                     shell->laid_width_ = -1;  // report the new state with the size
                     shell->laid_out();
                     return FALSE;
                   }),
                   this);

  add_menu_keys();

  // The window is shown only after the handlers and menu keys are in place, so the first
  // allocation, drawing and focus events already reach the shell. Focus goes to the area last,
  // once it is visible.
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(area_);
}

// Redraws on every allocation but tells the core only when the size differs from the last one
// reported. Resetting laid_width_ forces a report.
void GtkWindowShell::laid_out() {
  if (!area_) return;
  const double w = gtk_widget_get_allocated_width(area_), h = gtk_widget_get_allocated_height(area_);
  gtk_widget_queue_draw(area_);
  if (w == laid_width_ && h == laid_height_) return;
  laid_width_ = w;
  laid_height_ = h;
  core_.qs_rs_window(qs_is_fullscreen(), w, h);
}

// Paints from back to front: black, the picture, the overlay text, then the handle. On the way it
// records in placed_ where each of them landed, so those places match the last frame drawn.
void GtkWindowShell::draw(cairo_t* cr) {
  const double width = gtk_widget_get_allocated_width(area_), height = gtk_widget_get_allocated_height(area_);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  std::shared_ptr<PixelBuffer> picture;
  double vw = 0, vh = 0;
  {
    // Only the shared pointer and the sizes are copied under the lock. picture() can then replace
    // shown_picture_ while this frame is still being drawn, and the local reference keeps the old
    // picture alive.
    std::lock_guard lock(video_mu_);
    picture = shown_picture_;
    vw = video_width_;
    vh = video_height_;
  }
  placed_.picture = core_.qs_rs_picture(width, height, vw, vh, gtk_widget_get_scale_factor(area_));
  // With no picture yet, or one that cannot be locked, the black background stays, and the overlay
  // and handle are still drawn.
  if (picture && picture->lock(true)) {
    cairo_surface_t* surface = surface_of(*picture);
    cairo_save(cr);
    cairo_rectangle(cr, placed_.picture.x, placed_.picture.y, placed_.picture.width, placed_.picture.height);
    cairo_clip(cr);
    cairo_translate(cr, placed_.picture.x, placed_.picture.y);
    // Scales picture pixels to the placed rectangle: a picture 1920 wide in a rectangle 960 wide
    // is drawn at 0.5. Both axes are worked out separately, so the picture keeps its shape only if
    // the core's rectangle does.
    cairo_scale(cr, placed_.picture.width / picture->width(), placed_.picture.height / picture->height());
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Past the edge the filter reads repeated border pixels; otherwise it would blend in
    // transparency and darken the picture's rim.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
    // The surface points into the locked bytes, so it goes before the unlock.
    cairo_surface_destroy(surface);
    picture->unlock();
  }
  draw_overlay(cr, width, height);
  // Cleared first, so that placed_ holds no handle after a frame drawn without one.
  placed_.handle.reset();
  if (handle_) {
    placed_.handle = handle_frame_;
    cairo_save(cr);
    cairo_translate(cr, handle_frame_.x, handle_frame_.y);
    // Fits the image's pixels to the frame: an image 64 pixels wide in a frame 32 wide is scaled
    // by 0.5, which keeps it sharp on a display with scale 2.
    cairo_scale(cr, handle_frame_.width / cairo_image_surface_get_width(handle_),
                handle_frame_.height / cairo_image_surface_get_height(handle_));
    cairo_set_source_surface(cr, handle_, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
}

// Copies the image, so the caller's bytes are needed only during the call. They must be tightly
// packed rows of four bytes a pixel in cairo's ARGB32 layout, as nothing is converted. The unnamed
// argument is not used.
void GtkWindowShell::qs_handle_show(const std::uint8_t* pixels, std::size_t width, std::size_t height, double,
                                    NSRect frame) {
  constexpr std::size_t kLargest = 1 << 14;
  // Refused input leaves an earlier handle on show. The limit of 16384 on each side also keeps the
  // casts to int and the row size, at most 65536 bytes, well in range.
  if (!pixels || width == 0 || height == 0 || width > kLargest || height > kLargest || !area_) return;
  cairo_surface_t* image =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return;
  }
  // cairo wants a flush before its pixels are written directly and a mark_dirty afterwards;
  // without the latter it may go on using what it had cached.
  cairo_surface_flush(image);
  unsigned char* rows = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  // Row by row, because the stride is cairo's choice while the source has none: for a width of 3,
  // row 1 is read at byte 12 and written at byte stride.
  for (std::size_t y = 0; y < height; ++y) std::memcpy(rows + y * stride, pixels + y * width * 4, width * 4);
  cairo_surface_mark_dirty(image);
  // The old image is released only now that the new one is complete, so a failed allocation above
  // doesn't lose it.
  if (handle_) cairo_surface_destroy(handle_);
  handle_ = image;
  handle_frame_ = frame;
  gtk_widget_queue_draw(area_);
}

void GtkWindowShell::qs_handle_hide() {
  if (!handle_) return;
  cairo_surface_destroy(handle_);
  handle_ = nullptr;
  if (area_) gtk_widget_queue_draw(area_);
}

// Besides the button this governs the overlay text, which draw_overlay leaves out while native_ui_
// is false; hence the redraw.
void GtkWindowShell::qs_ui_native(bool native) {
  native_ui_ = native;
  if (!menu_button_) return;
  gtk_widget_set_opacity(menu_button_, 0);
  gtk_widget_set_visible(menu_button_, native);
  gtk_widget_queue_draw(area_);
}

void GtkWindowShell::qs_ui_start(const char* url) {
  // A second start is ignored while a page exists. If start() gives nothing, web_ stays empty and
  // a later call may try again.
  if (web_ || !stack_) return;
  web_ = GtkWebView::start(core_, stack_, area_, url, ui_load_timeout_);
  // Files dropped on the page go where those on the picture go; other
  // drags are the page's.
  if (web_)
    page_drop_ = std::make_unique<GtkFileDrop>(web_->web_view(), GtkFileDrop::Others::passed, file_drop_hooks());
}

GtkFileDrop::Hooks GtkWindowShell::file_drop_hooks() {
  // The hooks hold a plain this, so the drop targets that keep them must not outlive the shell;
  // both are members that the destructor resets first.
  return {[this] { return core_.qs_rs_files_accepted(); },
          [this](std::string_view uri_list) { return drop_uri_list(uri_list); }};
}

void GtkWindowShell::qs_ui_post(const char* json) {
  if (web_) web_->post(json);
}

void GtkWindowShell::qs_ui_present(std::int32_t mode, const NSRect* regions, std::uint32_t count) {
  if (!web_) return;
  web_->present(mode, regions, count);
  // The capture is told after the page has its new mode and regions, so what it asks about them is
  // already current. input_ is loaded once into a local, so the test and the call use the same
  // pointer.
  if (auto* input = input_.load()) input->page_changed();
}

void GtkWindowShell::qs_ui_focus(bool to_page) {
  auto* input = input_.load();
  // The keyboard to the page lets go of a pointer that a click locked,
  // whether or not the page shows.
  if (to_page && input) input->unlock();
  if (web_) {
    web_->focus(to_page, area_);
    if (input) input->page_changed();
    return;
  }
  // Without a page the keyboard stays with the stream.
  if (!to_page && area_) gtk_widget_grab_focus(area_);
  // With no page to take it, the core hears that the page doesn't have the keyboard, even if
  // to_page was true.
  core_.qs_rs_keyboard_focus(false);
}

bool GtkWindowShell::ui_covers(double x, double y) const { return web_ && web_->covers(x, y); }

bool GtkWindowShell::menu_button_available() const { return menu_button_ && gtk_widget_get_visible(menu_button_); }

void GtkWindowShell::qs_handle_tick() {
  // A single check about one 60 Hz frame from now, not a repeating timer: every further check
  // needs another call.
  strand_.post_after(std::chrono::milliseconds(16), [alive = std::weak_ptr<int>(alive_), this] {
    if (!alive.expired()) core_.qs_rs_dwell_check();
  });
}

void GtkWindowShell::draw_overlay(cairo_t* cr, double width, double height) {
  placed_.overlay.reset();
  // The button's place is recorded before the early return, so placed_ has it even in frames
  // without overlay text.
  const NSRect obstacle = menu_button_frame();
  placed_.menu_button = obstacle;
  const std::string text = native_ui_ ? overlay_text_ : std::string();
  if (text.empty()) return;
  // The corner can change from another thread, so it is read once; the width limit and the frame
  // then agree on the same corner.
  const std::uint32_t corner = overlay_position_.load();
  const double limit = qs_overlay_max_width(corner, width, obstacle);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(kOverlayFont);
  pango_layout_set_font_description(layout, font);
  // The layout has taken its own copy of the description, so this one can go at once.
  pango_font_description_free(font);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  // The 20 points taken off are the 4 and 16 added to the text's width below. With a limit of 300
  // the text wraps at 280, and the box is at most 280 + 4 + 16 = 300 wide. The floor of 1 matters
  // because Pango takes a width of -1 as "do not wrap".
  pango_layout_set_width(layout, static_cast<int>(std::max(limit - 20, 1.0) * PANGO_SCALE));
  pango_layout_set_text(layout, text.c_str(), -1);
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  const double tw = std::ceil(logical.width) + 4, th = std::ceil(logical.height) + 2;
  const NSRect frame = qs_overlay_frame(corner, width, height, tw + 16, th + 12, obstacle);
  // A window too small for the box gives a frame under one point; then nothing is drawn and
  // placed_.overlay stays empty.
  if (frame.width >= 1 && frame.height >= 1) {
    placed_.overlay = frame;
    cairo_save(cr);
    const double r = 6, x = frame.x, y = frame.y, w = frame.width, h = frame.height;
    // A rounded box of four quarter circles, clockwise from the top right; cairo joins each arc to
    // the next with a straight edge. The new sub-path keeps it from drawing a line from an earlier
    // point to the first arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
    // The path is kept after filling so it can also clip the text to the rounded box.
    cairo_fill_preserve(cr);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // Half of the 16 and 12 points of padding, so the margins are even on both sides.
    cairo_move_to(cr, x + 8, y + 6);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
  }
  g_object_unref(layout);
}

// Gives an all-zero frame when there is no button or its place can't be translated to the area's
// coordinates; show_menu tests for that by the width.
NSRect GtkWindowShell::menu_button_frame() const {
  // An overlay child's own allocation is relative to its child window: its
  // place in the content comes from translating its origin.
  int x = 0, y = 0;
  if (!menu_button_ || !gtk_widget_translate_coordinates(menu_button_, area_, 0, 0, &x, &y)) return {};
  return {double(x), double(y), double(gtk_widget_get_allocated_width(menu_button_)),
          double(gtk_widget_get_allocated_height(menu_button_))};
}

bool GtkWindowShell::drop_uri_list(std::string_view uri_list) {
  const std::string paths = dropped_paths(uri_list);
  if (paths.empty()) return false;
  bool option = false;
  // The drop hook brings only the list, so whether Alt is held is read from the keyboard state at
  // the moment of the drop.
  if (GdkDisplay* display = gdk_display_get_default())
    option = gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(display)) & GDK_MOD1_MASK;
  core_.qs_rs_files_dropped(paths.c_str(), option);
  return true;
}

namespace {

// A copy from malloc, for the core to release with qs_free_bytes.
char* malloc_copy(const std::string& text) {
  // One byte more for the terminating zero. Null when malloc fails, which callers pass on as "no
  // result".
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

// Blocks in gtk_dialog_run, whose nested loop keeps serving the rest of the application, so other
// calls on the shell can arrive meanwhile. A non-null file_panel_ marks that time: it refuses a
// second panel and lets answer_file_panel find this one. The result is the paths, one a line, or
// null when cancelled or when no path is left.
char* GtkWindowShell::qs_choose_files() {
  if (!window_ || file_panel_) return nullptr;
  // A pointer that a click locked is let go while the panel is up (and
  // stays so until the next click); other capture is left to its rule.
  if (auto* input = input_.load()) input->unlock();
  file_panel_ = gtk_file_chooser_dialog_new("Files to send to the remote computer (4 GB each, up to 20 files)",
                                            GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN, "Cancel",
                                            GTK_RESPONSE_CANCEL, "Send", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(file_panel_), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(file_panel_), TRUE);
  // An answer left from before must not count for this panel; only answer_file_panel sets it while
  // the panel runs.
  panel_answer_.reset();
  const gint response = gtk_dialog_run(GTK_DIALOG(file_panel_));
  // The files chosen in the panel, or those a test-control answer named.
  std::vector<std::string> chosen;
  if (response == kPanelAnswered && panel_answer_) {
    chosen = std::move(*panel_answer_);
  } else if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(file_panel_));
    for (GSList* at = names; at; at = at->next) chosen.emplace_back(static_cast<const char*>(at->data));
    g_slist_free_full(names, g_free);
  }
  std::string joined;
  for (const auto& path : chosen) {
    // A path that contains a line break is left out and the others stay: from "/a", a name with a
    // break in it and "/d", the result is the two lines "/a" and "/d".
    if (path.find_first_of("\r\n") == std::string::npos) {  // paths travel one a line
      if (!joined.empty()) joined += '\n';
      joined += path;
    }
  }
  gtk_widget_destroy(file_panel_);
  file_panel_ = nullptr;
  panel_answer_.reset();
  if (joined.empty()) return nullptr;
  return malloc_copy(joined);
}

// Without a list the panel is cancelled. With one, the list is stored before the response, so it
// is there when gtk_dialog_run returns in qs_choose_files. False means that no panel was up.
bool GtkWindowShell::answer_file_panel(std::optional<std::vector<std::string>> paths) {
  if (!file_panel_) return false;
  const bool chosen = paths.has_value();
  panel_answer_ = std::move(paths);
  gtk_dialog_response(GTK_DIALOG(file_panel_), chosen ? kPanelAnswered : GTK_RESPONSE_CANCEL);
  return true;
}

// Keeps dialogs_ to dialogs that still exist: the entry goes in the "destroy" signal, whichever
// path destroys the dialog.
void GtkWindowShell::track_dialog(GtkWidget* dialog) {
  dialogs_.push_back(dialog);
  g_signal_connect(dialog, "destroy", callback(+[](GtkWidget* gone, gpointer self) {
                     auto& open = static_cast<GtkWindowShell*>(self)->dialogs_;
                     open.erase(std::remove(open.begin(), open.end(), gone), open.end());
                   }),
                   this);
}

std::int64_t GtkWindowShell::qs_clipboard_change_count() { return pasteboard_change_count(pasteboard_.get()); }

bool GtkWindowShell::qs_clipboard_has_files() {
  if (!pasteboard_) return false;
  auto types = pasteboard_->types();
  return types && std::find(types->begin(), types->end(), pasteboard_type::kFileUrl) != types->end();
}

// Gives the paths as a JSON array, unlike the line-separated list of qs_choose_files, so names
// with line breaks can be carried. Null means no pasteboard, no list of items, an unusable file
// address or a failed conversion.
char* GtkWindowShell::qs_clipboard_files() {
  if (!pasteboard_) return nullptr;
  auto urls = pasteboard_->item_file_urls();
  if (!urls) return nullptr;
  std::vector<std::string> paths;
  for (const auto& url : *urls) {
    if (!url) continue;  // an item without a file
    auto path = file_uri_path(*url);
    if (!path) return nullptr;  // one that claims a file but names none spoils the list
    paths.push_back(std::move(*path));
  }
  auto json = json_string_array(paths);
  return json ? malloc_copy(*json) : nullptr;
}

// Posted, so the menu opens from the loop and not inside the caller; the button's click calls
// show_menu directly.
void GtkWindowShell::qs_show_menu() {
  later([this] { show_menu(); });
}

void GtkWindowShell::show_menu() {
  if (!window_ || menu_open_ || terminated_) return;
  menu_open_ = true;
  // The menu takes the pointer and keyboard: the full-screen keyboard grab
  // lets go (and the arrow shows), a secondary-button drag ends and the
  // core lets go of what it holds.
  if (auto* input = input_.load()) {
    input->set_menu_open(true);
    input->cancel_drag();
  }
  if (cb_.on_focus_lost) cb_.on_focus_lost(cb_.context);
  // build_menu appends to this list, so entries of an earlier menu have to go first or menu_item()
  // could find their widgets.
  menu_items_.clear();
  menu_ = build_menu(session_menu());
  gtk_menu_attach_to_widget(GTK_MENU(menu_), window_, nullptr);
  g_signal_connect(menu_, "deactivate", callback(+[](GtkMenuShell*, gpointer self) {
                     static_cast<GtkWindowShell*>(self)->menu_closed();
                   }),
                   this);
  gtk_widget_show_all(menu_);
  // Right edges together, 4 points below the button (where it stands while
  // it is put away), never left of the content's edge.
  NSRect button = menu_button_frame();
  // Without a button the menu lines up with the place it would have: in an area 1280 wide that is
  // x = 1272, y = 8, with no size.
  if (button.width <= 0) button = {gtk_widget_get_allocated_width(area_) - 8.0, 8, 0, 0};
  // A menu measures only once it is shown itself (its window still hidden).
  gtk_widget_show(menu_);
  int menu_width = 0;
  gtk_widget_get_preferred_width(menu_, nullptr, &menu_width);
  const auto [x, y] = menu_popup_origin(button, menu_width);
  // A single point as the anchor, with both gravities north-west, puts the menu's top left corner
  // right on the computed origin.
  const GdkRectangle at{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu_), gtk_widget_get_window(area_), &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

namespace {

// Every item of the menu with a key equivalent, submenus included.
void keyed_items(const std::vector<MenuItem>& items, std::vector<const MenuItem*>& out) {
  // The collected pointers lead into the list passed in, so that list has to outlive them.
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::command && item.key) out.push_back(&item);
    keyed_items(item.items, out);
  }
}

}  // namespace

// Makes the shortcuts work while no menu exists: each keyed item gets an accelerator on the window
// that leads to menu_chosen, the same end as a click. Needs window_, so build() calls it after
// creating the window.
void GtkWindowShell::add_menu_keys() {
  GtkAccelGroup* keys = gtk_accel_group_new();
  std::vector<const MenuItem*> items;
  keyed_items(session_menu(), items);
  for (const MenuItem* item : items) {
    auto* chosen = +[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
      auto* shell = static_cast<GtkWindowShell*>(g_object_get_data(G_OBJECT(data), "qs-menu-shell"));
      shell->menu_chosen(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(data), "qs-menu-tag")));
      return TRUE;
    };
    // The closure's data is a small object that carries the shell and the
    // tag and goes with the group.
    GObject* data = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_set_data(data, "qs-menu-shell", this);
    g_object_set_data(data, "qs-menu-tag", GUINT_TO_POINTER(item->tag));
    GClosure* closure = g_cclosure_new(callback(chosen), data, +[](gpointer d, GClosure*) { g_object_unref(d); });
    gtk_accel_group_connect(keys, gdk_unicode_to_keyval(static_cast<guint32>(item->key)),
                            GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK), GTK_ACCEL_VISIBLE,
                            closure);
  }
  gtk_window_add_accel_group(GTK_WINDOW(window_), keys);
  g_object_unref(keys);  // the window holds it
}

// Works out from the pointer's actual position whether the button shows, for moments when no enter
// or leave event comes, such as the menu closing. It stays faded while the menu is open or the
// pointer is in relative mode.
void GtkWindowShell::update_menu_button() {
  if (!menu_button_ || !area_ || !gtk_widget_get_visible(menu_button_)) return;
  auto* input = input_.load();
  bool over = false;
  if (GdkWindow* window = gtk_widget_get_window(area_); window && !(input && input->relative()) && !menu_open_) {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    double px = 0, py = 0;
    if (pointer) gdk_window_get_device_position_double(window, pointer, &px, &py, nullptr);
    const NSRect button = menu_button_frame();
    // The right and bottom edges don't count: a button at x = 1230 with a width of 42 covers 1230
    // up to, but not including, 1272.
    over = pointer && px >= button.x && py >= button.y && px < button.x + button.width && py < button.y + button.height;
  }
  gtk_widget_set_opacity(menu_button_, over && native_ui_ ? 1.0 : 0.0);
}

GtkWidget* GtkWindowShell::build_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::hint:
        widget = gtk_menu_item_new_with_label(item.title.c_str());
        gtk_widget_set_sensitive(widget, FALSE);
        break;
      case MenuItem::Kind::submenu:
        widget = gtk_menu_item_new_with_label(item.title.c_str());
        // The recursion puts the submenu's commands in the same flat menu_items_, so menu_item()
        // finds a tag at any depth.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.items));
        break;
      case MenuItem::Kind::command: {
        if (menu_item_checkable(item.tag)) {
          widget = gtk_check_menu_item_new_with_label(item.title.c_str());
          // Set before the handler is connected: setting it activates.
          const bool on = item.tag == menu_tag::kFullScreen ? qs_is_fullscreen() : core_.qs_rs_menu_checked(item.tag);
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), on);
          gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(widget), menu_item_in_group(item.tag));
        } else {
          widget = gtk_menu_item_new_with_label(item.title.c_str());
        }
        if (item.key) {
          // This only displays the shortcut; the key itself is handled by the group from
          // add_menu_keys. The modifiers in both places have to stay the same, or the menu shows a
          // combination that does nothing.
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))),
                                    gdk_unicode_to_keyval(static_cast<guint32>(item.key)),
                                    GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK));
        }
        g_object_set_data(G_OBJECT(widget), "qs-menu-tag", GUINT_TO_POINTER(item.tag));
        g_signal_connect(widget, "activate", callback(+[](GtkMenuItem* chosen, gpointer self) {
                           const auto tag = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(chosen), "qs-menu-tag"));
                           static_cast<GtkWindowShell*>(self)->menu_chosen(tag);
                         }),
                         this);
        // The widgets belong to the menu, so these pointers hold only until it is destroyed;
        // menu_closed clears the list just before that.
        menu_items_.emplace_back(item.tag, widget);
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

void GtkWindowShell::menu_closed() {
  // Only the first "deactivate" of an opening counts; another must not queue a second destruction
  // of the same menu.
  if (!menu_open_) return;
  menu_open_ = false;
  // The chosen item is activated after the menu closes: the menu goes
  // once that is done.
  GtkWidget* closed = menu_;
  later([this, closed] {
    // If the menu was opened again before this ran, menu_ and menu_items_ already belong to the
    // new one and are left alone; only the old widget is destroyed.
    if (menu_ == closed) {
      menu_ = nullptr;
      menu_items_.clear();
    }
    gtk_widget_destroy(closed);
  });
  // The keyboard grab comes back, the pointer's cursor is the window's
  // again, and the button shows while the pointer rests on it.
  if (auto* input = input_.load()) input->set_menu_open(false);
  update_menu_button();
}

void GtkWindowShell::menu_chosen(std::uint32_t tag) {
  // The state is asked of the window or the core, not of the menu item: a shortcut comes here
  // without any menu, and GTK has already flipped a check item by the time it reports activation.
  const bool checked = tag == menu_tag::kFullScreen ? qs_is_fullscreen() : core_.qs_rs_menu_checked(tag);
  const MenuChoice choice = menu_choice(tag, checked);
  if (choice.toggle_fullscreen) qs_toggle_fullscreen();
  if (choice.overlay_corner) {
    qs_set_overlay_position(*choice.overlay_corner);
    if (area_) gtk_widget_queue_draw(area_);
  }
  if (choice.tell_core && cb_.on_menu) cb_.on_menu(cb_.context, tag, choice.on);
}

// Empty when the menu has no such item, false for an item that cannot be checked.
std::optional<bool> GtkWindowShell::menu_item_shown_checked(std::uint32_t tag) const {
  GtkWidget* widget = menu_item(tag);
  if (!widget) return std::nullopt;
  return GTK_IS_CHECK_MENU_ITEM(widget) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
}

GtkWidget* GtkWindowShell::menu_item(std::uint32_t tag) const {
  for (const auto& [item_tag, widget] : menu_items_) {
    if (item_tag == tag) return widget;
  }
  return nullptr;
}

bool GtkWindowShell::choose_menu_item(std::uint32_t tag) {
  if (!menu_open_) return false;
  // Looked up before the menu closes. The widget is still there for the activation below because
  // menu_closed only posts the destruction.
  GtkWidget* widget = menu_item(tag);
  if (!widget) return false;
  // As a click: the whole menu closes, then the item acts.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu_));
  gtk_menu_item_activate(GTK_MENU_ITEM(widget));
  return true;
}

// On the main thread this returns only after the alert is answered; from another thread it queues
// the alert and returns at once.
void GtkWindowShell::qs_alert(const char* text) {
  std::string shown = valid(text).value_or(std::string(kDefaultAlertText));
  if (!on_main()) {
    later([this, shown = std::move(shown)]() mutable { queue_alert(std::move(shown), nullptr); });
    return;
  }
  // The flag is shared with the queue entry, and alert_answered sets it. The loop below sleeps
  // until there is an event and goes on serving the application, so other handlers run while this
  // call waits.
  auto answered = std::make_shared<bool>(false);
  queue_alert(std::move(shown), answered);
  while (!*answered) g_main_context_iteration(nullptr, TRUE);
}

void GtkWindowShell::queue_alert(std::string text, std::shared_ptr<bool> answered) {
  if (!gtk_ready()) {
    StderrAlert().show(text);
    // The message counts as answered once written; otherwise the loop in qs_alert would wait for a
    // dialog that never comes.
    if (answered) *answered = true;
    return;
  }
  alerts_.push_back({std::move(text), std::move(answered)});
  show_next_alert();
}

void GtkWindowShell::show_next_alert() {
  // One alert at a time. While alert_ is set it shows the front entry, which stays in the queue
  // until it is answered.
  if (alert_ || alerts_.empty()) return;
  alert_ = message_dialog(nullptr, GTK_MESSAGE_ERROR, alerts_.front().text);
  gtk_dialog_add_button(GTK_DIALOG(alert_), "OK", GTK_RESPONSE_OK);
  gtk_window_set_modal(GTK_WINDOW(alert_), TRUE);
  track_dialog(alert_);
  // Every ending (its button, Escape, its window closed) is a response.
  g_signal_connect(alert_, "response", callback(+[](GtkDialog*, gint, gpointer self) {
                     static_cast<GtkWindowShell*>(self)->alert_answered();
                   }),
                   this);
  gtk_widget_show_all(alert_);
  gtk_window_present(GTK_WINDOW(alert_));
}

void GtkWindowShell::alert_answered() {
  // alert_ and the front entry are both taken away before the dialog is destroyed, so the queue is
  // consistent for whatever runs from there on. With A and B queued, answering A sets A's flag and
  // then shows B; a call waiting on A returns without waiting for B.
  GtkWidget* done = std::exchange(alert_, nullptr);
  PendingAlert front = std::move(alerts_.front());
  alerts_.pop_front();
  gtk_widget_destroy(done);
  if (front.answered) *front.answered = true;
  show_next_alert();
}

void GtkWindowShell::qs_connect_failed(const char* text) {
  // Checked and copied before posting, since the caller's text need not last until the sheet is
  // built.
  std::string shown = valid(text).value_or(std::string(kDefaultConnectFailedText));
  later([this, shown] {
    if (!window_ || sheet_) return;  // never a sheet over a sheet
    sheet_ = message_dialog(GTK_WINDOW(window_), GTK_MESSAGE_WARNING, shown);
    gtk_dialog_add_button(GTK_DIALOG(sheet_), "Try Again", kTryAgain);
    gtk_dialog_add_button(GTK_DIALOG(sheet_), "Close", kClose);
    track_dialog(sheet_);
    g_signal_connect(sheet_, "response", callback(+[](GtkDialog* dialog, gint response, gpointer self) {
                       auto* shell = static_cast<GtkWindowShell*>(self);
                       // The sheet is gone and sheet_ cleared before the choice is acted on, so a
                       // retry that fails again can put up a new one.
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       shell->sheet_ = nullptr;
                       if (response == kTryAgain) {
                         if (shell->cb_.on_menu) shell->cb_.on_menu(shell->cb_.context, kTryAgainTag, true);
                       } else {
                         shell->terminate();
                       }
                     }),
                     this);
    gtk_widget_show_all(sheet_);
  });
}

void GtkWindowShell::answer_sheet(int response) {
  if (sheet_) gtk_dialog_response(GTK_DIALOG(sheet_), response);
}

void GtkWindowShell::qs_quit() {
  later([this] {
    // The sheet's own handler already terminates on this response; the call after it then returns
    // at its first line. It is there for when no sheet is up.
    if (sheet_) gtk_dialog_response(GTK_DIALOG(sheet_), kSheetEnded);
    terminate();
  });
}

void GtkWindowShell::terminate() {
  if (terminated_) return;
  // Set before the callback, so that a call back into terminate() from on_closed does nothing. The
  // window is hidden rather than destroyed, as on_closed and work still queued may use it.
  terminated_ = true;
  if (cb_.on_closed) cb_.on_closed(cb_.context);
  if (window_) gtk_widget_hide(window_);
  strand_.quit();
}

void GtkWindowShell::qs_display_info(double* width, double* height, double* scale, double* max_fps) {
  *width = 0;
  *height = 0;
  *scale = 0;
  *max_fps = 60;
  // Takes the monitor the window is on, else the primary one, else the first. With no display or
  // monitor the caller gets zero sizes and 60 frames a second; all four pointers must be valid.
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkMonitor* monitor = nullptr;
  if (window_ && gtk_widget_get_window(window_))
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window_));
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  *width = geometry.width;
  *height = geometry.height;
  *scale = gdk_monitor_get_scale_factor(monitor);
  // GDK gives thousandths of a hertz, so 59940 becomes 59.94. A rate of 0 means unknown and leaves
  // the 60 set above.
  const int millihertz = gdk_monitor_get_refresh_rate(monitor);
  if (millihertz > 0) *max_fps = millihertz / 1000.0;
}

void GtkWindowShell::qs_set_overlay(const char* text) {
  // A missing or invalid text becomes an empty one, which removes the overlay. The member is
  // changed only in the posted work, because draw_overlay reads it without a lock.
  std::string next = valid(text).value_or(std::string());
  later([this, next] {
    overlay_text_ = next;
    if (area_) gtk_widget_queue_draw(area_);
  });
}

void GtkWindowShell::qs_set_overlay_position(std::uint32_t corner) { overlay_position_ = overlay_corner(corner); }

void GtkWindowShell::qs_toggle_fullscreen() {
  if (!window_) return;
  // Full screen is the window manager's to grant; without one that offers
  // it, the request fails at once instead of going unanswered.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  if (GDK_IS_X11_SCREEN(screen) &&
      !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"))) {
    core_.qs_rs_fullscreen_result(true);
    return;
  }
  // Only a request to the window manager: success is reported later by the "window-state-event"
  // handler, not here.
  if (qs_is_fullscreen()) {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  }
}

// Asks GDK for the state instead of keeping a flag, so changes made by the window manager itself
// are seen. False until the window has a GDK window.
bool GtkWindowShell::qs_is_fullscreen() {
  GdkWindow* w = window_ ? gtk_widget_get_window(window_) : nullptr;
  return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN);
}

void GtkWindowShell::qs_video_size(double* width, double* height) {
  // Both numbers are read under one lock, so they belong to the same picture.
  std::lock_guard lock(video_mu_);
  *width = video_width_;
  *height = video_height_;
}

void GtkWindowShell::qs_view_changed() {
  if (!area_) return;
  gtk_widget_queue_draw(area_);
  if (auto* input = input_.load()) input->view_changed();
}

// Converts outside the lock, so drawing isn't held up, then swaps in the picture and its size
// together. A picture that cannot be converted is skipped and the last one stays. The redraw is
// posted, since widgets are left to the loop.
void GtkWindowShell::picture(std::uint32_t, std::shared_ptr<PixelBuffer> image) {
  image = to_bgra_.convert(image);
  if (!image) return;
  {
    std::lock_guard lock(video_mu_);
    shown_picture_ = std::move(image);
    video_width_ = shown_picture_->width();
    video_height_ = shown_picture_->height();
  }
  later([this] { qs_view_changed(); });
}

bool GtkWindowShell::qs_open_url(const char* url) {
  const auto text = valid(url);
  // Three checks in turn: valid UTF-8, only URI characters, and GLib's parse, which wants an
  // absolute URI, so a bare word or path is refused.
  if (!text || !is_uri_text(*text) || !g_uri_is_valid(text->c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  SpawnOptions o;
  o.argv = {"xdg-open", *text};
  auto child = spawn(o);
  // True means only that the opener was started; what it does with the address is not known here.
  if (!child) return false;
  // Reaped on a thread of its own: the opener may stay until the browser ends.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return true;
}

std::int32_t GtkWindowShell::qs_home_claim() {
  // One claim per shell: home_ stays set whatever claim() returned, so a second call fails even if
  // the first did not succeed.
  if (home_) return kHomeFailed;
  if (!home_places_) {
    auto places = home_places();
    if (!places) return kHomeFailed;
    home_places_ = std::move(*places);
  }
  home_ = std::make_unique<HomeInstance>(*home_places_);
  return home_->claim([this] { home_show_requested(); });
}

// Before qs_run has set running_ the request is only noted. Several early ones therefore become a
// single show.
void GtkWindowShell::home_show_requested() {
  if (!home_ || !home_->held()) return;
  if (running_) {
    core_.qs_rs_home_show();
  } else {
    home_show_pending_ = true;
  }
}

void GtkWindowShell::qs_home_visibility(bool visible) {
  if (!home_ || !home_->held() || !window_) return;
  // The taskbar hint is cleared before the window comes back and set only after it is hidden, so a
  // visible window keeps its taskbar entry. Nothing happens unless this process holds the claim.
  if (visible) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), FALSE);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  } else {
    gtk_widget_hide(window_);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  }
}

bool GtkWindowShell::shown() const { return window_ && gtk_widget_get_visible(window_); }

void GtkWindowShell::qs_set_input(bool lock_mode, bool auto_mode, bool remote_cursor_shape) {
  if (auto* input = input_.load()) {
    input->set_remote_cursor_shape(remote_cursor_shape);
    input->set_input(lock_mode, auto_mode);
  }
}

void GtkWindowShell::qs_page_pointer(std::int32_t kind, std::int32_t button, double x, double y) {
  if (auto* input = input_.load()) input->page_pointer(kind, button, x, y);
}

void GtkWindowShell::qs_cancel_drag() {
  if (auto* input = input_.load()) input->cancel_drag();
}

void GtkWindowShell::qs_release_mouse() {
  if (auto* input = input_.load()) input->release_mouse();
}

std::int32_t GtkWindowShell::qs_set_cursor(const std::uint8_t* png, std::size_t png_len, bool visible, double hot_x,
                                           double hot_y, double width, double height) {
  // The result is 0 with or without a capture, so a caller cannot tell from it whether the cursor
  // was set.
  if (auto* input = input_.load()) input->set_cursor(png, png_len, visible, hot_x, hot_y, width, height);
  return 0;
}

std::int32_t GtkWindowShell::qs_set_local_cursor(bool visible) {
  if (auto* input = input_.load()) input->set_local_cursor(visible);
  return 0;
}

}  // namespace qs::platform::linux_impl
