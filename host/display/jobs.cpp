/*
 * Carries out display changes for a session, each holding the mutex of the shared display state
 * from start to finish. Most work goes through locked, which also reports whether the change
 * counter moved. Matching a viewer's screen stores the viewer's details first; unlock retries and
 * monitor choices later build on them. A virtual display is preferred, with switching the physical
 * one as the fallback.
 */
#include "host/display/jobs.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "host/display/display_ops.h"

namespace qs::host::display {
namespace {


// Runs `body` on the locked display state; `changed` from the counter.
template <class F>
auto locked(const SharedDisplay& cell, F&& body) {
  // Held while body runs, including helper starts and mode switches, so other jobs on the same
  // cell wait that long. body must not lock the cell again, and its result type needs a changed
  // member.
  std::lock_guard lock(cell->mutex);
  SessionDisplay& s = cell->display;
  const std::uint64_t before = s.changes;
  auto result = body(s);
  result.changed = s.changes != before;
  return result;
}

// Dereferences s.viewer, so callers make sure it is set.
VirtualMode viewer_mode(const SessionDisplay& s) {
  return VirtualMode::for_viewer(s.viewer->width, s.viewer->height, s.max_height, s.viewer->scale,
                                 s.viewer->refresh, s.max_fps);
}

}  // namespace

ScreenMatchResult match_screen_job(const SharedDisplay& cell, ViewerScreen screen, std::int32_t display_index,
                                   std::uint32_t max_height, std::uint32_t max_fps) {
  return locked(cell, [&](SessionDisplay& s) {
    ScreenMatchResult r;
    // The inner lambda lets each case return early while virtual_id is still filled in afterwards,
    // on success and on failure.
    r.outcome = [&]() -> Result<std::string> {
      if (s.ended) return fail("The session has ended");
      if (!display::virtual_dimensions_ok(screen.width, screen.height)) return fail("Invalid viewer dimensions");
      // Stored before anything is tried, because retry_virtual_display_job and choose_display_job
      // need these values even when this attempt fails.
      s.viewer = ViewerDisplay{screen.scale, screen.width, screen.height, screen.refresh};
      s.display_index = display_index;
      s.max_height = max_height;
      s.max_fps = max_fps;
      const VirtualMode v = viewer_mode(s);
      // A negative index names no single display, so the shortcut is skipped. Otherwise points and
      // pixel width must both agree: a display 1440 points and 1440 pixels wide does not match a
      // viewer mode of 1440 points and 2880 pixels. Errors in these lookups just lead on to the
      // helper.
      if (display_index >= 0) {
        if (auto d = display::layout_display(s.config(), static_cast<std::uint32_t>(display_index))) {
          if (auto m = display::current_mode(s.config(), *d);
              m && m->width == v.width && m->height == v.height && m->pixels == v.pixel_width()) {
            return fmt::format("the display's own mode ({}x{} already matches)", m->width, m->height);
          }
        }
      }
      auto started = s.start_helper(v);
      if (started) return started;
      // Asked after the helper has failed, since the answer decides the fallback: on a locked
      // screen the job reports success and leaves the rest to retry_virtual_display_job.
      if (display::screen_is_locked(s.config())) {
        QS_WARN("display", "virtual display unavailable on the lock screen ({}); retrying after unlock",
                started.error().to_string());
        s.waiting_for_unlock = true;
        return std::string("waiting for unlock to create the virtual display");
      }
      QS_WARN("display", "virtual display unavailable ({}); switching the physical display instead",
              started.error().to_string());
      return s.match_physical_screen(s.display_index);
    }();
    r.virtual_id = s.virtual_id;
    return r;
  });
}

WindowMatchResult choose_mode_job(const SharedDisplay& cell, std::int32_t display_index, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t max_height) {
  return locked(cell, [&](SessionDisplay& s) {
    WindowMatchResult r;
    r.outcome = s.choose_mode(display_index, width, height, max_height);
    r.virtual_id = s.virtual_id;
    return r;
  });
}

UnlockRetryResult retry_virtual_display_job(const SharedDisplay& cell) {
  return locked(cell, [&](SessionDisplay& s) {
    UnlockRetryResult r;
    // While the screen is still locked the flag stays set, so a later call can try again.
    if (s.waiting_for_unlock && !s.ended && !display::screen_is_locked(s.config())) {
      // Cleared before the attempt, so each wait leads to one retry, whatever its outcome.
      // Failures from here on are logged, not returned.
      s.waiting_for_unlock = false;
      if (s.viewer && display::virtual_dimensions_ok(s.viewer->width, s.viewer->height)) {
        if (auto started = s.start_helper(viewer_mode(s))) {
          QS_INFO("display", "after unlock: {}", *started);
        } else {
          QS_WARN("display",
                  "virtual display still unavailable after unlock ({}); switching the physical display instead",
                  started.error().to_string());
          if (auto m = s.match_physical_screen(s.display_index); !m) {
            QS_WARN("display", "could not match the viewer's screen: {}", m.error().to_string());
          }
        }
      }
    }
    r.virtual_id = s.virtual_id;
    return r;
  });
}

LayoutResult apply_mode_job(const SharedDisplay& cell, LayoutMode mode, std::int32_t display_index,
                            std::uint32_t width, std::uint32_t height, std::uint32_t max_height, bool synthetic) {
  return locked(cell, [&](SessionDisplay& s) {
    LayoutResult r;
    // Tested before synthetic, so an earlier match can be undone on a synthetic host too.
    if (mode == LayoutMode::restore) {
      auto undone = s.undo_layout_match();
      if (!undone) r.outcome = fail(std::move(undone).error());
    } else if (synthetic) {
      r.outcome = fail("Desktop layout matching is not available on this host yet");
    } else {
      r.outcome = s.choose_mode(display_index, width, height, max_height);
    }
    return r;
  });
}

void restore_display_job(const SharedDisplay& cell) {
  // Exists to give locked the changed member it writes to; the result is discarded.
  struct Nothing {
    bool changed = false;
  };
  locked(cell, [](SessionDisplay& s) {
    s.restore();
    return Nothing{};
  });
}

void choose_display_job(const SharedDisplay& cell, std::uint32_t index) {
  constexpr std::uint32_t kAll = 4294967295u;
  std::lock_guard lock(cell->mutex);
  SessionDisplay& s = cell->display;
  // kAll is stored as -1, the negative index that match_screen_job treats as no single display.
  // Other values are capped to stay positive as int32: 3000000000 becomes 2147483647.
  if (s.viewer) s.display_index = index == kAll ? -1 : static_cast<std::int32_t>(std::min<std::uint32_t>(index, 0x7fffffff));
  // While a virtual mode is in use, the physical displays are left as they are.
  if (s.virtual_mode) return;
  const auto warn = [index](const Error& e) {
    QS_WARN("quillstone_host::session", "display for monitor {}: {}", index, e.to_string());
  };
  // Taken out of the state at once, so the earlier switch is undone at most one time, even if a
  // step below fails.
  if (auto change = std::exchange(s.mode_change, std::nullopt)) {
    auto now = display::current_mode(s.config(), change->display);
    if (!now) return warn(now.error());
    // The old mode returns only if the display still has the one applied here; a mode set by
    // someone else since then is kept.
    if (*now == change->applied) {
      if (auto back = display::set_mode(s.config(), change->display, change->before); !back) return warn(back.error());
      // Counted by hand, as this job does not go through locked.
      ++s.changes;
    }
  }
  // Follows the undo, so the earlier display is back in its own mode before another is matched. A
  // failed undo has already returned.
  if (s.viewer && index != kAll && !s.ended) {
    if (auto matched = s.match_physical_screen(static_cast<std::int32_t>(std::min<std::uint32_t>(index, 0x7fffffff)));
        !matched)
      warn(matched.error());
  }
}

// Does the same undo as the restore mode of apply_mode_job, but reports just the outcome, not
// whether anything changed.
Result<void> undo_layout_job(const SharedDisplay& cell) {
  std::lock_guard lock(cell->mutex);
  return cell->display.undo_layout_match();
}

// Gives nullopt instead of waiting when a job holds the mutex, which suits callers that must not
// block behind a slow helper start.
std::optional<std::uint32_t> try_virtual_id(const SharedDisplay& cell) {
  std::unique_lock lock(cell->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return cell->display.virtual_id;
}

}  // namespace qs::host::display
