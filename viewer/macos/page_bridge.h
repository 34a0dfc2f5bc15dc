// The core's end of the session page: what the window shell's web view
// reports (`qs_rs_ui_message`, `qs_rs_ui_allows`, `qs_rs_ui_failed`,
// `qs_rs_open_external`, `qs_rs_keyboard_focus`) reaches the shell and its
// page rules. The window's core forwards those five calls here.
//
// Texts from the window shell are read leniently: NULL as empty, bad UTF-8
// sequences replaced. Main thread only.
#pragma once

#include <optional>

#include "platform/window_shell.h"
#include "viewer/shell/policy.h"
#include "viewer/shell/shell.h"
#include "viewer/shell/window.h"

namespace qs::viewer::macos {

class PageBridge {
 public:
  // `source` is the page source the shell was made with (none: no page).
  PageBridge(shell::Shell& shell, shell::Window& window, platform::WindowShell& window_shell,
             std::optional<bridge::UiSource> source);

  // One page message with the page's origin: the shell checks and reads it.
  void qs_rs_ui_message(const char* origin, const char* body);
  // Whether the view may load `url`: never without a page source; the
  // page's own origin, or exactly "about:blank".
  bool qs_rs_ui_allows(const char* url) const;
  // The page failed to load or its process ended: the native menu takes over.
  void qs_rs_ui_failed(const char* reason);
  // A link out of the page: an http or https address opens with the system.
  void qs_rs_open_external(const char* url);
  // Whether the page holds the keyboard: the page hears of each change
  // ("feedback", "keyboard-focus"), the first one always.
  void qs_rs_keyboard_focus(bool page_has_focus);

 private:
  shell::Shell& shell_;
  shell::Window& window_;
  platform::WindowShell& window_shell_;
  std::optional<bridge::UiSource> source_;
  std::optional<bool> last_focus_;
};

}  // namespace qs::viewer::macos
