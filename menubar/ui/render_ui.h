// The window rendering mode (`--render-ui <directory>`): after the checks,
// renders the main window of the eleven fixture states in light and dark at
// scales 1 and 2 to PNG files from offscreen cairo surfaces, writes the text
// dump of each window and of each status menu, renders the further windows
// the same way, and ends with "result.txt" listing every file written.
// On the first error it writes only "error.txt" and "result.txt" ("FAIL").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "menubar/services/launcher.h"
#include "menubar/ui/view.h"

namespace qs::menubar {

// An error of the app's own domain "Quillstone" (code 1: a bitmap, 2: a
// PNG, 3: a failed build check) or one passed on unchanged.
struct AppFailure {
  std::optional<int> code;
  Error error;
  // As the platform prints an error value: domain, code and text for the
  // app's own errors, the text with its causes for others.
  std::string description() const;
};
AppFailure app_failure(int code, std::string text);

namespace render_ui {

// A further window to render: its file stem ("advanced", "diagnostics")
// and its content view, made when the other windows are rendered.
struct OtherWindow {
  std::string name;
  std::shared_ptr<PaintedView> content;
  // Called once the images are written (the sheet finishes unsaved).
  std::function<void()> finish;
};

struct Options {
  // The host-answer contract check run first; none skips it.
  std::function<Result<void, AppFailure>()> check_host_answers;
  // Makes the further windows; none renders none.
  std::function<Result<std::vector<OtherWindow>, AppFailure>()> other_windows;
};

// The options of the program's mode: the host-answer contract check first;
// the further windows are the advanced
// settings sheet (of the linked fixture status, host running) and the
// diagnostics window with the fixture summary and log lines.
Options standard_options();

// The exit status: 0 when every file was written, 1 on the first error.
int run(const std::string& directory, const Options& options);

// The heartbeat rule on three ages: 0 and 140 000 ms show online,
// 151 000 ms does not.
Result<void, AppFailure> check_online_window();

// The PNG bytes of a view drawn at `scale` pixels per point.
Result<std::string, AppFailure> png(PaintedView& view, int scale);

// The text dump of a main window and of a status menu.
std::string window_dump(const std::string& state, double width, double content_height,
                        const std::vector<std::string>& lines);
std::string menu_dump(const Snapshot& snapshot);

}  // namespace render_ui
}  // namespace qs::menubar
