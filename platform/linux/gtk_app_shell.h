// The app shell on GTK 3: an Ayatana AppIndicator status item whose GtkMenu
// is the status menu, the main window (titled "Quillstone", not resizable,
// hidden instead of closed; Ctrl+W hides it, Ctrl+Q asks the app to quit)
// scrolling the app's content widget, and alerts as modal message dialogs.
// Alerts: Return presses only the alert's Return button, Escape gives its
// cancel button.
// Without a tray host the indicator shows nowhere; the menu still exists
// and works as a GtkMenu.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/app_shell.h"

typedef struct _AppIndicator AppIndicator;

namespace qs::platform::linux_impl {

class GtkAppShell final : public AppShell {
 public:
  // `content`: the main window's content (taken into the window); `refit`:
  // sizes it to the app's content; `end_loop`: ends the event loop.
  GtkAppShell(GtkWidget* content, std::function<void()> refit, std::function<void()> end_loop);
  ~GtkAppShell() override;
  GtkAppShell(const GtkAppShell&) = delete;
  GtkAppShell& operator=(const GtkAppShell&) = delete;

  std::size_t menu_size() const override { return items_.size(); }
  bool menu_separator_at(std::size_t index) const override;
  void menu_clear() override;
  void menu_add(bool separator) override;
  void menu_set(std::size_t index, std::string_view title, bool enabled, std::optional<int> tag) override;
  bool has_status_item() const override { return indicator_ != nullptr; }
  void set_tooltip(std::string_view text) override;
  bool window_visible() const override;
  void show_window() override;
  void hide_window() override;
  std::optional<ShellRect> usable_area() const override;
  ShellRect window_frame() const override;
  double title_bar_height() const override;
  void set_window_frame(const ShellRect& frame) override;
  void content_changed() override;
  void activate_app() override;
  void ask(ShellAlert alert, std::function<void(int button)> answer) override;
  void terminate() override;

  // The alerts open now, the front-most last (what the test-control
  // socket lists).
  std::vector<ShellAlert> open_alerts() const;
  // Presses the button titled `title` of the front-most alert that has
  // one, as a click would; false when no open alert has it.
  bool press_alert_button(std::string_view title);
  // Chooses the enabled status-menu item titled `title`, as a click would;
  // false when there is none.
  bool choose_menu_item(std::string_view title);

  GtkWidget* menu() const { return menu_; }
  GtkWidget* window() const { return window_; }

 private:
  static void on_item(GtkMenuItem* item, gpointer self);
  static void on_menu_show(GtkWidget*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);

  GtkWidget* window_ = nullptr;
  GtkWidget* scroller_ = nullptr;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::vector<GtkWidget*> items_;
  struct OpenAlert {
    GtkWidget* dialog;
    ShellAlert alert;
  };
  std::vector<OpenAlert> alerts_;
  std::function<void()> refit_;
  std::function<void()> end_loop_;
  ShellRect frame_{0, 0, 600, 500};
};

}  // namespace qs::platform::linux_impl
