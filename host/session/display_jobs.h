// The session's display as the display module keeps it: the session's
// `SessionDisplay` behind its mutex, changed only by the display jobs, which
// the session runs on the blocking pool. The media task's jobs (screen and
// window match, the retry after an unlock) take `cell()`.
#pragma once

#include <functional>
#include <memory>

#include "host/display/jobs.h"
#include "host/session/shared.h"

namespace qs::host::session {

class SessionDisplayJobs final : public DisplayState {
 public:
  // `synthetic`: QUILLSTONE_SYNTHETIC is set (no layout match).
  SessionDisplayJobs(display::DisplayServices services, bool synthetic)
      : cell_(std::make_shared<display::DisplayCell>(std::move(services))), synthetic_(synthetic) {}

  void restore() override { restore_display_job(cell_); }
  Result<LayoutOutcome> apply_layout(const LayoutRequest& request) override;
  void choose_display(std::uint32_t index) override { display::choose_display_job(cell_, index); }
  Result<void> undo_layout_match() override { return display::undo_layout_job(cell_); }
  std::optional<std::uint32_t> virtual_id() override { return display::try_virtual_id(cell_); }
  ScreenMatch match_screen(const ScreenMatchRequest& request) override;
  WindowMatch match_window(std::uint32_t display_index, std::uint32_t width, std::uint32_t height,
                           std::uint32_t max_height) override;
  MatchOutcome<bool> retry_virtual_display() override;
  bool unlocked_while_waiting() override;

  const display::SharedDisplay& cell() const { return cell_; }

 private:
  display::SharedDisplay cell_;
  bool synthetic_;
};

// What a session builder calls to give each session its display: display
// jobs on what `services` returns (called once per session).
std::function<std::shared_ptr<DisplayState>()> display_jobs_maker(std::function<display::DisplayServices()> services,
                                                                  bool synthetic);

}  // namespace qs::host::session
