/*
 * Lays a WebKitGTK view over the picture and links it to the core. Construction builds the script
 * bridge, the clip container and the signal handlers first, and only then loads the address, so
 * nothing the page does at its start is missed. A message runs from the page's world through a DOM
 * event to the bridge's world and on to the core with the main frame's origin. The mode and
 * regions decide the clip rectangle, from which follow the web view's offset, the overlay's
 * allocation and the input shape, and each layout works these out again. Signals and the load
 * timer carry a bare pointer to the view, so the destructor cuts them off before it lets the
 * widgets go.
 */
#include "platform/linux/gtk_web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/linux/g_callback.h"

namespace qs::platform::linux_impl {
namespace {

// The script world of the message handler: page scripts never run in it.
constexpr const char* kBridgeWorld = "quillstone-bridge";
// Goes into the signal's detail, the handler's registration and both scripts; they must agree, or
// a page's messages do not arrive.
constexpr const char* kHandler = "quillstone";
constexpr const char* kCrashed = "the web content process ended";
// Stands in when WebKit's error is missing or has an empty message.
constexpr const char* kLoadFailed = "load failed";
constexpr const char* kTimedOut = "The request timed out.";

// The event that carries a page's text from its world to the bridge's; its
// name is drawn per view.
std::string event_name() { return fmt::format("quillstone-bridge-{:08x}{:08x}", g_random_int(), g_random_int()); }

// In the page's world of the top frame: the handler object a page expects,
// handing each body over to the bridge's world as a DOM event.
std::string page_script(const std::string& event) {
  // Doubled braces are fmt's escape for literal ones; {0} becomes the event name and {1} the
  // handler name. A `window.webkit` that already exists is left as it is, and the frozen,
  // non-configurable objects keep page scripts from swapping the handler afterwards.
  return fmt::format(R"js((() => {{
  if (window.webkit) return;
  const handler = Object.freeze({{
    postMessage(body) {{ document.dispatchEvent(new CustomEvent('{0}', {{detail: body}})); }}
  }});
  Object.defineProperty(window, 'webkit', {{
    value: Object.freeze({{messageHandlers: Object.freeze({{{1}: handler}})}}),
    writable: false, configurable: false
  }});
}})();)js",
                     event, kHandler);
}

// In the bridge's world of the top frame: string bodies go on to the native
// handler, anything else is dropped.
std::string bridge_script(const std::string& event) {
  // A page that posts an object is ignored, while the same object passed through JSON.stringify
  // gets through, since its body is then a string.
  return fmt::format(R"js(document.addEventListener('{0}', (event) => {{
  if (typeof event.detail === 'string') window.webkit.messageHandlers.{1}.postMessage(event.detail);
}});)js",
                     event, kHandler);
}

// The main frame's origin as "scheme://host/" or "scheme://host:port/"
// (no port when it is the scheme's default); none without a host.
std::optional<std::string> main_frame_origin(WebKitWebView* view) {
  // The address is null until a load has set one.
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return std::nullopt;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return std::nullopt;
  std::optional<std::string> text;
  const char* scheme = webkit_security_origin_get_protocol(origin);
  const char* host = webkit_security_origin_get_host(origin);
  const guint16 port = webkit_security_origin_get_port(origin);
  // An address without a host, such as about:blank, leaves the text empty. Port 8443 is written
  // out, while 443 under https comes back from WebKit as 0 and is left off. The strings belong to
  // the origin, so the text is built before the unref.
  if (scheme && host && *host)
    text = port == 0 ? fmt::format("{}://{}/", scheme, host) : fmt::format("{}://{}:{}/", scheme, host, port);
  webkit_security_origin_unref(origin);
  return text;
}

}  // namespace

// The signal handlers, with access to the view's state.
struct GtkWebView::Signals {
  static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // The value is borrowed from the result and must not be released here.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    // The origin is read when the message is delivered, and a message without one is dropped, so
    // the core gets an origin with each message.
    const auto origin = main_frame_origin(WEBKIT_WEB_VIEW(self->view_));
    if (!origin) return;
    gchar* body = jsc_value_to_string(value);
    if (body) self->core_.qs_rs_ui_message(origin->c_str(), body);
    g_free(body);
  }

  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
    // FALSE leaves responses to WebKit's own handling. It also guards the cast below, which fits
    // only navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* self = static_cast<GtkWebView*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri ? uri : "";
    // A request without an address is still put to the core, as an empty string.
    if (self->core_.qs_rs_ui_allows(url.c_str())) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // WebKit reports an ignored navigation as a failed load, which `failed` passes over. Only a
    // clicked link goes outside; a refused redirect or a script's navigation just ends here.
    webkit_policy_decision_ignore(decision);
    if (action && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
      self->core_.qs_rs_open_external(url.c_str());
    return TRUE;
  }

  // A page's request for a window of its own: its address goes out, no
  // view is made.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    self->core_.qs_rs_open_external(uri ? uri : "");
    return nullptr;
  }

  // TRUE on each path keeps WebKit from putting its own error page into the view.
  static gboolean failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // A navigation this view refused is no failure of the page.
    if (error &&
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return TRUE;
    // The time-out already reported the load it stopped.
    if (self->timed_out_) return TRUE;
    self->load_failed(error && error->message && *error->message ? error->message : kLoadFailed);
    return TRUE;
  }

  static void changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Only the first commit counts: it ends the time-out for good, and later navigations run
    // without one.
    if (event != WEBKIT_LOAD_COMMITTED || self->committed_) return;
    self->committed_ = true;
    if (self->timeout_source_) g_source_remove(self->timeout_source_);
    // Cleared so that the destructor does not remove a source that is already gone.
    self->timeout_source_ = 0;
  }

  static void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<GtkWebView*>(data)->load_failed(kCrashed);
  }

  static gboolean timed_out(gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten first.
    self->timeout_source_ = 0;
    if (self->committed_) return G_SOURCE_REMOVE;
    // Set before loading is stopped, because the stop can itself raise load-failed, and `failed`
    // needs the flag to avoid a second report.
    self->timed_out_ = true;
    self->load_failed(kTimedOut);
    webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(self->view_));
    return G_SOURCE_REMOVE;
  }

  // The clip container takes the clip rectangle of the content.
  static gboolean position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // FALSE leaves any other overlay child to its usual placement.
    if (child != self->clip_) return FALSE;
    // Worked out again at each overlay layout, so the clip follows a resized content without a new
    // call to `present`. Fractions are then cut off and sizes kept at 1 or more: a width of 100.7
    // gives 100, and 0 gives 1.
    self->place(gtk_widget_get_allocated_width(self->content_), gtk_widget_get_allocated_height(self->content_));
    const NSRect c = self->clip_rect_;
    *allocation = GdkRectangle{static_cast<int>(c.x), static_cast<int>(c.y), std::max(static_cast<int>(c.width), 1),
                               std::max(static_cast<int>(c.height), 1)};
    return TRUE;
  }

  static void clip_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
    static_cast<GtkWebView*>(data)->shape_input();
  }

  static void clip_realized(GtkWidget*, gpointer data) { static_cast<GtkWebView*>(data)->shape_input(); }
};

std::unique_ptr<GtkWebView> GtkWebView::start(WindowCore& core, GtkWidget* stack, GtkWidget* content,
                                              const char* url, std::chrono::milliseconds load_timeout) {
  if (!stack || !content || !url || !is_valid_utf8(url) || !g_uri_is_valid(url, G_URI_FLAGS_NONE, nullptr))
    return nullptr;
  std::unique_ptr<GtkWebView> view(new GtkWebView(core, stack, content));
  view->build(load_timeout);
  // Comes last, since the scripts run at document start and must already be in the content
  // manager.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view->view_), url);
  return view;
}

GtkWebView::GtkWebView(WindowCore& core, GtkWidget* stack, GtkWidget* content)
    : core_(core), stack_(stack), content_(content) {}

GtkWebView::~GtkWebView() {
  if (timeout_source_) g_source_remove(timeout_source_);
  // The stack is held without a reference, so it must still be alive when the view goes.
  if (position_handler_ && stack_) g_signal_handler_disconnect(stack_, position_handler_);
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    // Gives up only our own reference; the clip, as the parent, holds another until it is
    // destroyed below.
    g_object_unref(view_);
  }
  if (manager_) {
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_object_unref(manager_);
  }
  if (clip_) {
    g_signal_handlers_disconnect_by_data(clip_, this);
    // Destroying takes the clip out of the overlay and the web view down with it; the unref then
    // drops the reference taken in `build`.
    gtk_widget_destroy(clip_);
    g_object_unref(clip_);
  }
}

void GtkWebView::build(std::chrono::milliseconds load_timeout) {
  // The handler under its name, in the bridge's world only; the two scripts
  // that reach it, in the top frame only.
  auto* manager = webkit_user_content_manager_new();
  manager_ = manager;
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening.
  g_signal_connect(manager, (std::string("script-message-received::") + kHandler).c_str(),
                   callback(&Signals::message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kHandler, kBridgeWorld);
  // Both scripts must be given this one name, so it is drawn once here.
  const std::string event = event_name();
  WebKitUserScript* bridge =
      webkit_user_script_new_for_world(bridge_script(event).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  WebKitUserScript* page = webkit_user_script_new(page_script(event).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // Both run at document start, before the page's own scripts, so the handler is there for the
  // page's first call. The manager keeps its own references, and ours are dropped.
  webkit_user_content_manager_add_script(manager, bridge);
  webkit_user_content_manager_add_script(manager, page);
  webkit_user_script_unref(bridge);
  webkit_user_script_unref(page);

  // The clip: a window of its own clips the web view and takes input only
  // where the page shows; the overlay passes the rest through.
  clip_ = gtk_fixed_new();
  // A GtkFixed otherwise shares its parent's window, and `shape_input` would then shape the
  // parent's input. It has to be set before the widget is realized.
  gtk_widget_set_has_window(clip_, TRUE);
  // New widgets start with a floating reference; sinking it makes the pointer ours until the
  // destructor.
  g_object_ref_sink(clip_);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Drawn in software: the accelerated path of GTK 3 paints a view that its
  // clip cuts at a vertical offset (by the height cut off).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The content manager can be given only at construction, hence the property list.
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, "settings", settings,
                                  nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);
  // A fully transparent background lets the picture show wherever the page paints nothing.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &clear);
  gtk_fixed_put(GTK_FIXED(clip_), view_, 0, 0);

  g_signal_connect(view_, "decide-policy", callback(&Signals::decide), this);
  g_signal_connect(view_, "create", callback(&Signals::create), this);
  g_signal_connect(view_, "load-failed", callback(&Signals::failed), this);
  g_signal_connect(view_, "load-changed", callback(&Signals::changed), this);
  g_signal_connect(view_, "web-process-terminated", callback(&Signals::terminated), this);
  // Both run after the widget's own handling, so the clip's window exists by the time its input is
  // shaped.
  g_signal_connect_after(clip_, "size-allocate", callback(&Signals::clip_allocated), this);
  g_signal_connect_after(clip_, "realize", callback(&Signals::clip_realized), this);
  position_handler_ = g_signal_connect(stack_, "get-child-position", callback(&Signals::position), this);

  gtk_overlay_add_overlay(GTK_OVERLAY(stack_), clip_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(stack_), clip_, TRUE);
  // Only the web view is shown here; the clip's visibility belongs to `layout`, which keeps it
  // hidden in the starting mode.
  gtk_widget_show(view_);
  layout();
  // A time-out of zero or less sets no timer, and the load may then take as long as it likes.
  if (load_timeout.count() > 0)
    timeout_source_ = g_timeout_add(static_cast<guint>(load_timeout.count()), &Signals::timed_out, this);
}

void GtkWebView::place(int width, int height) {
  // With an 800 x 600 content and a clip at (100, 50), the web view keeps 800 x 600 and sits at
  // (-100, -50) in the clip. Page point (120, 70) thus falls at (20, 20) in the clip, which is
  // content point (120, 70) again.
  clip_rect_ = ui_clip(mode_, regions_, width, height);
  const NSRect frame = web_view_frame(clip_rect_, width, height);
  // The clip rectangle is stored by now, so a clip that only grows, its origin unchanged, still
  // gets its new size from the overlay's next allocation.
  if (frame == web_rect_) return;
  // The content's size at the clip's negated origin, inside the clip (a
  // change only: each one makes the clip lay out again).
  web_rect_ = frame;
  gtk_widget_set_size_request(view_, std::max(static_cast<int>(frame.width), 1),
                              std::max(static_cast<int>(frame.height), 1));
  gtk_fixed_move(GTK_FIXED(clip_), view_, static_cast<int>(frame.x), static_cast<int>(frame.y));
}

void GtkWebView::layout() {
  place(gtk_widget_get_allocated_width(content_), gtk_widget_get_allocated_height(content_));
  const bool shown = mode_ != kUiHidden && clip_rect_.width > 0 && clip_rect_.height > 0;
  gtk_widget_set_visible(clip_, shown);
  // Makes the overlay ask for the clip's position again, which is how the new rectangle becomes
  // its allocation.
  if (shown) gtk_widget_queue_resize(clip_);
  // Called directly as well, so that changed regions apply without waiting for that allocation.
  shape_input();
}

void GtkWebView::shape_input() {
  GdkWindow* window = clip_ ? gtk_widget_get_window(clip_) : nullptr;
  // Before the clip is realized there is no window to shape; `clip_realized` calls again once
  // there is.
  if (!window || !gtk_widget_get_realized(clip_)) return;
  // Input: the whole clip in mode 2, the regions in mode 1 (in the clip's
  // own coordinates, edges rounded outwards).
  cairo_region_t* input = cairo_region_create();
  if (mode_ == kUiWhole) {
    const cairo_rectangle_int_t all{0, 0, static_cast<int>(clip_rect_.width), static_cast<int>(clip_rect_.height)};
    cairo_region_union_rectangle(input, &all);
  } else if (mode_ == kUiRegions) {
    for (const NSRect& r : regions_) {
      // Written as a negation so that a NaN size is skipped along with zero and negative ones.
      if (!(r.width > 0 && r.height > 0)) continue;
      // With the clip at x 5, a region at x 10.4 and 20.2 wide starts at floor(5.4) = 5 and ends
      // at ceil(25.6) = 26, so it is 21 wide. Rounding the edges, not the width, keeps partly
      // covered pixels inside.
      const int left = static_cast<int>(std::floor(r.x - clip_rect_.x));
      const int top = static_cast<int>(std::floor(r.y - clip_rect_.y));
      const cairo_rectangle_int_t area{left, top, static_cast<int>(std::ceil(r.x + r.width - clip_rect_.x)) - left,
                                       static_cast<int>(std::ceil(r.y + r.height - clip_rect_.y)) - top};
      cairo_region_union_rectangle(input, &area);
    }
  }
  gdk_window_input_shape_combine_region(window, input, 0, 0);
  cairo_region_destroy(input);
}

void GtkWebView::post(const char* json) {
  if (!json || !is_valid_utf8(json)) return;
  // The text becomes part of the script's source, so it must be well-formed JSON. A page that has
  // not defined its receive function yet loses the message; nothing is queued, and no result is
  // waited for.
  const std::string script =
      std::string("window.__quillstoneReceive && window.__quillstoneReceive(") + json + ")";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebView::present(std::int32_t mode, const NSRect* regions, std::uint32_t count) {
  // The regions are copied, so the caller's array need only last for this call. Other modes leave
  // the list empty, and a null array counts as zero regions.
  regions_.clear();
  if (mode == kUiRegions && regions) regions_.assign(regions, regions + count);
  mode_ = ui_mode(mode, mode == kUiRegions && regions ? count : 0);
  layout();
  // Carries out a focus request made while the page was hidden, which `focus` could only note.
  if (wants_keys_ && mode_ != kUiHidden) gtk_widget_grab_focus(view_);
}

void GtkWebView::focus(bool to_page, GtkWidget* stream) {
  wants_keys_ = to_page;
  if (to_page) {
    if (mode_ != kUiHidden) gtk_widget_grab_focus(view_);
  } else if (stream) {
    gtk_widget_grab_focus(stream);
  }
  // Reports the outcome, not the request: asking for the page while it is hidden tells the core
  // false.
  core_.qs_rs_keyboard_focus(holds_keyboard());
}

// A hidden page does not hold the keyboard, even when it has been asked to. A page over the whole
// content also holds it when the web view took focus by itself, for example by a click; in the
// regions mode only an explicit request counts.
bool GtkWebView::holds_keyboard() const {
  if (mode_ == kUiHidden) return false;
  if (wants_keys_) return true;
  return mode_ == kUiWhole && gtk_widget_has_focus(view_);
}

std::string GtkWebView::address() const {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
  return uri ? uri : "";
}

void GtkWebView::end_web_process() { webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view_)); }

bool GtkWebView::covers(double x, double y) const { return ui_covers(mode_, regions_, x, y); }

// A failed load, the time-out and an ended web process all come through here. The reason may be
// the GError's own message, which lasts only as long as the signal call.
void GtkWebView::load_failed(const char* reason) { core_.qs_rs_ui_failed(reason); }

}  // namespace qs::platform::linux_impl
