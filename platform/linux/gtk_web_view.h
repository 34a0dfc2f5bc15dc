// The session page of the GTK window: a WebKitGTK web view over the picture.
//
// The web view always has the content's size. It sits in a clip container
// (a widget with a window of its own, placed over the content by the
// content's GtkOverlay) at the clip's negated origin, so that page points
// inside the web view are content points; only the clip's place changes
// when the page asks for other regions. The clip container takes input only
// in the regions: input inside the clip but outside every region passes
// through to the picture underneath.
//
// The page speaks to the native side through the script-message handler
// "quillstone". That handler lives in a script world of its own, reached
// from the page's world by a user script put into the top frame only, so
// that no other frame has a way to it; the origin handed on with a message
// comes from the main frame's address. Only string bodies pass.
//
// Navigations are the core's to allow (`qs_rs_ui_allows`); a refused link
// goes to `qs_rs_open_external`, as does any request for a new window.
// Load failures and an ended web process go to `qs_rs_ui_failed`.
//
// Main thread only. WebKit's headers stay inside the .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/window_shell.h"

typedef struct _GtkWidget GtkWidget;

namespace qs::platform::linux_impl {

class GtkWebView {
 public:
  // How long the page's first answer may take before its load counts as failed.
  static constexpr std::chrono::seconds kLoadTimeout{15};

  // The page of `url` over `content`, the main child of the GtkOverlay
  // `stack`; none when the text is not valid UTF-8 or not an absolute URL.
  // The view starts hidden (mode 0) and loads at once.
  static std::unique_ptr<GtkWebView> start(WindowCore& core, GtkWidget* stack, GtkWidget* content,
                                           const char* url,
                                           std::chrono::milliseconds load_timeout = kLoadTimeout);
  ~GtkWebView();
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  // Calls the page's receive function with the JSON text as its argument
  // (nothing for text that is not valid UTF-8).
  void post(const char* json);
  // Where the page shows: mode 0 hidden, 1 in the regions (page
  // coordinates), 2 the whole content.
  void present(std::int32_t mode, const NSRect* regions, std::uint32_t count);
  // The keyboard to the page or to the stream (`stream` takes it back);
  // tells the core whether the page now holds it.
  void focus(bool to_page, GtkWidget* stream);
  // Whether the page covers a content point (page coordinates).
  bool covers(double x, double y) const;
  // Whether the page holds the keyboard.
  bool holds_keyboard() const;

  // What the last layout placed (page coordinates): the clip, and the web
  // view's frame inside it.
  std::int32_t mode() const { return mode_; }
  NSRect clip() const { return clip_rect_; }
  NSRect web_frame() const { return web_rect_; }
  GtkWidget* web_view() const { return view_; }
  // The main frame's address ("" before any).
  std::string address() const;
  // Ends the page's web process as a crash would (for tests).
  void end_web_process();

 private:
  GtkWebView(WindowCore& core, GtkWidget* stack, GtkWidget* content);
  void build(std::chrono::milliseconds load_timeout);
  // The clip and the web view's frame for a content of this size.
  void place(int width, int height);
  // Shows, hides and re-places the clip for the current mode and regions.
  void layout();
  // The clip's window takes input only where the page shows.
  void shape_input();
  void load_failed(const char* reason);

  struct Signals;
  WindowCore& core_;
  GtkWidget* stack_;
  GtkWidget* content_;
  GtkWidget* clip_ = nullptr;
  GtkWidget* view_ = nullptr;
  void* manager_ = nullptr;  // the web view's user content manager
  unsigned long position_handler_ = 0;
  unsigned timeout_source_ = 0;
  bool committed_ = false;
  bool timed_out_ = false;
  std::int32_t mode_ = kUiHidden;
  std::vector<NSRect> regions_;
  bool wants_keys_ = false;
  NSRect clip_rect_;
  NSRect web_rect_;
};

}  // namespace qs::platform::linux_impl
