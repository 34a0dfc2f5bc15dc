/*
 * Builds the window, the tray menu and the alerts from GTK widgets and passes their signals on to
 * the callbacks in `events`. The static handlers get the shell as their data, so the destructor
 * unhooks them before it takes the widgets down. `items_` follows the menu's entries in order, and
 * `alerts_` the open dialogs in the order they were asked. `frame_` is the frame last set, and
 * `window_frame` answers from it without asking the window manager. A menu entry is added blank
 * and gets its title and tag from a later `menu_set`.
 */
#include "platform/linux/gtk_app_shell.h"

#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>

namespace qs::platform::linux_impl {
namespace {

// The item's tag is kept on the item, offset by one so no tag reads as 0.
constexpr const char* kTagKey = "quillstone-tag";

struct Asked {
  std::function<void(int)> answer;
  std::optional<int> cancel_button;
  std::function<void()> closed;  // takes the alert off the shell's list
};

// The dialog owns its question: it goes when the dialog goes, answered or not.
constexpr const char* kAskedKey = "quillstone-asked";

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* asked = static_cast<Asked*>(data);
  // Taken out before the dialog is destroyed, since that can free `asked`.
  auto answer = std::move(asked->answer);
  // Buttons answer with their index from 0, while GTK's own responses are negative. With cancel
  // button 1, Escape therefore answers 1; with no cancel button it answers -1.
  const std::optional<int> cancel_button = asked->cancel_button;
  // Off the list before the answer runs, so an answer that lists the alerts or asks again does not
  // meet this one.
  if (asked->closed) asked->closed();
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Escape and the close button dismiss the dialog without a button.
  if (answer) answer(response >= 0 ? response : cancel_button.value_or(-1));
}

}  // namespace

GtkAppShell::GtkAppShell(GtkWidget* content, std::function<void()> refit, std::function<void()> end_loop)
    : refit_(std::move(refit)), end_loop_(std::move(end_loop)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The shell's own reference keeps the pointer valid until the destructor releases it.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Quillstone");
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
  // The width follows the content; only the height scrolls.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller_), GTK_SHADOW_NONE);
  gtk_widget_set_size_request(scroller_, static_cast<int>(frame_.w), static_cast<int>(frame_.h));
  if (content) gtk_container_add(GTK_CONTAINER(scroller_), content);
  gtk_container_add(GTK_CONTAINER(window_), scroller_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  g_signal_connect(menu_, "show", G_CALLBACK(on_menu_show), this);
  indicator_ = app_indicator_new("quillstone", "video-display", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator_) {
    app_indicator_set_icon_full(indicator_, "video-display", "Quillstone");
    app_indicator_set_title(indicator_, "Quillstone");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
}

GtkAppShell::~GtkAppShell() {
  // From here on no signal of these widgets can reach a shell that is half gone.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(menu_, this);
  for (GtkWidget* item : items_) g_signal_handlers_disconnect_by_data(item, this);
  if (indicator_) g_object_unref(indicator_);
  // Alerts still open go with the shell, unanswered.
  for (const auto& a : alerts_) gtk_widget_destroy(a.dialog);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

bool GtkAppShell::menu_separator_at(std::size_t index) const {
  return GTK_IS_SEPARATOR_MENU_ITEM(items_.at(index));
}

void GtkAppShell::menu_clear() {
  // Destroying an item also takes it out of the menu, so just the list of pointers is left to
  // clear.
  for (GtkWidget* item : items_) gtk_widget_destroy(item);
  items_.clear();
}

void GtkAppShell::menu_add(bool separator) {
  GtkWidget* item = separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label("");
  if (!separator) g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  gtk_widget_show(item);
  items_.push_back(item);
}

void GtkAppShell::menu_set(std::size_t index, std::string_view title, bool enabled, std::optional<int> tag) {
  GtkWidget* item = items_.at(index);
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return;
  const std::string text(title);
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
  // An entry without a tag stays grey even when `enabled` is true, as choosing it could report
  // nothing.
  gtk_widget_set_sensitive(item, enabled && tag.has_value());
  // Tag 4 is stored as 5 and `on_item` turns it back into 4. Tags must be 0 or more: -1 would be
  // stored as 0 and read as no tag.
  g_object_set_data(G_OBJECT(item), kTagKey, tag ? GINT_TO_POINTER(*tag + 1) : nullptr);
}

void GtkAppShell::set_tooltip(std::string_view text) {
  // Tray hosts show the indicator's title as its tooltip.
  if (indicator_) app_indicator_set_title(indicator_, std::string(text).c_str());
}

bool GtkAppShell::window_visible() const { return gtk_widget_get_visible(window_); }

void GtkAppShell::show_window() {
  gtk_widget_show_all(window_);
  // The window manager may place a window anew when it is shown again, so the position is asked
  // for each time.
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(frame_.x), static_cast<int>(frame_.y));
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkAppShell::hide_window() { gtk_widget_hide(window_); }

std::optional<ShellRect> GtkAppShell::usable_area() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  // The window's own monitor comes first, then the primary one, then the first in the list. A
  // window not yet realized has no `GdkWindow`, and a display may name no primary monitor.
  if (GdkWindow* gw = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gw);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return ShellRect{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.width),
                   static_cast<double>(area.height)};
}

ShellRect GtkAppShell::window_frame() const { return frame_; }

double GtkAppShell::title_bar_height() const {
  GdkWindow* gw = gtk_widget_get_window(window_);
  // An unmapped window has no frame to measure, so its title bar counts as 0.
  if (!gw || !gtk_widget_get_mapped(window_)) return 0;
  GdkRectangle outer{};
  gdk_window_get_frame_extents(gw, &outer);
  const int inner = gdk_window_get_height(gw);
  // An outer height of 537 around an inner 500 gives 37; a window without decorations gives 0.
  return outer.height > inner ? outer.height - inner : 0;
}

void GtkAppShell::set_window_frame(const ShellRect& frame) {
  frame_ = frame;
  // The frame includes the title bar: 500 high with a bar of 37 leaves 463 for the content. The
  // size calls below never get less than 1, however small the frame is.
  const int content = static_cast<int>(frame.h - title_bar_height());
  // A window that is not resizable takes its size from what its content requests, so this request
  // is what sets it.
  gtk_widget_set_size_request(scroller_, static_cast<int>(frame.w), content > 1 ? content : 1);
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(frame.w), content > 1 ? content : 1);
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(frame.x), static_cast<int>(frame.y));
  gtk_widget_queue_draw(window_);
}

void GtkAppShell::content_changed() {
  if (refit_) refit_();
}

void GtkAppShell::activate_app() {
  // A hidden window stays hidden; this only brings forward one that is showing.
  if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
}

// Returns at once; the answer comes later through `on_response`.
void GtkAppShell::ask(ShellAlert alert, std::function<void(int)> answer) {
  GtkWindow* parent = gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
  // The text goes through "%s" so that a percent sign in it is shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             alert.message.c_str());
  if (!alert.informative.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informative.c_str());
  const int count = static_cast<int>(alert.buttons.size());
  for (int i = 0; i < count; ++i) {
    // The button's index is its response id, which `on_response` passes on and
    // `press_alert_button` sends.
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), i);
    if (alert.destructive_button == i)
      gtk_style_context_add_class(gtk_widget_get_style_context(button), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
  }
  // An index outside the buttons is ignored: with two buttons, 0 and 1 count and 2 does not.
  const bool returns = alert.return_button && *alert.return_button >= 0 && *alert.return_button < count;
  if (returns) gtk_dialog_set_default_response(GTK_DIALOG(dialog), *alert.return_button);
  gtk_window_set_title(GTK_WINDOW(dialog), "Quillstone");
  // `closed` runs on a response only. When the destructor destroys the dialog, the question is
  // freed without it, so `alerts_` does not change while it is being walked.
  auto* asked = new Asked{std::move(answer), alert.cancel_button, [this, dialog] {
                            std::erase_if(alerts_, [dialog](const OpenAlert& a) { return a.dialog == dialog; });
                          }};
  g_object_set_data_full(G_OBJECT(dialog), kAskedKey, asked, [](gpointer a) { delete static_cast<Asked*>(a); });
  alerts_.push_back({dialog, alert});
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), asked);
  gtk_widget_show_all(dialog);
  // The Return button starts with the focus, so Return presses it.
  if (returns) gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), *alert.return_button));
  gtk_window_present(GTK_WINDOW(dialog));
}

std::vector<ShellAlert> GtkAppShell::open_alerts() const {
  std::vector<ShellAlert> out;
  for (const auto& a : alerts_) out.push_back(a.alert);
  return out;
}

bool GtkAppShell::press_alert_button(std::string_view title) {
  // Newest first, and an alert without such a button is passed over for the one behind it.
  for (auto a = alerts_.rbegin(); a != alerts_.rend(); ++a) {
    const auto& buttons = a->alert.buttons;
    const auto found = std::find(buttons.begin(), buttons.end(), title);
    if (found == buttons.end()) continue;
    // The dialog's answer goes out as its button's response.
    gtk_dialog_response(GTK_DIALOG(a->dialog), static_cast<gint>(found - buttons.begin()));
    // The response has already run `on_response`, which erased this entry, so `a` is no longer
    // valid and the loop must end here.
    return true;
  }
  return false;
}

bool GtkAppShell::choose_menu_item(std::string_view title) {
  for (GtkWidget* item : items_) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item) || !gtk_widget_is_sensitive(item)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (!label || title != label) continue;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    // The handler has run by now and may have rebuilt `items_`, so the loop must not go on.
    return true;
  }
  return false;
}

void GtkAppShell::terminate() {
  if (end_loop_) end_loop_();
}

void GtkAppShell::on_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkAppShell*>(data);
  const gint stored = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kTagKey));
  // 0 means the entry has no tag, so nothing is reported.
  if (stored > 0 && self->events.menu_chosen) self->events.menu_chosen(stored - 1);
}

void GtkAppShell::on_menu_show(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkAppShell*>(data);
  if (self->events.menu_opening) self->events.menu_opening();
}

gboolean GtkAppShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkAppShell*>(data)->hide_window();
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

gboolean GtkAppShell::on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* self = static_cast<GtkAppShell*>(data);
  // FALSE lets the key go on to the focused widget.
  if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
  // Lower case, so the shortcuts also work with Shift or Caps Lock.
  const guint key = gdk_keyval_to_lower(e->keyval);
  if (key == GDK_KEY_w) {
    self->hide_window();
    return TRUE;
  }
  if (key == GDK_KEY_q) {
    // This just asks; the loop ends when `terminate` is called.
    if (self->events.quit_requested) self->events.quit_requested();
    return TRUE;
  }
  return FALSE;
}

void GtkAppShell::on_active(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkAppShell*>(data);
  // The property also changes when the window loses the focus, so the new state is checked first.
  if (gtk_window_is_active(GTK_WINDOW(self->window_)) && self->events.became_active) self->events.became_active();
}

}  // namespace qs::platform::linux_impl
