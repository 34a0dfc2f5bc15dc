// The menu-bar app's shell: its status item with the status menu, its one
// main window, modal alerts and the end of its event loop (AppKit's status
// bar, NSWindow and NSAlert on macOS). The app fills the menu item by item so
// it can keep the items of an open menu; the window holds the app's painted
// content, which the shell only places. Linux (platform/linux/): GTK 3 with
// an Ayatana AppIndicator; the fake (platform/fake/) records everything and
// lets a test choose menu items and answer alerts.
//
// Geometry is in points, the origin at the top left of the screen, y down.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs::platform {

struct ShellRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const ShellRect&, const ShellRect&) = default;
};

// A modal question: the answer is the index of the chosen button, -1 when
// the alert went away otherwise.
struct ShellAlert {
  ShellAlert(std::string message = {}, std::string informative = {}, std::vector<std::string> buttons = {})
      : message(std::move(message)), informative(std::move(informative)), buttons(std::move(buttons)) {}
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
  // The button Return presses (none: Return presses none); the answer when
  // the alert is dismissed otherwise (Escape, its close button): that
  // button when set, else -1; a button drawn as destructive.
  std::optional<int> return_button = 0;
  std::optional<int> cancel_button;
  std::optional<int> destructive_button;
};

class AppShell {
 public:
  virtual ~AppShell() = default;

  // What the shell reports to the app, always on the main strand. Set
  // before the event loop runs.
  struct Events {
    // A menu item carrying `tag` was chosen.
    std::function<void(int tag)> menu_chosen;
    // The status menu is about to open.
    std::function<void()> menu_opening;
    // The app became the active one.
    std::function<void()> became_active;
    // The user asked the app to quit (its keyboard shortcut).
    std::function<void()> quit_requested;
  };
  Events events;

  // The status menu, item by item: separators and items. An item with a tag
  // sends it when chosen; one without is a disabled line of information.
  virtual std::size_t menu_size() const = 0;
  virtual bool menu_separator_at(std::size_t index) const = 0;
  virtual void menu_clear() = 0;
  virtual void menu_add(bool separator) = 0;
  virtual void menu_set(std::size_t index, std::string_view title, bool enabled, std::optional<int> tag) = 0;
  // Whether the status item exists (and so can carry a tooltip).
  virtual bool has_status_item() const = 0;
  virtual void set_tooltip(std::string_view text) = 0;

  // The main window: built hidden at start, never destroyed; its close
  // button only hides it.
  virtual bool window_visible() const = 0;
  // Shows the window, makes it the key window and brings it to the front.
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // The usable area of the window's screen (or the main one); none without
  // a screen.
  virtual std::optional<ShellRect> usable_area() const = 0;
  // The window's outer frame and the height of its title bar above the
  // content.
  virtual ShellRect window_frame() const = 0;
  virtual double title_bar_height() const = 0;
  // Places the window's outer frame and redraws it, without animation.
  virtual void set_window_frame(const ShellRect& frame) = 0;
  // The window's content changed: redraw it at its new size.
  virtual void content_changed() = 0;

  // Brings the app forward.
  virtual void activate_app() = 0;
  // Shows `alert` (over the main window when it is visible); `answer` gets
  // the button once, on the main strand.
  virtual void ask(ShellAlert alert, std::function<void(int button)> answer) = 0;
  // Ends the event loop; the app ends.
  virtual void terminate() = 0;
};

}  // namespace qs::platform
