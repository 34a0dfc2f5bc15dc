#include "host/session/display_jobs.h"

#include <algorithm>

namespace qs::session {

Result<LayoutOutcome> SessionDisplayJobs::apply_layout(const LayoutRequest& request) {
  const bool match = request.mode == protocol::DisplayLayoutMode::Match;
  const std::int32_t index = request.display_index == kAllDisplays
                                 ? -1
                                 : static_cast<std::int32_t>(std::min<std::uint32_t>(request.display_index, 0x7fffffff));
  LayoutResult r = apply_mode_job(cell_, match ? LayoutMode::match : LayoutMode::restore, index, request.width,
                                  request.height, request.max_height, synthetic_);
  if (!r.outcome) return fail(std::move(r.outcome).error());
  LayoutOutcome outcome;
  if (match) outcome.size = *r.outcome;
  outcome.restart = r.changed;
  return outcome;
}

std::function<std::shared_ptr<DisplayState>()> display_jobs_maker(std::function<display::DisplayServices()> services,
                                                                  bool synthetic) {
  return [services = std::move(services), synthetic]() -> std::shared_ptr<DisplayState> {
    return std::make_shared<SessionDisplayJobs>(services(), synthetic);
  };
}

}  // namespace qs::session
