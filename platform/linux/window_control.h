// The session window's test-control socket (test_control.h): opened only
// when QUILLSTONE_TEST_CONTROL names its path, so that a test driving the
// real window reads what it shows and answers its dialogs and its file
// panel. Requests:
//   "list": a line per thing shown, front-most last: "window <title>",
//     "alert <text>" or "sheet <text>" (the connection-failed sheet) with a
//     tab before each of its buttons, "panel <title>" for the file panel;
//   "press <button>": the front-most alert or sheet having the button is
//     answered as a click on it would;
//   "panel cancel": the file panel cancelled;
//   "panel choose <file URI> [<file URI> …]": the file panel answered with
//     these files (each a "file://" URI of an existing regular file; URIs
//     hold no spaces, so they are separated by one).
// Answers are "ok\n" or "error: <why>\n"; a dialog or the panel is answered
// right after the answer went out.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/linux/glib_main_strand.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/test_control.h"

namespace qs::platform::linux_impl {

inline constexpr const char* kWindowControlVariable = "QUILLSTONE_TEST_CONTROL";

class WindowControl {
 public:
  // The socket where the variable says, answering for `shell` (which
  // outlives it); none (and no error) without the setting. Main thread,
  // on the default GLib main context.
  static Result<std::unique_ptr<WindowControl>> from_environment(GtkWindowShell& shell);
  ~WindowControl();
  WindowControl(const WindowControl&) = delete;
  WindowControl& operator=(const WindowControl&) = delete;

  // The answer to one request (main thread).
  std::string answer(const ControlRequest& request);

 private:
  explicit WindowControl(GtkWindowShell& shell);
  // Runs `work` on the main context after this turn, unless this is gone.
  void soon(std::function<void()> work);

  GtkWindowShell& shell_;
  GlibMainStrand strand_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<TestControl> server_;
};

}  // namespace qs::platform::linux_impl
