/*
 * Carries out a session's switches of the host desktop, either by changing a physical display's
 * mode or by running a helper that provides a virtual display, and takes them back. A physical
 * switch is remembered in mode_change with the mode before it and the mode applied; each way back
 * first compares the current mode with the applied one and leaves the display alone if they
 * differ. The members have no locking of their own, so the caller must hold the mutex. Jobs detect
 * a switch through the changes counter, which is raised only after the step has succeeded.
 */
#include "host/display/session_display.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"
#include "host/display/helper_protocol.h"

namespace qs::host::display {
namespace {

using namespace std::chrono_literals;
constexpr auto kReplyWait = 12s;

constexpr const char* kInvalidViewer = "Invalid viewer dimensions";

}  // namespace

SessionDisplay::~SessionDisplay() {
  // Harmless after an earlier restore(), which has already emptied mode_change and virtual_mode.
  // Later members rely on services_, which is still alive in the destructor body.
  restore();
  clear_virtual_display();
  stop_display_helper(std::move(helper), services_.waits);
}

Result<PhysicalOutcome> SessionDisplay::apply_physical_mode(std::int32_t index, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t max_h,
                                                            double refresh, bool use_refresh, bool require_shape) {
  auto& cfg = config();
  if (index == -1) return fail("Desktop layout matching is not available while all displays are shown");
  if (index < 0) return fail("Display unavailable");
  const std::uint32_t d = QS_TRY(layout_display(cfg, static_cast<std::uint32_t>(index)));

  // A switch in force on another display goes back first, unless someone
  // changed that display's mode since.
  if (mode_change && mode_change->display != d) {
    const ModeChange old = *std::exchange(mode_change, std::nullopt);
    const Mode now = QS_TRY(current_mode(cfg, old.display));
    if (now == old.applied) {
      QS_TRY(set_mode(cfg, old.display, old.before));
      ++changes;
    }
  }
  const Mode c = QS_TRY(current_mode(cfg, d));
  // A different current mode means that someone else switched this display since. The old record
  // is dropped, so that mode counts as the one to return to.
  if (mode_change && !(c == mode_change->applied)) mode_change.reset();

  auto listed = cfg.all_modes(d, false);
  if (!listed) return fail(kModesUnavailable);
  std::vector<Mode> modes;
  for (const auto& m : *listed) {
    // The index found below refers to this filtered list, not to the full listing.
    if (m.usable) modes.push_back(Mode::from(m));
  }
  if (width < 320 || width > 16384 || height < 240 || height > 16384) return fail(kInvalidViewer);
  const double target_refresh = use_refresh ? refresh : c.refresh;
  const auto best = best_physical_mode(modes, width, height, max_h, target_refresh);
  if (!best) return fail("No display mode of this display fits the requested size");
  const Mode winner = modes[*best];
  if (require_shape && !same_shape(winner, width, height)) return PhysicalOutcome{NoShape{}};
  // No switch is needed, and a record already in force stays, so the original mode can still be
  // brought back.
  if (winner == c) return PhysicalOutcome{Applied{c}};
  QS_TRY(set_mode(cfg, d, winner));
  ++changes;
  // Repeated switches keep the first starting point: going from A to B and then to C records A as
  // before, so one undo returns to A.
  const Mode before = mode_change && mode_change->display == d ? mode_change->before : c;
  mode_change = ModeChange{before, d, winner};
  return PhysicalOutcome{Applied{winner}};
}

Result<std::string> SessionDisplay::match_physical_screen(std::int32_t index) {
  if (!viewer) return fail("No viewer display");
  if (index == -1) return std::string("every display's own mode (all displays are shown)");
  // The rate aimed at never exceeds the session's limit: a 144 Hz viewer with a limit of 60 aims
  // at 60, and an unknown rate aims at the limit itself.
  const double target = viewer->refresh != 0 ? std::min(viewer->refresh, max_fps) : max_fps;
  const auto outcome = QS_TRY(apply_physical_mode(index, viewer->width, viewer->height, max_height, target, true, true));
  if (const auto* a = std::get_if<Applied>(&outcome)) {
    return fmt::format("physical display mode {}x{} @ {} Hz", a->mode.width, a->mode.height,
                       rate_text(a->mode.refresh));
  }
  return std::string("the display's own mode (none has the viewer's shape)");
}

Result<std::pair<std::uint32_t, std::uint32_t>> SessionDisplay::choose_mode(std::int32_t index, std::uint32_t width,
                                                                            std::uint32_t height,
                                                                            std::uint32_t max_h) {
  // A job that gets the mutex only after restore() must not switch the host again, as nothing but
  // the destructor would undo it.
  if (ended) return fail("The session has ended");
  if (!virtual_mode) {
    const auto outcome = QS_TRY(apply_physical_mode(index, width, height, max_h, 0, false, false));
    if (const auto* a = std::get_if<Applied>(&outcome)) return std::pair{a->mode.width, a->mode.height};
    return fail("No display mode");
  }
  if (!virtual_dimensions_ok(width, height)) return fail(kInvalidViewer);
  // Without a viewer report, the present HiDPI state stands in for the scale: 2.0 lies above the
  // 1.5 that sized() asks for, 1.0 below it.
  const double scale = viewer ? viewer->scale : (virtual_mode->hidpi ? 2.0 : 1.0);
  VirtualMode next = VirtualMode::sized(width, height, max_h, scale);
  const std::uint32_t cap = viewer ? std::clamp<std::uint32_t>(max_fps, 24, 240) : 60;
  const double v = virtual_mode->refresh;
  if (std::isfinite(v) && v >= 1) {
    // The min keeps the conversion within range for huge rates. A present rate of 59.94 becomes
    // 60, then is held to the cap and to at least 24.
    const auto rounded = static_cast<std::uint32_t>(std::min(std::round(v), 4294967295.0));
    next.refresh = std::max<std::uint32_t>(std::min(rounded, cap), 24);
  } else {
    next.refresh = std::max<std::uint32_t>(std::min<std::uint32_t>(cap, 60), 24);
  }
  // The refresh rate must be filled in before this comparison, since sized() leaves it at 0. An
  // equal mode keeps the running helper, avoiding a needless restart of the virtual display.
  if (!(next == *virtual_mode)) QS_TRY(start_helper(next));
  return std::pair{next.width, next.height};
}

Result<void> SessionDisplay::undo_layout_match() {
  if (virtual_mode && viewer) {
    if (!virtual_dimensions_ok(viewer->width, viewer->height)) return fail(kInvalidViewer);
    // With a virtual display, undoing means going back to the size made for the viewer's whole
    // screen; the display itself stays.
    const VirtualMode wanted =
        VirtualMode::for_viewer(viewer->width, viewer->height, max_height, viewer->scale, viewer->refresh, max_fps);
    const bool same_size = wanted.width == virtual_mode->width && wanted.height == virtual_mode->height &&
                           wanted.hidpi == virtual_mode->hidpi;
    if (ended || (same_size && wanted.refresh == virtual_mode->refresh)) return {};
    QS_TRY(start_helper(wanted));
    return {};
  }
  if (!mode_change) return {};
  const ModeChange change = *std::exchange(mode_change, std::nullopt);
  const Mode now = QS_TRY(current_mode(config(), change.display));
  if (!(now == change.applied)) return {};
  QS_TRY(set_mode(config(), change.display, change.before));
  ++changes;
  return {};
}

Result<std::string> SessionDisplay::start_helper(const VirtualMode& mode) {
  // Checked before anything is torn down, so a locked screen leaves the running helper and its
  // display as they were.
  if (screen_is_locked(config())) return fail("The Mac is locked");
  clear_virtual_display();
  stop_display_helper(std::move(helper), services_.waits);

  auto started = QS_TRY(DisplayHelper::start(services_.launch));
  auto attempt = [&]() -> Result<std::uint32_t> {
    // A helper that ended at once can be gone before the request is
    // written or only after: its output is read either way, so that the
    // same end is reported the same way.
    const auto sent = started->send(request_line(mode));
    auto line = started->next_reply(kReplyWait, services_.waits);
    if (!line) return fail(Error("display helper did not answer", line.error()));
    if (!sent) return fail(Error("display helper is gone", sent.error()));
    return parse_reply(*line);
  };
  auto id = attempt();
  if (!id) {
    // The new helper is stopped on every failed attempt, whether it gave no answer, could not be
    // written to or sent a reply that parse_reply rejects.
    stop_display_helper(std::move(started), services_.waits);
    return fail(std::move(id).error());
  }
  helper = std::move(started);
  // The id is published and stored only once the helper has answered, so readers are not given a
  // display that was merely requested.
  publish_virtual_display(*id, mode);
  virtual_id = *id;
  virtual_mode = mode;
  ++changes;
  return mode.description();
}

void SessionDisplay::restore() {
  waiting_for_unlock = false;
  // Set before any step that can fail, so choose_mode refuses later requests even if the physical
  // mode cannot be brought back.
  ended = true;
  if (virtual_mode) {
    virtual_mode.reset();
    virtual_id.reset();
    clear_virtual_display();
    stop_display_helper(std::move(helper), services_.waits);
    ++changes;
  }
  if (!mode_change) return;
  // Taking the record out first makes the attempt a single one: a failure is logged, and a second
  // call finds nothing left to do.
  const ModeChange change = *std::exchange(mode_change, std::nullopt);
  auto now = current_mode(config(), change.display);
  if (!now) {
    QS_WARN("display", "could not restore session display: {}", now.error().to_string());
    return;
  }
  if (!(*now == change.applied)) return;
  if (auto r = set_mode(config(), change.display, change.before); !r) {
    QS_WARN("display", "could not restore session display: {}", r.error().to_string());
    return;
  }
  ++changes;
}

}  // namespace qs::host::display
