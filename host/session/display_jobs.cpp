/*
 * Runs the session's display work as display jobs on one shared cell and turns their results into
 * the session's own types. With the synthetic flag set, screen and window matches go to the base
 * class instead, while a layout request hands the flag on to its job. The unlock check reads the
 * cell directly, and only when its mutex is free.
 */
#include "host/session/display_jobs.h"

#include <algorithm>

#include "host/display/display_ops.h"
#include "protocol/monitor.h"

namespace qs::host::session {

namespace {

// A display index for the jobs: -1 for all displays.
std::int32_t job_index(std::uint32_t index) {
  // The clamp keeps a large index from turning negative in the cast, where it could be taken for
  // all displays: 0x80000000 becomes 0x7fffffff.
  return index == protocol::kAllDisplays ? -1 : static_cast<std::int32_t>(std::min<std::uint32_t>(index, 0x7fffffff));
}

}  // namespace

ScreenMatch SessionDisplayJobs::match_screen(const ScreenMatchRequest& r) {
  if (synthetic_) return DisplayState::match_screen(r);
  display::ScreenMatchResult m = display::match_screen_job(cell_, display::ViewerScreen{r.width, r.height, r.scale, r.refresh},
                                         job_index(r.display_index), r.max_height, r.fps);
  return {std::move(m.outcome), m.changed, m.virtual_id};
}

WindowMatch SessionDisplayJobs::match_window(std::uint32_t display_index, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t max_height) {
  if (synthetic_) return DisplayState::match_window(display_index, width, height, max_height);
  display::WindowMatchResult m = display::choose_mode_job(cell_, job_index(display_index), width, height, max_height);
  return {std::move(m.outcome), m.changed, m.virtual_id};
}

MatchOutcome<bool> SessionDisplayJobs::retry_virtual_display() {
  display::UnlockRetryResult r = display::retry_virtual_display_job(cell_);
  // The job reports one flag, which serves as both the outcome and the changed mark.
  return {r.changed, r.changed, r.virtual_id};
}

bool SessionDisplayJobs::unlocked_while_waiting() {
  // A running job may hold the mutex, so this gives up at once; false means only that no unlock
  // was seen this time.
  std::unique_lock lock(cell_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const display::SessionDisplay& d = cell_->display;
  if (!d.waiting_for_unlock || d.ended) return false;
  return !display::screen_is_locked(cell_->display.config());
}

Result<LayoutOutcome> SessionDisplayJobs::apply_layout(const LayoutRequest& request) {
  const bool match = request.mode == protocol::DisplayLayoutMode::Match;
  const std::int32_t index = job_index(request.display_index);
  // Any mode other than Match is run as a restore.
  display::LayoutResult r = display::apply_mode_job(cell_, match ? display::LayoutMode::match : display::LayoutMode::restore, index, request.width,
                                  request.height, request.max_height, synthetic_);
  if (!r.outcome) return fail(std::move(r.outcome).error());
  LayoutOutcome outcome;
  // The size is filled in for a match only; the restart mark follows the job's changed flag in
  // both modes.
  if (match) outcome.size = *r.outcome;
  outcome.restart = r.changed;
  return outcome;
}

std::function<std::shared_ptr<DisplayState>()> display_jobs_maker(std::function<display::DisplayServices()> services,
                                                                  bool synthetic) {
  // Each call of the maker calls the services function again, so every session gets a cell of its
  // own.
  return [services = std::move(services), synthetic]() -> std::shared_ptr<DisplayState> {
    return std::make_shared<SessionDisplayJobs>(services(), synthetic);
  };
}

}  // namespace qs::host::session
