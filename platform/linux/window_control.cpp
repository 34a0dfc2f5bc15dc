/*
 * Turns the requests of a test driver into a readout of the session window, or into a button click
 * or an answer to the file panel. A request is parsed and checked at once on the main thread, and
 * its answer is returned as text. What it sets off is not run there but posted to the main context
 * through soon(), so "ok" means accepted, not done. Posted work checks alive_ first, a token that
 * expires with the object, so work still queued at that point does nothing.
 */
#include "platform/linux/window_control.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/uri_list.h"

namespace qs::platform::linux_impl {
namespace {

// Tabs and line breaks of a shown text as spaces: the answer's lines and
// fields stay whole.
std::string control_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
  return text;
}

// The buttons of a dialog, in the order it shows them.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  // The search stops at a button, so the widgets inside it are not looked at and it is listed
  // once.
  if (GTK_IS_BUTTON(widget)) {
    out.push_back(widget);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  // forall also visits the internal children of composite widgets, which gtk_container_foreach
  // leaves out.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer found) { collect_buttons(child, *static_cast<std::vector<GtkWidget*>*>(found)); },
      &out);
}

std::vector<GtkWidget*> dialog_buttons(GtkWidget* dialog) {
  std::vector<GtkWidget*> out;
  collect_buttons(dialog, out);
  return out;
}

std::string window_title(GtkWidget* window) {
  const char* title = gtk_window_get_title(GTK_WINDOW(window));
  return title ? title : "";
}

std::string button_title(GtkWidget* button) {
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  return label ? label : "";
}

// A message dialog's text: its message, then its informative text.
std::string dialog_text(GtkWidget* dialog) {
  if (!GTK_IS_MESSAGE_DIALOG(dialog)) return window_title(dialog);
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  // g_object_get hands out copies of both strings, so they are freed once the text is built. With
  // the message "Quit?" and the informative text "Unsaved work" the result is "Quit? Unsaved
  // work".
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  std::string out = text ? text : "";
  if (secondary && *secondary) out += std::string(" ") + secondary;
  g_free(text);
  g_free(secondary);
  return out;
}

// The files a "panel choose" names: every word a "file://" URI of an
// existing regular file.
Result<std::vector<std::string>> chosen_files(std::string_view words) {
  std::vector<std::string> paths;
  while (!words.empty()) {
    const auto space = words.find(' ');
    const std::string_view uri = words.substr(0, space);
    words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
    if (uri.empty()) return fail("the file list has an empty entry");
    auto path = file_uri_path(uri);
    if (!path) return fail("\"" + std::string(uri) + "\" names no local file");
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes, while a directory or a pipe
    // does not.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(*path + " is not a file");
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return fail("no files named");
  return paths;
}

}  // namespace

WindowControl::WindowControl(GtkWindowShell& shell) : shell_(shell) {}

WindowControl::~WindowControl() = default;

Result<std::unique_ptr<WindowControl>> WindowControl::from_environment(GtkWindowShell& shell) {
  std::unique_ptr<WindowControl> control(new WindowControl(shell));
  // The handler keeps a plain pointer to the object that will own the server. Returning the
  // unique_ptr moves the ownership, not the object, so the pointer stays right.
  auto server = TestControl::from_environment(kWindowControlVariable, [self = control.get()](
                                                                         const ControlRequest& request) {
    return self->answer(request);
  });
  if (!server) return fail(server.error());
  // A null server without an error means that the variable is not set: the half-built control is
  // dropped and the caller gets null.
  if (!*server) return std::unique_ptr<WindowControl>();
  control->server_ = std::move(*server);
  return control;
}

void WindowControl::soon(std::function<void()> work) {
  strand_.post([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
    if (!alive.expired()) work();
  });
}

std::string WindowControl::answer(const ControlRequest& request) {
  // A dialog with two buttons reads "alert Quit?\tCancel\tOK\n". With nothing shown the answer is
  // the empty string.
  if (request.verb == "list" && request.argument.empty()) {
    std::string out;
    if (shell_.shown()) out += "window " + control_line(window_title(shell_.window())) + "\n";
    for (GtkWidget* dialog : shell_.open_dialogs()) {
      out += (dialog == shell_.sheet() ? "sheet " : "alert ") + control_line(dialog_text(dialog));
      for (GtkWidget* button : dialog_buttons(dialog)) out += "\t" + control_line(button_title(button));
      out += "\n";
    }
    if (GtkWidget* panel = shell_.file_panel())
      out += "panel " + control_line(window_title(panel)) + "\n";
    return out;
  }
  if (request.verb == "press") {
    // The front-most dialog first; the click goes after this answer, since
    // what it sets off may run dialogs of its own.
    const auto& open = shell_.open_dialogs();
    // Walks from the last opened dialog to the first, and goes on to an older one when the
    // front-most has no such button.
    for (auto dialog = open.rbegin(); dialog != open.rend(); ++dialog) {
      for (GtkWidget* button : dialog_buttons(*dialog)) {
        if (button_title(button) != request.argument) continue;
        // The reference keeps the button object in memory until the posted click, even if its
        // dialog is destroyed before that.
        g_object_ref(button);
        soon([button] {
          // Unless its dialog went meanwhile.
          if (gtk_widget_get_parent(button)) gtk_button_clicked(GTK_BUTTON(button));
          g_object_unref(button);
        });
        return "ok\n";
      }
    }
    return "error: no open dialog has the button \"" + request.argument + "\"\n";
  }
  if (request.verb == "panel") {
    if (!shell_.file_panel()) return "error: no file panel is open\n";
    std::optional<std::vector<std::string>> files;
    // "choose " is 7 characters long, so substr(7) starts at the first URI. For "cancel" files
    // stays nullopt, which is how the shell is told to cancel.
    if (request.argument.rfind("choose ", 0) == 0) {
      auto named = chosen_files(std::string_view(request.argument).substr(7));
      if (!named) return "error: " + named.error().to_string() + "\n";
      files = std::move(*named);
    } else if (request.argument != "cancel") {
      return "error: the panel is answered with \"cancel\" or \"choose <file URI> …\"\n";
    }
    soon([this, files = std::move(files)]() mutable { shell_.answer_file_panel(std::move(files)); });
    return "ok\n";
  }
  return "error: unknown request \"" + request.verb + "\"\n";
}

}  // namespace qs::platform::linux_impl
