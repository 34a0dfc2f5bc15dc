// The window's geometry in the shell: its size and screen, where the
// picture sits, what the page covers, the pan view, and asking the host to
// match its desktop to the window.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/log.h"
#include "viewer/exchange/clipboard.h"
#include "viewer/media/displays.h"
#include "viewer/shell/setting_read.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {

namespace {

namespace to_ui = bridge::to_ui;
using detail::kTarget;
using detail::positive;
using detail::to_u32;

// A window below either limit is never matched: window_for_hello gives nothing and
// apply_layout_match sends nothing. A window of 319 × 900 is refused for its width alone.
constexpr std::uint32_t kMinMatchWidth = 320, kMinMatchHeight = 200;
constexpr std::uint32_t kMaxNativeHeight = 2160;

bool all_chosen(const Viewer& v) {
  const auto m = v.monitor();
  return m && m->kind == MonitorChoice::Kind::All;
}

// The picture size the native mode expects from the host's monitors, the
// saved choice and the resolution setting.
std::optional<ui::ViewSize> expected_picture(const Model& m, const Viewer& viewer) {
  // Before the host's monitors are known there is no native size, and picture passes that on to
  // the view.
  if (m.displays.empty()) return std::nullopt;
  const auto choice = viewer.monitor();
  double host_w = 0, host_h = 0;
  const protocol::MonitorInfo& first = m.displays.front();
  // The combined desktop counts only if it was chosen, two or more monitors are listed and the
  // stream shows all of them; otherwise a single monitor is measured.
  if (choice && choice->kind == MonitorChoice::Kind::All && m.displays.size() >= 2 && m.stream.all_displays) {
    const auto desktop = displays::desktop_pixels(m.displays);
    if (!desktop) return std::nullopt;
    // A desktop over the limit on either side gives way to the first monitor on both, so the ratio
    // never mixes the two sizes.
    const bool fits = desktop->width <= displays::kMaxAllDisplays && desktop->height <= displays::kMaxAllDisplays;
    host_w = fits ? desktop->width : first.width;
    host_h = fits ? desktop->height : first.height;
  } else {
    const protocol::MonitorInfo* pick = &first;
    // An index that matches no listed monitor leaves the first one picked.
    if (choice && choice->kind == MonitorChoice::Kind::Index)
      for (const auto& d : m.displays)
        if (d.index == choice->index) pick = &d;
    host_w = pick->width;
    host_h = pick->height;
  }
  // Guards the division by host_h below.
  if (host_w == 0 || host_h == 0) return std::nullopt;
  std::uint32_t target = kMaxNativeHeight;
  const Resolution r = viewer.resolution();
  if (r.kind == Resolution::Kind::Height) {
    target = std::min(r.height, kMaxNativeHeight);
  } else if (r.kind == Resolution::Kind::Auto && m.screen) {
    // Auto aims at the screen height times its scale: 900 at scale 2 gives 1800. A result under
    // 360, or of 2160 and more, leaves the target at 2160.
    const double px = std::round(static_cast<double>(m.screen->height) * m.screen->scale);
    if (px >= 360 && px < kMaxNativeHeight) target = static_cast<std::uint32_t>(px);
  }
  // The picture is never taller than the host's own, and the width keeps the host's ratio: 3840 ×
  // 2160 with a target of 1440 gives 2560 × 1440.
  const double h = std::min(static_cast<double>(target), host_h);
  return ui::ViewSize{std::round(host_w * h / host_h), h};
}

std::string presence_text(const Presence& p) {
  if (p.kind == Presence::Kind::Whole) return "covers the window";
  if (p.kind == Presence::Kind::Hidden) return "hidden (the video alone)";
  std::uint64_t area = 0;
  // Each area is cut to a whole number before it is added, and overlapping regions would be
  // counted twice.
  for (const auto& r : p.regions) area += static_cast<std::uint64_t>(r.width * r.height);
  return fmt::format("shown over {} region{} ({} px²)", p.regions.size(), p.regions.size() == 1 ? "" : "s", area);
}

}  // namespace

// Window units per page unit. It reads inner without locking, so callers hold state_mu_. The
// fallback serves only a scaled page whose layout has no positive scale.
double Shell::page_factor(const Inner& inner, double fallback) const {
  if (!inner.page_scaled) return 1.0;
  return positive(inner.layout.scale) ? inner.layout.scale : fallback;
}

ui::ViewTransform Shell::view() const {
  std::lock_guard lock(state_mu_);
  return inner_.view;
}

// The callback runs with state_mu_ held, so keep it to the view itself. The state is compared
// before and after, and the page hears only of a difference, once the lock is released.
void Shell::change_view(const std::function<void(ui::ViewTransform&)>& change) {
  std::optional<bridge::ViewState> changed;
  {
    std::lock_guard lock(state_mu_);
    const bridge::ViewState before = inner_.view.state();
    change(inner_.view);
    const bridge::ViewState after = inner_.view.state();
    if (!(after == before)) changed = after;
  }
  if (changed) send(to_ui::View{*changed});
}

// The window is told on both sides of the change, an order that view_pointer, view_wheel and
// move_view keep too.
void Shell::view_action(Window& window, const std::function<void(ui::ViewTransform&)>& change) {
  window.view_changed();
  change_view(change);
  window.view_changed();
}

void Shell::resized(Window& window, double width, double height) {
  bool changed = false;
  {
    std::lock_guard lock(state_mu_);
    if (width != inner_.window_width || height != inner_.window_height) {
      inner_.window_width = width;
      inner_.window_height = height;
      changed = true;
    }
  }
  // A repeated size stops here, so it does not restart the delay before the host is asked.
  if (!changed) return;
  // What the page covers is updated at once, while the request to the host waits for relayout's
  // timer.
  apply_layout(window);
  relayout();
}

void Shell::window_state(bool fullscreen, std::optional<protocol::ViewerDisplay> screen) {
  bool due = false;
  {
    std::lock_guard lock(state_mu_);
    Model& m = inner_.model;
    if (fullscreen != m.fullscreen) {
      m.fullscreen = fullscreen;
      if (screen) m.screen = screen;
      due = true;
    } else if (screen) {
      // With full screen unchanged, only a screen that differs from the known one is worth a
      // message. A call without a screen keeps the last one in the model.
      due = !m.screen || !(*m.screen == *screen);
      m.screen = screen;
    }
  }
  if (due) send(to_ui::Window{fullscreen, std::move(screen)});
}

void Shell::window_focus(bool focused) {
  // Every call wakes the clipboard sync, even with the value unchanged.
  clipboard::focus().publish(focused);
  if (home_) home_->focus(focused);
}

// Offers the window's size divided by the page factor, so 2560 × 1600 at factor 2 becomes 1280 ×
// 800. There is no offer with matchWindow off or all monitors chosen.
std::optional<std::pair<std::uint32_t, std::uint32_t>> Shell::window_for_hello(
    std::optional<double> display_scale) const {
  std::lock_guard lock(state_mu_);
  if (!detail::flag(inner_.viewer, "matchWindow", false) || all_chosen(inner_.viewer)) return std::nullopt;
  const double fallback = display_scale && positive(*display_scale) ? *display_scale : 1.0;
  const double f = page_factor(inner_, fallback);
  const std::uint32_t w = to_u32(inner_.window_width / f), h = to_u32(inner_.window_height / f);
  if (w < kMinMatchWidth || h < kMinMatchHeight) return std::nullopt;
  return std::pair{w, h};
}

// The window size goes into the view in page units and the rectangle comes back times the same
// factor, so the caller stays in window units. A scale that is not positive counts as 1.
ui::Rect Shell::picture(double window_width, double window_height, double picture_width, double picture_height,
                        double scale) {
  std::optional<bridge::ViewState> changed;
  ui::Rect out;
  {
    std::lock_guard lock(state_mu_);
    const double s = positive(scale) ? scale : 1.0;
    const double f = inner_.page_scaled ? s : 1.0;
    const bridge::ViewState before = inner_.view.state();
    const auto native = expected_picture(inner_.model, inner_.viewer);
    inner_.view.resize(native.has_value(), native.value_or(ui::ViewSize{}), {window_width / f, window_height / f},
                       {picture_width, picture_height}, s);
    const ui::Rect r = inner_.view.rect();
    out = {r.x * f, r.y * f, r.width * f, r.height * f};
    const bridge::ViewState after = inner_.view.state();
    if (!(after == before)) changed = after;
  }
  if (changed) send(to_ui::View{*changed});
  return out;
}

void Shell::apply_layout(Window& window) {
  Presence presence;
  bool presence_changed = false, kind_changed = false;
  std::optional<bool> to_page;  // true: focus to the page; false: to the stream
  {
    std::lock_guard lock(state_mu_);
    if (inner_.page != PageState::Ready) return;
    const bridge::Layout& l = inner_.layout;
    const double s = page_factor(inner_, inner_.view.scale);
    const double w = inner_.window_width, h = inner_.window_height;
    // Cleared first, so a layout without a handle takes the old one away when update_handle runs
    // at the end.
    inner_.handle_rect.reset();
    if (l.handle) inner_.handle_rect = l.handle->scaled(s, w, h);
    // A modal page covers the whole window whatever its regions. Otherwise an empty region list
    // means the video alone.
    if (l.modal) {
      presence.kind = Presence::Kind::Whole;
    } else {
      presence.regions = l.presence(s, w, h);
      presence.kind = presence.regions.empty() ? Presence::Kind::Hidden : Presence::Kind::Regions;
    }
    if (!(presence == inner_.layout_regions)) {
      presence_changed = true;
      kind_changed = presence.kind != inner_.layout_regions.kind;
      inner_.layout_regions = presence;
      // Hiding the page gives the focus to the stream but keeps a pending request for the page's
      // focus, which is met when something is shown again.
      if (presence.kind == Presence::Kind::Hidden) {
        to_page = false;
      } else if (inner_.focus_ui_pending) {
        to_page = true;
        inner_.focus_ui_pending = false;
      }
    }
  }
  // The window is called with the lock released, and present comes before the focus moves.
  if (presence_changed) {
    if (kind_changed) QS_INFO(kTarget, "session interface {}", presence_text(presence));
    window.present(presence);
    if (to_page) {
      if (*to_page) window.focus_ui();
      else window.focus_stream();
    }
  }
  // Runs even if the presence is unchanged, since the handle may have moved alone.
  update_handle(window);
}

void Shell::relayout() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_mu_);
    // Timers already set carry an older generation, which apply_layout_match drops, so a burst of
    // resizes leads to one request at most.
    generation = ++inner_.layout_generation;
  }
  schedule_layout(generation);
}

void Shell::schedule_layout(std::uint64_t generation) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(layout_timers_mu_);
    // The timer's key is our own number, because the callback must hold it before the clock has
    // returned an id.
    number = ++layout_timer_count_;
  }
  // The clock is called without the lock: it may hold its own while a timer
  // fires, and a firing timer takes this one.
  const Clock::TimerId id = clock_.schedule(clock_.now() + kLayoutDelay, [this, number, generation] {
    {
      std::lock_guard forget(layout_timers_mu_);
      layout_timers_.erase(number);
    }
    apply_layout_match(generation);
  });
  std::lock_guard lock(layout_timers_mu_);
  layout_timers_[number] = id;
}

void Shell::apply_layout_match(std::uint64_t generation) {
  std::shared_ptr<SessionHandle> session = config_.connection ? config_.connection->controller() : nullptr;
  if (!session) return;
  protocol::control::DisplayLayout request;
  {
    std::lock_guard lock(state_mu_);
    if (generation != inner_.layout_generation || !inner_.model.stream.display_resize) return;
    // The floor keeps the divisions below from dividing by zero.
    const double f = std::max(page_factor(inner_, inner_.view.scale), std::numeric_limits<double>::min());
    const std::uint32_t w = to_u32(inner_.window_width / f), h = to_u32(inner_.window_height / f);
    const bool wanted = detail::flag(inner_.viewer, "matchWindow", false) && !all_chosen(inner_.viewer);
    bool match = false;
    if (wanted) {
      // Too small a window leaves the host as it is: neither a match nor a restore goes out.
      if (w < kMinMatchWidth || h < kMinMatchHeight) return;
      // The same size is not asked for twice. A host error, a restore or a new connection clears
      // match_request, and the size can then be requested again.
      if (inner_.match_request == std::pair{w, h}) return;
      match = true;
    } else if (!inner_.host_matched) {
      // A restore is due only after an earlier match request in this session.
      return;
    }
    request.request_id = ++inner_.layout_request_id;
    request.mode = match ? protocol::DisplayLayoutMode::Match : protocol::DisplayLayoutMode::Restore;
    request.width = w;
    request.height = h;
    inner_.host_matched = match;
    if (match) inner_.match_request = std::pair{w, h};
    else inner_.match_request.reset();
    inner_.model.stream.layout_status =
        match ? fmt::format("Matching the host desktop to this window ({} × {})…", w, h) : "Restoring the host desktop…";
  }
  if (session->send_control(request)) send_stream();
}

// Returns whether the view took the event. Outside pan mode it gives false and changes nothing.
bool Shell::view_pointer(bridge::PointerKind kind, std::uint8_t button, Window& window, double x, double y) {
  {
    std::lock_guard lock(state_mu_);
    if (!inner_.view.pan_view) return false;
  }
  window.view_changed();
  change_view([&](ui::ViewTransform& v) {
    double px = x, py = y;
    // The position arrives in window units and the view works in page units, hence the division.
    if (inner_.page_scaled) {
      px /= v.scale;
      py /= v.scale;
    }
    switch (kind) {
      case bridge::PointerKind::Down:
        // Only button 0 starts a drag, while the release of any button ends it. A move without a
        // drag does nothing.
        if (button == 0) v.drag = ui::ViewPoint{px, py};
        break;
      case bridge::PointerKind::Move:
        if (v.drag) {
          // Each move pans by the step since the last point: x going from 100 to 112 and then 115
          // gives steps of 12 and 3.
          v.gesture(1.0, px - v.drag->x, py - v.drag->y, px, py);
          v.drag = ui::ViewPoint{px, py};
        }
        break;
      case bridge::PointerKind::Up:
        v.drag.reset();
        break;
    }
  });
  window.view_changed();
  return true;
}

bool Shell::view_wheel(Window& window, double dx, double dy) {
  {
    std::lock_guard lock(state_mu_);
    if (!inner_.view.pan_view) return false;
  }
  window.view_changed();
  change_view([&](ui::ViewTransform& v) { v.gesture(1.0, -dx, -dy, 0, 0); });
  window.view_changed();
  return true;
}

void Shell::move_view(bool on, Window& window) {
  // Keys are released only on the way into pan mode, the mouse both ways. A drag never outlives
  // the switch.
  if (on) window.release_keys();
  window.release_mouse();
  window.view_changed();
  change_view([on](ui::ViewTransform& v) {
    v.pan_view = on;
    v.drag.reset();
  });
  window.view_changed();
}

}  // namespace qs::viewer::shell
