// The toolbar's way back when the page hides it: the reveal zone where a
// resting pointer brings the toolbar after 350 ms, and the pull-tab the
// window draws where the page asks, with its look worked out here.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "viewer/shell/setting_read.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {

namespace {

namespace to_ui = bridge::to_ui;
using detail::positive;

// Channels on a 0 to 255 scale, passed on unchanged to HandleLook.
struct Accent {
  double red, green, blue;
};

// A missing, non-text or unknown accent gets the last colour.
Accent accent_of(const Viewer& v) {
  const auto* j = v.find("accent");
  if (j && j->is_string()) {
    const auto& name = j->get_ref<const std::string&>();
    if (name == "jade") return {75, 219, 160};
    if (name == "mono") return {235, 235, 235};
    if (name == "aurora") return {80, 217, 239};
    if (name == "ember") return {254, 168, 59};
  }
  return {150, 139, 255};
}

// The colour of the tab's dot from the session state and the last figures.
std::uint8_t status_of(const Model& m) {
  // Checked before the figures, which would still describe the time before the interruption.
  if (m.state == bridge::State::Reconnecting) return 3;
  if (m.state != bridge::State::Connected || !m.last_stats) return 0;
  const auto* stats = std::get_if<to_ui::StatsMsg>(&*m.last_stats);
  if (!stats || !stats->stats.rtt_ms) return 0;
  const double rtt = *stats->stats.rtt_ms;
  const double loss = stats->stats.packet_loss_pct.value_or(0.0);
  // The worse figure decides, 3 being the worst: 40 ms with 2 % loss gives 2, 130 ms without loss
  // gives 3. Exactly 50 ms and 1 % still give 1.
  if (rtt > 120 || loss > 5) return 3;
  if (loss > 1 || rtt > 50) return 2;
  return 1;
}

double dock_offset(const Viewer& v) {
  const auto* j = v.find("dockOffset");
  if (!j || !j->is_number()) return 0.0;
  const double d = j->get<double>();
  // NaN is caught first because clamp would pass it through. Other values are held between 0 and
  // 1.
  return std::isnan(d) ? 0.0 : std::clamp(d, 0.0, 1.0);
}

}  // namespace

// A deadline is returned only when a dwell begins. Further moves inside the zone keep the first
// start time and return nothing.
std::optional<Instant> Shell::pointer(bool pressed, bool relative, Window& window, double x, double y) {
  std::optional<Instant> deadline;
  {
    std::lock_guard lock(state_mu_);
    if (inner_.page != PageState::Ready) return std::nullopt;
    std::optional<ui::Rect> zone;
    if (inner_.layout.reveal_zone) {
      const double f = page_factor(inner_, inner_.view.scale);
      zone = inner_.layout.reveal_zone->scaled(f, inner_.window_width, inner_.window_height);
    }
    // The right and bottom edges lie outside: a zone at 100 with width 50 ends just short of 150.
    // A pressed or relative pointer ends the dwell as leaving does.
    const bool inside = !pressed && !relative && zone && zone->x <= x && x < zone->x + zone->width &&
                        zone->y <= y && y < zone->y + zone->height;
    if (!inside) {
      inner_.dwell.reset();
    } else if (!inner_.dwell) {
      inner_.dwell = clock_.now();
      deadline = *inner_.dwell + kDwell;
    }
  }
  update_handle(window);
  return deadline;
}

bool Shell::dwell_check(Window& window) {
  bool reveal = false;
  {
    std::lock_guard lock(state_mu_);
    if (inner_.dwell && clock_.now() - *inner_.dwell >= kDwell) {
      // The reset makes one dwell reveal the toolbar once. An early check leaves the dwell
      // running.
      inner_.dwell.reset();
      reveal = true;
    }
  }
  if (reveal) send(to_ui::CommandMsg{bridge::Command::Reveal});
  update_handle(window);
  return reveal;
}

void Shell::stream_pressed(Window& window) {
  {
    std::lock_guard lock(state_mu_);
    inner_.dwell.reset();
    // A press on the picture overrides a pending focus for the page, which apply_layout could
    // otherwise still carry out.
    inner_.focus_ui_pending = false;
  }
  window.focus_stream();
  update_handle(window);
  if (page() == PageState::Ready) send(to_ui::CommandMsg{bridge::Command::StreamPointerDown});
}

void Shell::pointer_gone(Window& window) {
  {
    std::lock_guard lock(state_mu_);
    inner_.dwell.reset();
  }
  update_handle(window);
}

void Shell::update_handle(Window& window) {
  HandlePlacement placement;
  {
    std::unique_lock lock(state_mu_);
    if (inner_.page != PageState::Ready || !inner_.handle_rect) {
      // The window is told once that the handle is gone, and with the lock released.
      if (!inner_.last_handle) return;
      inner_.last_handle.reset();
      lock.unlock();
      window.handle(std::nullopt);
      return;
    }
    const bridge::Layout& l = inner_.layout;
    // s goes into the look and f stretches the rectangle. On an unscaled page f stays 1, and s is
    // the screen's scale, or 2 while no screen is known.
    double s = 1.0, f = 1.0;
    if (inner_.page_scaled) {
      if (positive(l.scale)) s = f = l.scale;
      else f = inner_.view.scale;
    } else if (inner_.model.screen) {
      s = positive(inner_.model.screen->scale) ? inner_.model.screen->scale : 1.0;
    } else {
      s = 2.0;
    }
    const Instant now = clock_.now();
    const bool dwelling = inner_.dwell.has_value();
    double pull = 0.0;
    // The pull grows with the dwell and stops at 1: after 0.14 s it is 0.4.
    if (dwelling) pull = std::min(std::chrono::duration<double>(now - *inner_.dwell).count() / 0.35, 1.0);
    const handle::Animation::Sample sample = inner_.handle_animation.sample(dwelling, l.reduced_motion, now, pull);
    inner_.handle_animating = sample.animating;
    const double e = sample.position;
    const double d = dock_offset(inner_.viewer);
    const ui::Rect r = *inner_.handle_rect;
    const bool at_top = r.y + r.height / 2 < inner_.window_height / 2;
    // At full extension the tab is 8 × f wider and 4 × f higher. The dock offset shares out the
    // width: 0 grows it to the right, 1 to the left, 0.5 evenly. A tab in the lower half grows
    // upwards, so its bottom edge stays put.
    placement.rect = {r.x - e * 8 * f * d, at_top ? r.y : r.y - e * 4 * f, r.width + e * 8 * f,
                      r.height + e * 4 * f};
    const Accent accent = accent_of(inner_.viewer);
    placement.look = HandleLook{e, sample.level, accent.red, accent.green, accent.blue, s,
                                status_of(inner_.model), at_top};
    placement.dwelling = dwelling;
    // An unchanged placement is not handed to the window again.
    if (inner_.last_handle == placement) return;
    inner_.last_handle = placement;
  }
  window.handle(placement);
  bool animating = false;
  {
    std::lock_guard lock(state_mu_);
    animating = inner_.handle_animating;
  }
  if (animating) window.animate_handle();
}

}  // namespace qs::viewer::shell
