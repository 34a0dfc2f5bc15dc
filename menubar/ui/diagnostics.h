// The diagnostics window: a status card with the app's summary and the
// result of an on-demand capture check, and a log card with the live tail
// of the host agent's log, re-read on every 2-second tick while visible and
// redrawn only when what it shows changes. Reading pauses while the user
// has text selected or has scrolled up more than 4 points. The window knows
// nothing of the app: the app hands it four operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "menubar/ui/controls.h"
#include "menubar/ui/host_log.h"
#include "menubar/ui/text_view.h"
#include "platform/main_strand.h"
#include "platform/pasteboard.h"

namespace qs::menubar {

struct DiagnosticsOperations {
  std::function<std::string()> summary;
  std::function<std::optional<std::string>()> log_path;
  std::function<bool()> can_check_capture;
  // Runs the capture check; calls back once, on the main thread, with its
  // output.
  std::function<void(std::function<void(std::string)>)> run_capture;
  // Reads the log tail; the app runs it on its blocking pool and calls back
  // on the main thread. None reads here, at once.
  std::function<void(std::function<void()> read, std::function<void()> done)> off_main;
  // The current time in seconds since 1970; none takes the system clock.
  std::function<std::int64_t()> now;
  // Where the 2-second refresh timer runs while the window is open; none
  // runs no timer (offscreen rendering).
  platform::MainStrand* strand = nullptr;
  // "Host log folder": shows an existing file selected in the file manager,
  // or opens a folder. None does nothing.
  std::function<void(const std::string& file)> reveal_file;
  std::function<void(const std::string& folder)> open_folder;
};

class DiagnosticsWindow : public std::enable_shared_from_this<DiagnosticsWindow> {
 public:
  static constexpr std::string_view kTitle = "Quillstone diagnostics";
  static constexpr std::chrono::seconds kRefreshEvery{2};
  static std::shared_ptr<DiagnosticsWindow> create(DiagnosticsOperations operations);
  ~DiagnosticsWindow();

  Window& window() { return window_; }
  const std::shared_ptr<WindowBackground>& content() const { return content_; }
  ScrollTextView& status_text() { return *status_text_; }
  ScrollTextView& log_text() { return *log_text_; }
  PaletteButton& check_button() { return *check_; }
  PaletteButton& refresh_button() { return *refresh_; }
  PaletteButton& copy_button() { return *copy_all_; }
  PaletteButton& folder_button() { return *folder_; }
  CheckboxView& wrap_box() { return *wrap_; }
  CardView& log_card() { return *log_card_; }
  TextLabel& live() { return *live_; }
  const std::string& live_text() const { return live_->text(); }

  std::vector<LogRow> rows;
  const std::optional<std::string>& shown() const { return shown_; }
  bool checking() const { return checking_; }
  // Where "Copy all" writes; none reports a failure.
  platform::Pasteboard* pasteboard = nullptr;

  void present();
  void close();
  bool is_open() const { return open_; }
  // The refresh timer is armed (from `present` until `close`).
  bool timer_armed() const { return timer_.has_value(); }
  // The 2-second timer's tick: only while open.
  void tick();
  void load_log(bool force);
  void show_log(const std::optional<std::string>& path, const std::optional<std::vector<std::string>>& lines,
                const std::optional<std::string>& failure, bool force);
  void fill_status();
  void check_capture();
  void copy_everything();
  // "Host log folder": the log file shown selected when it exists, else its
  // folder (made first, with any missing parents) opened.
  void open_folder();
  void layout_content();
  void apply_wrap();
  void toggle_wrap();
  void set_live(const std::string& text);
  // The plain text "Copy all" puts on the pasteboard.
  std::string everything() const;

 private:
  explicit DiagnosticsWindow(DiagnosticsOperations operations);
  void build();
  std::int64_t now() const;
  std::string clock_text() const;
  void arm_timer();

  DiagnosticsOperations ops_;
  Window window_{{0, 0, 900, 640}};
  std::shared_ptr<WindowBackground> content_;
  TextLabel* status_heading_ = nullptr;
  TextLabel* log_heading_ = nullptr;
  PaletteButton* check_ = nullptr;
  PaletteButton* refresh_ = nullptr;
  PaletteButton* copy_all_ = nullptr;
  PaletteButton* folder_ = nullptr;
  CheckboxView* wrap_ = nullptr;
  bool wrap_on_ = true;
  CardView* status_card_ = nullptr;
  CardView* log_card_ = nullptr;
  ScrollTextView* status_text_ = nullptr;
  ScrollTextView* log_text_ = nullptr;
  TextLabel* live_ = nullptr;
  std::optional<std::string> shown_;
  std::string capture_;
  bool checking_ = false;
  bool open_ = false;
  std::optional<platform::MainStrand::TimerId> timer_;
};

}  // namespace qs::menubar
