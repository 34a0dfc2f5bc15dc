/*
 * Ends the session of a viewer that stays away and streams the host's pointer position to the
 * viewer. The pointer loop runs the display and pointer hooks on the blocking pool, turns the
 * result into fractions with pointer_fraction, and sends it over the data channel. The caller
 * controls the loop through two shared atomics, which are read again on each pass.
 */
#include "host/session/away.h"

#include <algorithm>
#include <cmath>

#include "base/async.h"
#include "host/session/blocking.h"
#include "host/session/control_send.h"
#include "protocol/log_text.h"
#include "protocol/monitor.h"

namespace qs::host::session {

namespace {

struct Area {
  double x0, y0, x1, y1;
};

// Guards the division in area_of: a zero, negative, infinite or NaN scale counts as 1.
double usable_scale(double s) { return std::isfinite(s) && s > 0 ? s : 1.0; }

Area area_of(const capture::DisplayEntry& d) {
  const double s = usable_scale(d.scale);
  // The origin is used as it is and only the size is divided by the scale: x 1920, width 3840 and
  // scale 2 span 1920 to 3840.
  return {static_cast<double>(d.x), static_cast<double>(d.y), d.x + d.width / s, d.y + d.height / s};
}

}  // namespace

// Nothing here checks whether the viewer has come back, so the owner must abort the task to keep
// the session.
asio::awaitable<void> viewer_away_timer(std::string session_id, Sender<std::string> session_end, Clock& clock) {
  co_await sleep_for(clock, kAwayLimit);
  log_session(log::Level::info, "the viewer stayed in the background for a minute: ending the session",
              {log::field("session", protocol::escape_for_log(session_id))});
  auto sending = session_end.send(std::move(session_id));
  (void)co_await std::move(sending);
}

std::optional<std::pair<double, double>> pointer_fraction(const std::vector<capture::DisplayEntry>& displays,
                                                          std::uint32_t selected, double x, double y) {
  std::optional<Area> area;
  if (selected == protocol::kAllDisplays) {
    // Grows one box around all displays, so gaps between them count as part of the area.
    for (const auto& d : displays) {
      const Area a = area_of(d);
      if (!area)
        area = a;
      else
        area = Area{std::min(area->x0, a.x0), std::min(area->y0, a.y0), std::max(area->x1, a.x1),
                    std::max(area->y1, a.y1)};
    }
  } else {
    auto it = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.index == selected; });
    if (it == displays.end())
      it = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.primary; });
    if (it != displays.end()) area = area_of(*it);
  }
  if (!area) return std::nullopt;
  const double w = area->x1 - area->x0, h = area->y1 - area->y0;
  // Written as negated comparisons so that a NaN size is rejected too.
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  // With an area from 1920 to 3840, x = 2880 gives (2880 - 1920) / 1920 = 0.5.
  const double fx = (x - area->x0) / w, fy = (y - area->y0) / h;
  if (!std::isfinite(fx) || !std::isfinite(fy)) return std::nullopt;
  return std::pair{std::clamp(fx, 0.0, 1.0), std::clamp(fy, 0.0, 1.0)};
}

asio::awaitable<void> tick_task(std::shared_ptr<datachannel::DataChannel> channel,
                                std::shared_ptr<const std::atomic<std::uint32_t>> selected_display,
                                std::shared_ptr<const std::atomic<bool>> pointer_follow, SessionHooks hooks,
                                Clock& clock) {
  Interval ticker(clock, kFollowPeriod);
  std::vector<capture::DisplayEntry> displays;
  std::optional<Instant> refreshed_at;
  std::optional<std::pair<double, double>> last_position;
  for (;;) {
    (void)co_await ticker.tick();
    if (!pointer_follow->load()) {
      // Forgetting the position makes the first one after following resumes go out even if the
      // pointer has not moved.
      last_position.reset();
      continue;
    }
    if (!refreshed_at || clock.now() - *refreshed_at > kDisplayRefresh) {
      auto listing = on_pool(hooks.list_displays, Result<std::vector<capture::DisplayEntry>>(fail("job failed")));
      auto listed = co_await std::move(listing);
      if (listed) displays = std::move(*listed);
      // Set after a failed listing as well, so the old list stays in use and the next try waits
      // for the refresh period.
      refreshed_at = clock.now();
    }
    auto locating = on_pool(hooks.pointer_location_job, std::optional<platform::PointerLocation>());
    auto location = co_await std::move(locating);
    if (!location) continue;
    auto position = pointer_fraction(displays, selected_display->load(), location->x, location->y);
    if (!position) continue;
    // Compares with the last position sent, not the last one seen, so slow movement adds up: steps
    // of 0.0004 are sent at the third, at 0.0012.
    if (last_position && std::fabs(position->first - last_position->first) < 0.001 &&
        std::fabs(position->second - last_position->second) < 0.001)
      continue;
    last_position = position;
    const protocol::ControlMessage message = protocol::ControlMessage::Pointer{position->first, position->second};
    auto sending = send_control(channel, message);
    if (!co_await std::move(sending)) co_return;
  }
}

}  // namespace qs::host::session
