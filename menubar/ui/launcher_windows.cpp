// The app object's windows that need the painted UI: the advanced settings
// sheet wired to the app, the diagnostics window with the app's operations. (The rest of the app object lives with the
// services; this part links only into programs that draw.)
#include <thread>

#include "menubar/services/launcher.h"
#include "menubar/ui/diagnostics.h"
#include "menubar/ui/presenter.h"
#include "menubar/ui/sheet.h"

namespace qs::menubar {

std::unique_ptr<AdvancedSheet> Launcher::advanced_sheet() {
  if (busy || stopping || !status) return nullptr;
  auto sheet = std::make_unique<AdvancedSheet>(*status, host_pid().has_value());
  std::weak_ptr<Launcher> weak = weak_from_this();
  sheet->on_close = [weak](std::optional<std::vector<std::string>> words) {
    auto self = weak.lock();
    if (self && words) self->save_settings(std::move(*words));
  };
  return sheet;
}

std::string Launcher::diagnostics_summary() { return presenter::diagnostics_summary(snapshot()); }

void Launcher::show_diagnostics() {
  if (!diagnostics) {
    std::weak_ptr<Launcher> weak = weak_from_this();
    platform::MainStrand* strand = platform_.strand;
    DiagnosticsOperations ops;
    ops.summary = [weak] {
      auto self = weak.lock();
      return self ? self->diagnostics_summary() : std::string();
    };
    ops.log_path = [weak]() -> std::optional<std::string> {
      auto self = weak.lock();
      return self ? self->diagnostics_log_path() : std::nullopt;
    };
    ops.can_check_capture = [weak] {
      auto self = weak.lock();
      return self && self->diagnostics_can_check_capture();
    };
    ops.run_capture = [weak](std::function<void(std::string)> done) {
      if (auto self = weak.lock()) self->run_capture_check(std::move(done));
    };
    // The tail is read off the strand: a slow disk never holds the window.
    ops.off_main = [poster = poster_](std::function<void()> read, std::function<void()> done) {
      std::thread([poster, read = std::move(read), done = std::move(done)]() mutable {
        read();
        poster->post(std::move(done));
      }).detach();
    };
    ops.now = [strand] {
      return std::chrono::duration_cast<std::chrono::seconds>(strand->clock().wall_now().time_since_epoch()).count();
    };
    ops.strand = strand;
    ops.reveal_file = platform_.reveal_file;
    ops.open_folder = platform_.open_folder;
    diagnostics = DiagnosticsWindow::create(std::move(ops));
    diagnostics->pasteboard = platform_.pasteboard;
  }
  diagnostics->present();
  if (platform_.present_diagnostics) platform_.present_diagnostics(*diagnostics);
  if (platform_.activate_app) platform_.activate_app();
}

}  // namespace qs::menubar
