/*
 * Holds the state a session page and a native menu share, and turns page messages, shortcuts,
 * settings changes and session events into calls on the window, the connection and the running
 * session. Messages for the page are queued as JSON text and leave in flush, which the wake
 * callback asks for; a page that reports ready first gets a snapshot of the current state. Shared
 * state lies behind one lock and the queue behind another, and the window is called with both
 * released. Changed settings are compared with the old ones, applied one by one and saved after a
 * delay. The last function derives the options of a new session from the viewer's screen.
 */
#include "viewer/shell/shell.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <utility>

#include "base/async.h"
#include "base/log.h"
#include "protocol/log_text.h"
#include "viewer/app/settings.h"
#include "viewer/exchange/clipboard.h"
#include "viewer/media/audio.h"
#include "viewer/media/decode_output.h"
#include "viewer/shell/held_input.h"
#include "viewer/shell/setting_read.h"

namespace qs::viewer {
namespace pacing {
// Frame pacing switches for the whole process. The motion setting writes EVEN, and choosing
// instant motion puts EXTRA_US back to the largest value, the same one it starts with.
std::atomic<bool> EVEN{true};
std::atomic<std::uint64_t> EXTRA_US{std::numeric_limits<std::uint64_t>::max()};
}  // namespace pacing
}  // namespace qs::viewer

namespace qs::viewer::shell {

namespace {

using detail::kStallMemoryMs;
using detail::kTarget;

using bridge::ToUi;
namespace to_ui = bridge::to_ui;

using detail::flag;
using detail::text_is;

const protocol::JsonValue* find(const Viewer& v, std::string_view key) { return v.find(key); }

// Playback gain from the settings, held to 0 … 1: a volume of 0.4 gives 0.4 and 1.7 gives 1.0.
// Muted wins over any volume, and a volume that is missing, not a number or not finite gives
// silence rather than full loudness.
float gain_of(const Viewer& v) {
  if (flag(v, "muted", false)) return 0.0f;
  const auto* j = find(v, "volume");
  if (!j || !j->is_number()) return 0.0f;
  const double d = j->get<double>();
  if (!std::isfinite(d)) return 0.0f;
  return static_cast<float>(std::clamp(d, 0.0, 1.0));
}

// Writes the settings that live in process-wide atomics. apply_viewer updates the same two when
// their keys change, so a new switch of this kind needs a line in both places.
void apply_switches(const Viewer& v) {
  audio::GAIN.store(gain_of(v));
  clipboard::ENABLED.store(flag(v, "clipboardSync", false));
}

Instant now_of(Clock& clock) { return clock.now(); }

}  // namespace

// clock_ is chosen from config_, which has already taken over the argument, so config_ has to be
// declared before clock_ in the class. Callbacks left empty get working defaults here, which lets
// the rest of the code call them without a check.
Shell::Shell(ShellConfig config) : config_(std::move(config)), clock_(config_.clock ? *config_.clock : real_clock()) {
  if (!config_.save) config_.save = [](std::string_view device, const Viewer& v, std::optional<std::uint64_t> at) {
    Settings::save_viewer(device, v, at);
  };
  if (!config_.offload) config_.offload = [](std::function<void()> job) { blocking_pool().submit(std::move(job)); };
  if (!config_.wake) config_.wake = [] {};
  renderer_ = config_.platform == "macos" ? std::string(bridge::renderer_label(0)) : config_.renderer;
  // Without a page source the state is Off, which flush's time limit never turns into Native; with
  // one, the limit counts from page_started, set on the next line.
  inner_.page = config_.ui_source ? PageState::Loading : PageState::Off;
  inner_.page_started = now_of(clock_);
  inner_.viewer = config_.viewer;
  inner_.h265_stalled_at = config_.h265_stalled_at;
  inner_.page_scaled = config_.page_scaled;
  inner_.view.scaling = ui::scaling_of(inner_.viewer.find("scaling"));
  inner_.view.place();
  // The home part shares this shell's clock, wake and, unless it brings its own, offload. Its
  // notify callback holds a bare pointer to the shell, so the shell has to outlive it.
  if (config_.home) {
    HomeConfig home = config_.home_config;
    home.clock = &clock_;
    if (!home.offload) home.offload = config_.offload;
    home.notify = [this](bridge::HomeView view) { send(to_ui::Home{std::move(view)}); };
    home.wake = config_.wake;
    home_ = std::make_unique<Home>(std::move(home));
  }
}

Shell::~Shell() {
  // The decoder's threads tell the renderer to the shell that observes it.
  bridge::forget_macos_renderer(*this);
  // The home part goes while the queue and the locks its notify callback uses still exist.
  home_.reset();
  std::optional<Clock::TimerId> timer;
  {
    std::lock_guard lock(state_mu_);
    timer = save_timer_;
  }
  // The id is copied under the lock but cancelled outside it, because the save timer's callback
  // takes state_mu_ itself. The layout timers below are swapped out and cancelled in the same way.
  if (timer) clock_.cancel(*timer);
  std::map<std::uint64_t, Clock::TimerId> layout_timers;
  {
    std::lock_guard lock(layout_timers_mu_);
    layout_timers.swap(layout_timers_);
  }
  for (const auto& [number, id] : layout_timers) clock_.cancel(id);
}

// ---- page messages ----

void Shell::send(ToUi message) { post_text(message.json()); }

// Queues one JSON text and then asks for a flush. The wake comes after the lock is released, so a
// wake that leads straight into flush does not meet a held outbox_mu_.
void Shell::post_text(std::string text) {
  {
    std::lock_guard lock(outbox_mu_);
    outbox_.push_back(std::move(text));
  }
  config_.wake();
}

// Carries out what other calls left pending: home visibility, input release, the page's time limit
// and the queued texts. Each part is taken out under its lock and acted on after it, so the window
// may call back into the shell.
void Shell::flush(Window& window) {
  std::optional<bool> visibility;
  bool release = false, resync = false;
  if (home_) visibility = home_->take_visibility();
  {
    std::lock_guard lock(state_mu_);
    // Both flags are cleared together and a release wins: when a resync was pending too, it is
    // dropped, since the keys and the mouse are let go anyway.
    release = std::exchange(inner_.model.release_pending, false);
    resync = std::exchange(inner_.model.resync_pending, false);
  }
  if (visibility) window.home_visibility(*visibility);
  if (release) {
    window.release_keys();
    window.release_mouse();
  } else if (resync) {
    window.resync_input();
  }
  window.view_changed();

  bool timed_out = false;
  PageState page;
  {
    std::lock_guard lock(state_mu_);
    // Only a page still loading can run out of time. The state changes under the lock, so the
    // warning and the switch to the native menu happen once, however often flush runs.
    if (inner_.page == PageState::Loading && now_of(clock_) - inner_.page_started > kPageLimit) {
      inner_.page = PageState::Native;
      timed_out = true;
    }
    page = inner_.page;
  }
  if (timed_out) {
    QS_WARN(kTarget, "the session interface did not load in time: using the native menu");
    window.native_ui(true);
  }
  std::vector<std::string> texts;
  {
    std::lock_guard lock(outbox_mu_);
    texts.swap(outbox_);
  }
  // The texts taken out above are dropped when the page is not ready. Nothing of the state is lost
  // by that, because page_ready builds its snapshot from the model and not from the queue; this
  // also keeps the queue from growing while the native menu is in use.
  if (page != PageState::Ready) return;
  for (const std::string& t : texts) window.post(t);
  update_handle(window);
}

// The origin is checked before the body is parsed, so a message from elsewhere reaches neither the
// parser nor an action. A body that does not parse is ignored without a log line.
void Shell::page_message(std::string_view origin, std::string_view body, Window& window) {
  if (!config_.ui_source || !config_.ui_source->allows(origin)) {
    QS_WARN(kTarget, "ignoring a bridge message from another origin");
    return;
  }
  auto message = bridge::parse(body);
  if (!message) return;
  if (auto* ready = std::get_if<bridge::from_ui::Ready>(&*message)) return page_ready(*ready, window);
  if (auto* settings = std::get_if<bridge::from_ui::Settings>(&*message)) return page_settings(*settings, window);
  if (auto* layout = std::get_if<bridge::from_ui::LayoutMsg>(&*message)) {
    {
      std::lock_guard lock(state_mu_);
      inner_.layout = std::move(layout->layout);
    }
    return apply_layout(window);
  }
  // What is left after the three tests above has to be an action message: std::get throws for any
  // other kind, so a new message kind needs its own branch before this line.
  action(std::get<bridge::from_ui::ActionMsg>(*message).action, window);
}

void Shell::page_ready(const bridge::from_ui::Ready& ready, Window& window) {
  // Observing sets the current label at once, which can call set_renderer and queue an init
  // message. It therefore comes before any lock is taken here and before the queue is cleared.
  if (config_.platform == "macos") bridge::observe_macos_renderer(*this);
  if (ready.v != bridge::kVersion) {
    QS_WARN(kTarget, "the session interface speaks bridge {} (this app {}): using the native menu", ready.v,
            bridge::kVersion);
    {
      std::lock_guard lock(state_mu_);
      inner_.page = PageState::Native;
    }
    window.native_ui(true);
    return;
  }
  // The page names itself: its text is escaped before it reaches the log.
  QS_INFO(kTarget, "session interface ready ({})", protocol::escape_for_log(ready.page));
  {
    std::lock_guard lock(outbox_mu_);
    // Older texts are covered by the snapshot. The queue is cleared before the snapshot is taken:
    // a change made in between is then at worst told twice, whereas clearing afterwards could
    // throw away a change the snapshot had missed.
    outbox_.clear();
  }
  std::vector<ToUi> snapshot;
  {
    std::lock_guard lock(state_mu_);
    inner_.page = PageState::Ready;
    const Model& m = inner_.model;
    // The init message comes first and the rest follows in this order. The list is only built
    // under the lock; turning it into JSON and posting it happen after the release.
    snapshot.emplace_back(build_init(inner_));
    snapshot.emplace_back(to_ui::View{inner_.view.state()});
    snapshot.emplace_back(to_ui::StreamMsg{m.stream});
    snapshot.emplace_back(to_ui::Displays{m.displays});
    snapshot.emplace_back(to_ui::Runtime{m.runtime});
    snapshot.emplace_back(to_ui::Audio{m.audio_available});
    snapshot.emplace_back(to_ui::TransferMsg{m.transfer});
    if (m.last_stats) snapshot.push_back(*m.last_stats);
    if (m.gamepad_count != 0) snapshot.emplace_back(to_ui::Gamepads{m.gamepad_count});
    if (inner_.h265_stalled_at) {
      const std::uint64_t now = unix_ms();
      const std::uint64_t at = *inner_.h265_stalled_at;
      // A stall from 29 days ago is still told to the page, one from exactly 30 days ago is not. A
      // time later than now, as after the system clock was set back, is left out as well.
      if (now >= at && now - at < kStallMemoryMs) snapshot.emplace_back(to_ui::Codec{true});
    }
    if (m.notice) snapshot.emplace_back(to_ui::Log{"error", *m.notice, true});
  }
  for (const ToUi& message : snapshot) window.post(message.json());
  window.native_ui(false);
  home_ready();
}

// The page already shows what it sent, so apply_viewer is told not to echo it. The settings go
// back only when parsing changed something, for example a value that was corrected or a body that
// was not an object, so that the page ends up with what is really in force.
void Shell::page_settings(const bridge::from_ui::Settings& settings, Window& window) {
  const Viewer normalised = Viewer::parse(settings.settings);
  const protocol::JsonValue value = normalised.to_value();
  const bool same = settings.settings.is_object() && same_json(settings.settings, value);
  apply_viewer(normalised, window, false);
  if (!same) send(to_ui::Settings{value});
}

// Runs one action, from the page or its home view. The home part is asked first and may take the
// action; each branch below returns, and what none of them matches falls through to
// transfer_action at the end.
void Shell::action(const bridge::Action& a, Window& window) {
  namespace act = bridge::action;
  if (home_action(a, window)) return;
  if (std::holds_alternative<act::Close>(a)) return window.quit();
  if (std::holds_alternative<act::Reconnect>(a)) return window.reconnect();
  if (std::holds_alternative<act::Fullscreen>(a)) return window.toggle_fullscreen();
  if (std::holds_alternative<act::OpenSystemKeySettings>(a)) return window.open_system_key_settings();
  if (std::holds_alternative<act::ReleaseMouse>(a)) return window.release_mouse();
  if (std::holds_alternative<act::FocusStream>(a)) {
    {
      std::lock_guard lock(state_mu_);
      // Focusing the stream also calls off a page focus still waiting for a layout; otherwise the
      // next layout could take the keyboard back to the page.
      inner_.focus_ui_pending = false;
    }
    return window.focus_stream();
  }
  if (std::holds_alternative<act::FocusUi>(a)) {
    // While the page covers nothing the focus waits for its next layout.
    {
      std::lock_guard lock(state_mu_);
      if (inner_.layout_regions.kind == Presence::Kind::Hidden) {
        inner_.focus_ui_pending = true;
        return;
      }
    }
    return window.focus_ui();
  }
  if (const auto* z = std::get_if<act::Zoom>(&a))
    return view_action(window, [&](ui::ViewTransform& v) { v.gesture(z->factor, 0, 0, z->x, z->y); });
  if (const auto* z = std::get_if<act::SetZoom>(&a))
    return view_action(window, [&](ui::ViewTransform& v) { v.set_zoom(z->zoom); });
  if (std::holds_alternative<act::ZoomReset>(a)) {
    return view_action(window, [](ui::ViewTransform& v) {
      v.user_zoomed = false;
      v.scaling = ui::Scaling::Fit;
      v.pan = {};
      v.place();
    });
  }
  if (const auto* p = std::get_if<act::PanView>(&a)) return move_view(p->on, window);
  // A pan is a gesture with factor 1.0, so the zoom stays as it is and only the offsets count.
  if (const auto* p = std::get_if<act::Pan>(&a))
    return view_action(window, [&](ui::ViewTransform& v) { v.gesture(1.0, p->dx, p->dy, 0, 0); });
  if (std::holds_alternative<act::Disconnect>(a)) return disconnect(window);
  if (std::holds_alternative<act::ReleaseKeys>(a)) {
    window.release_keys();
    log("info", "Released all keys");
    return;
  }
  if (const auto* k = std::get_if<act::Keys>(&a)) return window.press_keys(k->codes);
  if (const auto* u = std::get_if<act::OpenUrl>(&a)) {
    // An address that external_url does not accept as http or https yields nothing, and the action
    // ends without a word to the window.
    if (auto url = bridge::external_url(u->url)) window.open_url(*url);
    return;
  }
  if (std::holds_alternative<act::Update>(a)) {
    if (config_.capabilities.app_update) return window.app_update();
    QS_WARN(kTarget, "app updates are unavailable in this edition");
    return;
  }
  if (const auto* p = std::get_if<act::Pointer>(&a)) {
    // Page coordinates are window points unless the page is scaled; an
    // absent button (−1) counts as the main one.
    double scale = 1.0;
    {
      std::lock_guard lock(state_mu_);
      scale = page_factor(inner_, inner_.view.scale);
    }
    const std::int16_t button = p->button > 0 ? p->button : std::int16_t{0};
    const double x = p->x * scale, y = p->y * scale;
    // The view gets the pointer first, in window coordinates. What it takes is not passed on as
    // page input, but a press still counts as a press on the stream.
    if (view_pointer(p->kind, static_cast<std::uint8_t>(button), window, x, y)) {
      if (p->kind == bridge::PointerKind::Down) stream_pressed(window);
      return;
    }
    return window.page_pointer(p->kind, button, x, y);
  }
  if (const auto* w = std::get_if<act::Wheel>(&a)) {
    if (!view_wheel(window, w->dx, w->dy)) window.page_wheel(w->dx, w->dy);
    return;
  }
  if (const auto* in = std::get_if<act::Input>(&a)) {
    protocol::JsonValue settings;
    {
      std::lock_guard lock(state_mu_);
      // Input is dropped unless the session is connected. The settings are copied under the same
      // lock, so the key mapping below works on one consistent set without holding it.
      if (inner_.model.state != bridge::State::Connected) return;
      settings = inner_.viewer.to_value();
    }
    auto message = bridge::page_input(in->input);
    if (!message || !config_.connection) return;
    const KeySettings keys = key_settings(settings);
    auto remap = [&](std::string& code) {
      if (auto mapped = remap_key(code, keys.swap_ctrl_cmd, keys.alt_cmd)) code = std::string(*mapped);
    };
    // Key down and key up both go through the mapping; if only one did, the host would see a key
    // pressed under one code and released under another.
    if (auto* kd = std::get_if<protocol::input::KeyDown>(&*message)) remap(kd->code);
    if (auto* ku = std::get_if<protocol::input::KeyUp>(&*message)) remap(ku->code);
    config_.connection->input(std::move(*message));
    return;
  }
  // Clipboard, files, the computer list and the home window's actions.
  transfer_action(a, window);
}

void Shell::unavailable(std::string_view reason, Window& window) {
  {
    std::lock_guard lock(state_mu_);
    // Does nothing when the native menu is already in use or no page was configured, so repeated
    // failure reports log and switch only once.
    if (inner_.page == PageState::Native || inner_.page == PageState::Off) return;
    inner_.page = PageState::Native;
    // Everything the page had laid out is forgotten, since the page no longer covers any part of
    // the window. The window is told the same after the lock, with an empty presence and no
    // handle.
    inner_.layout.regions.clear();
    inner_.layout.reveal_zone.reset();
    inner_.layout.handle.reset();
    inner_.layout_regions = Presence{};
    inner_.handle_rect.reset();
    inner_.last_handle.reset();
    inner_.dwell.reset();
  }
  QS_WARN(kTarget, "session interface unavailable ({}): using the native menu", protocol::escape_for_log(reason));
  window.present(Presence{});
  window.handle(std::nullopt);
  window.native_ui(true);
}

// ---- notices, log lines, runtime ----

void Shell::try_notice(std::string_view text) {
  {
    // Neither lock is waited for, so the caller is not held up by another thread. The two halves
    // are independent: with state_mu_ busy the notice can still be queued but is not kept for a
    // later page snapshot, and with outbox_mu_ busy it is only kept.
    std::unique_lock lock(state_mu_, std::try_to_lock);
    if (lock.owns_lock()) inner_.model.notice = std::string(text);
  }
  bool queued = false;
  {
    std::unique_lock lock(outbox_mu_, std::try_to_lock);
    if (lock.owns_lock()) {
      outbox_.push_back(ToUi(to_ui::Log{"error", std::string(text), true}).json());
      queued = true;
    }
  }
  if (queued) config_.wake();
}

void Shell::log(std::string_view level, std::string_view message) {
  // The text goes in as an argument and not as the format string, so braces in a message are
  // printed as they are.
  if (level == "warn" || level == "error") QS_WARN(kTarget, "{}", message);
  else QS_INFO(kTarget, "{}", message);
  send(to_ui::Log{std::string(level), std::string(message), false});
}

// Changes a copy of the runtime state and sends it only if it differs, so repeated reports cost no
// message. The change function runs with state_mu_ held and must not call shell methods that take
// that lock.
void Shell::apply_runtime(const std::function<void(bridge::RuntimeState&)>& change) {
  std::optional<bridge::RuntimeState> changed;
  {
    std::lock_guard lock(state_mu_);
    bridge::RuntimeState next = inner_.model.runtime;
    change(next);
    if (next == inner_.model.runtime) return;
    inner_.model.runtime = next;
    changed = std::move(next);
  }
  send(to_ui::Runtime{std::move(*changed)});
}

void Shell::audio_result(std::optional<std::string> error) {
  apply_runtime([&](bridge::RuntimeState& r) { r.audio_error = error; });
}

void Shell::audio_available() {
  {
    std::lock_guard lock(state_mu_);
    if (inner_.model.audio_available) return;
    inner_.model.audio_available = true;
  }
  send(to_ui::Audio{true});
}

void Shell::keyboard_capture(std::string_view state, std::optional<std::string> reason) {
  apply_runtime([&](bridge::RuntimeState& r) {
    r.keyboard = std::string(state);
    r.keyboard_reason = reason;
  });
}

void Shell::fullscreen_result(std::optional<std::string> error) {
  apply_runtime([&](bridge::RuntimeState& r) { r.fullscreen_error = error; });
}

void Shell::set_renderer(std::string_view label) {
  {
    // The label has its own lock, released before state_mu_ is taken below. build_init takes the
    // two in the other order, state first and renderer second, so holding both here could
    // deadlock.
    std::lock_guard lock(renderer_mu_);
    if (renderer_ == label) return;
    renderer_ = std::string(label);
  }
  std::optional<ToUi> init;
  {
    std::lock_guard lock(state_mu_);
    // The renderer label is a field of the init message, so a new label means sending a whole new
    // one.
    init.emplace(build_init(inner_));
  }
  send(std::move(*init));
}

std::string Shell::renderer() const {
  std::lock_guard lock(renderer_mu_);
  return renderer_;
}

// Expects state_mu_ to be held by the caller. While it is, the connection and the home part are
// asked for their values, so neither may call back into a shell method that takes this lock. A
// model without a state yet is shown as Idle.
bridge::Init Shell::build_init(const Inner& inner) const {
  bridge::Init i;
  i.platform = config_.platform;
  i.app_edition = current_edition();
  i.version = config_.version;
  i.device_name = config_.device_name;
  if (config_.connection) {
    i.host_platform = config_.connection->host_platform();
    i.relay = config_.connection->relay();
  }
  i.capabilities = config_.capabilities;
  i.settings = inner.viewer.to_value();
  i.state = inner.model.state.value_or(bridge::State::Idle);
  i.reason = inner.model.reason;
  i.detail = inner.model.detail;
  i.fullscreen = inner.model.fullscreen;
  i.screen = inner.model.screen;
  i.renderer = renderer();
  if (home_) i.home = home_->view();
  return i;
}

// ---- settings ----

Viewer Shell::viewer() const {
  std::lock_guard lock(state_mu_);
  return inner_.viewer;
}

// The way the native menu and shortcuts change one setting: the page did not make the change, so
// the new settings are sent to it.
void Shell::set(std::string_view key, protocol::JsonValue value, Window& window) {
  Viewer next = viewer();
  next.set(key, std::move(value));
  apply_viewer(next, window, true);
}

void Shell::apply_viewer(const Viewer& next, Window& window, bool from_native_menu) {
  Viewer old;
  {
    std::lock_guard lock(state_mu_);
    // Equal settings end here, with no notices and no save. Otherwise the new ones are in place
    // before any effect runs, and the effects below compare old with new outside the lock.
    if (inner_.viewer == next) return;
    old = std::exchange(inner_.viewer, next);
  }
  const std::vector<std::string> list = old.changed(next);
  const std::set<std::string, std::less<>> changed(list.begin(), list.end());
  const auto has = [&](std::string_view k) { return changed.contains(k); };

  if (has("scaling")) {
    // The window is told before and after the view takes the new scaling.
    window.view_changed();
    const ui::Scaling scaling = ui::scaling_of(next.find("scaling"));
    change_view([scaling](ui::ViewTransform& v) {
      v.scaling = scaling;
      v.user_zoomed = false;
      v.pan = {};
      v.place();
    });
    window.view_changed();
  }
  std::shared_ptr<SessionHandle> session = config_.connection ? config_.connection->controller() : nullptr;

  if (has("bandwidth") || has("priority") || has("resolution") || has("fps")) {
    // The four keys make up one set of preferences, so a change to any of them sends the whole
    // set: to the connection for later sessions and to the running session, if there is one.
    const Preferences prefs = Preferences::from_viewer(next);
    if (config_.connection) config_.connection->store_preferences(prefs);
    if (session) session->set_preferences(prefs);
    if (has("resolution")) {
      const Resolution r = next.resolution();
      if (r.kind == Resolution::Kind::Auto) notice("Resolution: Auto");
      else if (r.kind == Resolution::Kind::Native) notice("Resolution: Native");
      else notice(fmt::format("Resolution: {}p", r.height));
    }
    if (has("bandwidth")) {
      const auto* b = find(next, "bandwidth");
      // Only a whole number of zero or more is shown as a limit: 20 reads "20 Mbit/s", while -5,
      // 20.5 or a text reads "Auto".
      if (b && (b->is_number_unsigned() || (b->is_number_integer() && b->get<std::int64_t>() >= 0)))
        notice(fmt::format("Maximum bandwidth: {} Mbit/s", b->get<std::uint64_t>()));
      else
        notice("Maximum bandwidth: Auto");
    }
    if (has("priority")) notice(text_is(next, "priority", "quality") ? "Priority: Quality" : "Priority: Smoothness");
    if (has("fps")) notice(fmt::format("Frame rate limit: {} FPS", next.fps()));
  }

  if (has("monitor")) {
    const auto choice = next.monitor();
    if (choice && session) {
      const displays::Choice c =
          choice->kind == MonitorChoice::Kind::All ? displays::Choice::all() : displays::Choice::one(choice->index);
      // If the request was not sent, there is no notice and the window match stays as it was.
      // After a switch the earlier match is forgotten, because relayout has to judge the new
      // display afresh.
      if (session->select_monitor(c)) {
        std::vector<protocol::MonitorInfo> monitors;
        {
          std::lock_guard lock(state_mu_);
          monitors = inner_.model.displays;
        }
        notice("Streaming " + displays::label(c, monitors));
        {
          std::lock_guard lock(state_mu_);
          inner_.match_request.reset();
          inner_.host_matched = false;
        }
        relayout();
      }
    }
  }

  if (has("volume") || has("muted")) audio::GAIN.store(gain_of(next));

  // The values are compared rather than the key. A missing key means on, so going from no key to
  // an explicit true changes nothing and tells the host nothing.
  const bool mute_old = flag(old, "muteHost", true), mute_new = flag(next, "muteHost", true);
  if (mute_old != mute_new) {
    if (config_.connection) config_.connection->set_host_mute(mute_new);
    if (session) {
      session->set_host_mute(mute_new);
      if (session->host_can_mute()) session->send_control(protocol::control::HostMute{mute_new});
    }
    notice(fmt::format("Mute the computer while connected: {}", mute_new ? "on" : "off"));
  }

  // Any value but "h264" means the automatic choice, so a change between two other values has no
  // effect here.
  const bool h264_old = text_is(old, "codec", "h264"), h264_new = text_is(next, "codec", "h264");
  if (h264_old != h264_new) {
    if (h264_new) {
      if (config_.connection) config_.connection->set_prefer_h264(true);
      if (session && session->can_switch_codec()) session->set_video_codec(true);
      notice("Video codec: H.264");
    } else {
      bool was_stalled = false;
      {
        std::lock_guard lock(state_mu_);
        // Going back to the automatic choice also forgets a remembered H.265 stall. The page is
        // told only if there was one, and the save scheduled at the end writes the settings
        // without it.
        was_stalled = inner_.h265_stalled_at.has_value();
        inner_.h265_stalled_at.reset();
      }
      if (was_stalled) send(to_ui::Codec{false});
      if (config_.connection) config_.connection->set_prefer_h264(false);
      if (session) session->set_video_codec(false);
      notice("Video codec: Auto (H.265 where this app decodes it)");
    }
  }

  if (has("clipboardSync")) clipboard::ENABLED.store(flag(next, "clipboardSync", false));

  const bool instant_old = text_is(old, "motion", "instant"), instant_new = text_is(next, "motion", "instant");
  if (instant_old != instant_new) {
    pacing::EVEN.store(!instant_new);
    if (instant_new) pacing::EXTRA_US.store(std::numeric_limits<std::uint64_t>::max());
    notice(instant_new ? "Motion: Instant" : "Motion: Even (frame pacing)");
  }

  if (has("mouseMode") || has("mouseSpeed") || has("remoteCursor") || has("swapCtrlCmd") || has("altCmd")) {
    window.input_settings(next);
    if (has("mouseMode")) {
      notice(text_is(next, "mouseMode", "relative") ? "Mouse mode: Relative"
             : text_is(next, "mouseMode", "auto")   ? "Mouse mode: Auto"
                                                    : "Mouse mode: Absolute");
    }
  }
  if (has("statsOverlay") || has("overlayX") || has("overlayY")) window.native_overlay(next);
  if (has("matchWindow")) {
    notice(fmt::format("Match this window: {}", flag(next, "matchWindow", false) ? "on" : "off"));
    relayout();
  }
  if (has("matchScreen"))
    notice(fmt::format("Match your screen: {} (applies when you next connect)",
                       flag(next, "matchScreen", false) ? "on" : "off"));
  if (from_native_menu) send(to_ui::Settings{next.to_value()});
  schedule_save();
}

void Shell::apply_all(Window& window) {
  const Viewer v = viewer();
  apply_switches(v);
  window.input_settings(v);
  window.native_overlay(v);
}

void Shell::schedule_save() {
  {
    std::lock_guard lock(state_mu_);
    // Changes made while a save is pending need no timer of their own, because save_now reads the
    // settings as they are when it runs. Five quick changes thus lead to one save.
    if (inner_.save_pending) return;
    inner_.save_pending = true;
  }
  const Clock::TimerId id = clock_.schedule(clock_.now() + kSaveDelay, [this] {
    {
      std::lock_guard lock(state_mu_);
      save_timer_.reset();
    }
    config_.offload([this] { save_now(); });
  });
  std::lock_guard lock(state_mu_);
  // The timer may fire before this line is reached. If save_now has already cleared the flag by
  // then, the id is spent and is not kept.
  if (inner_.save_pending) save_timer_ = id;
}

void Shell::save_now() {
  Viewer v;
  std::optional<std::uint64_t> stall;
  {
    std::lock_guard lock(state_mu_);
    // The flag is cleared in the same locked step that copies the settings: a change after it
    // schedules a new save, and a change before it is in the copy. The save itself runs without
    // the lock.
    inner_.save_pending = false;
    v = inner_.viewer;
    stall = inner_.h265_stalled_at;
  }
  config_.save(config_.device, v, stall);
}

// ---- session state and shortcuts ----

void Shell::set_state(bridge::State state, std::optional<bridge::Reason> reason, std::optional<std::string> detail) {
  {
    std::lock_guard lock(state_mu_);
    Model& m = inner_.model;
    // A repeat of the same state, reason and detail is not sent again and does not trigger the
    // resets below a second time.
    if (m.state == state && m.reason == reason && m.detail == detail) return;
    m.state = state;
    m.reason = reason;
    m.detail = detail;
    // The keys and the mouse are not released here, where no window is at hand; flush does it
    // after the wake that the send below brings.
    if (state == bridge::State::Failed || state == bridge::State::Closed) m.release_pending = true;
    // Signaling starts a new attempt, so what the last session reported is cleared. With
    // displays_seen false again, the next display list counts as the first one and the saved
    // display choice is applied anew.
    if (state == bridge::State::Signaling) {
      m.resync_pending = false;
      m.runtime.capture_ready = true;
      m.last_stats.reset();
      m.stream = bridge::Stream{};
      m.displays.clear();
      m.displays_seen = false;
      m.path.reset();
      m.input_timing.reset();
      m.input_timed_out = false;
      decode_output::reset_timing();
    }
  }
  send(to_ui::StateMsg{state, reason, std::move(detail)});
}

// ---- session events ----

void Shell::send_stream() {
  bridge::Stream copy;
  {
    std::lock_guard lock(state_mu_);
    copy = inner_.model.stream;
  }
  send(to_ui::StreamMsg{std::move(copy)});
}

void Shell::stream_config(const protocol::control::StreamConfig& c) {
  if (config_.connection) config_.connection->apply_stream_config(c.controllers);
  bridge::Stream copy;
  {
    std::lock_guard lock(state_mu_);
    Model& m = inner_.model;
    m.input_telemetry = c.input_telemetry;
    m.stream.local_cursor = c.local_cursor;
    m.stream.adaptive_resolution = c.adaptive_resolution;
    m.stream.all_displays = c.all_displays;
    m.stream.display_resize = c.display_resize;
    m.stream.controllers = c.controllers;
    m.stream.host_mute = c.host_mute;
    m.stream.max_bitrate_kbps = c.max_bitrate_kbps;
    m.stream.edition = c.edition;
    copy = m.stream;
  }
  // Whole megabits, rounded down: 20500 kbit/s is logged as 20 Mbit/s.
  log("info", fmt::format("Host stream: up to {} Mbit/s", c.max_bitrate_kbps / 1000));
  const bool resizable = copy.display_resize;
  send(to_ui::StreamMsg{std::move(copy)});
  // A host that can resize its display may now be asked to match the window, so the layout is
  // worked out again once the flag is known.
  if (resizable) relayout();
}

namespace {

// Whether all displays can be shown at once: two or more, the host allows
// it, and the combined desktop is unknown or fits 8192 × 8192 pixels.
bool all_fit(const std::vector<protocol::MonitorInfo>& list, bool allowed) {
  if (list.size() < 2 || !allowed) return false;
  const auto desktop = displays::desktop_pixels(list);
  // Each side is held to the limit by itself: two displays of 3840 pixels next to each other make
  // 7680 and fit, three make 11520 and do not.
  return !desktop || (desktop->width <= displays::kMaxAllDisplays && desktop->height <= displays::kMaxAllDisplays);
}

}  // namespace

void Shell::monitors(const std::vector<protocol::MonitorInfo>& list) {
  bool seen = false;
  std::optional<MonitorChoice> saved;
  bool allowed = false;
  {
    std::lock_guard lock(state_mu_);
    inner_.model.displays = list;
    seen = inner_.model.displays_seen;
    inner_.model.displays_seen = true;
    saved = inner_.viewer.monitor();
    // Read as it stands now, so the host's stream configuration has to be applied before the first
    // display list for a saved choice of all displays to be restored.
    allowed = inner_.model.stream.all_displays;
  }
  if (!seen) {
    std::string labels;
    for (const auto& m : list) labels += (labels.empty() ? "" : ", ") + display_label(m);
    const bool all = all_fit(list, allowed);
    log("info", fmt::format("Remote display{}: {}{}", list.size() == 1 ? "" : "s", labels,
                            all ? " · all displays can be shown at once" : ""));
    // The saved choice again, unless it is the host's first display anyway.
    std::optional<displays::Choice> pick;
    // With displays 1 and 2 listed in that order, a saved 2 is asked for again, a saved 1 needs no
    // request and a saved 3 is skipped because the host no longer has it. A saved "all" that does
    // not fit leaves the host's own choice.
    if (saved && saved->kind == MonitorChoice::Kind::All) {
      if (all) pick = displays::Choice::all();
    } else if (saved && !list.empty() && saved->index != list.front().index &&
               std::any_of(list.begin(), list.end(),
                           [&](const protocol::MonitorInfo& m) { return m.index == saved->index; })) {
      pick = displays::Choice::one(saved->index);
    }
    if (pick && config_.connection) {
      if (auto session = config_.connection->controller(); session && session->select_monitor(*pick))
        log("info", "Streaming " + displays::label(*pick, list));
    }
  }
  send(to_ui::Displays{list});
}

void Shell::shortcut(bridge::Command command, Window& window) {
  using bridge::Command;
  // A ready page carries out the shortcut itself. For the settings and the toolbar the mouse is
  // released first, as the user needs the pointer to work with them. In any other page state the
  // switch below does the work natively.
  if (page() == PageState::Ready) {
    if (command == Command::Settings || command == Command::Toolbar) window.release_mouse();
    send(to_ui::CommandMsg{command});
    return;
  }
  const Viewer v = viewer();
  switch (command) {
    case Command::Fullscreen:
      return window.toggle_fullscreen();
    case Command::ReleaseMouse:
      return window.release_mouse();
    case Command::ReleaseKeys:
      return window.release_keys();
    case Command::Escape:
      return window.press_keys({"Escape"});
    case Command::MouseMode:
      // Toggles between relative and auto: absolute goes to relative first, and this shortcut does
      // not lead back to it.
      return set("mouseMode", text_is(v, "mouseMode", "relative") ? "auto" : "relative", window);
    case Command::Stats:
      return set("statsOverlay", !flag(v, "statsOverlay", false), window);
    case Command::Mute:
      return set("muted", !flag(v, "muted", false), window);
    case Command::Display: {
      std::vector<protocol::MonitorInfo> monitors;
      bool all = false;
      {
        std::lock_guard lock(state_mu_);
        monitors = inner_.model.displays;
        all = inner_.model.stream.all_displays;
      }
      std::optional<displays::Choice> current;
      if (auto m = v.monitor())
        current = m->kind == MonitorChoice::Kind::All ? displays::Choice::all() : displays::Choice::one(m->index);
      // Steps from the saved choice to the next one, or does nothing when there is none. Going
      // through set makes apply_viewer send the request and saves the choice.
      if (auto n = displays::next(current, monitors, all)) {
        if (n->is_all()) set("monitor", "all", window);
        else set("monitor", *n->monitor, window);
      }
      return;
    }
    case Command::Disconnect:
      return disconnect(window);
    case Command::Settings:
    case Command::Toolbar:
    case Command::Reveal:
    case Command::StreamPointerDown:
      return window.native_menu();
  }
}

PageState Shell::page() const {
  std::lock_guard lock(state_mu_);
  return inner_.page;
}

// Gives a copy taken under the lock, so the caller can read it at leisure but does not see later
// changes.
Model Shell::model() const {
  std::lock_guard lock(state_mu_);
  return inner_.model;
}

}  // namespace qs::viewer::shell

namespace qs::viewer::ui {

// Fits the base options to the screen, only ever lowering the frame rate and automatic height.
// With limits of 120 FPS and 2160 lines, a 60 Hz screen of height 900 at scale 2 gives 60 and
// 1800. A refresh below 30 or a height below 360 is taken as unusable and leaves the limit alone.
Options session_options(const Options& base, const std::optional<protocol::ViewerDisplay>& screen,
                        bool match_screen, const Preferences& preferences) {
  Options out = base;
  out.preferences = preferences;
  if (screen) {
    if (screen->refresh >= 30 && screen->refresh < base.max_fps) out.max_fps = screen->refresh;
    const double pixels = std::round(static_cast<double>(screen->height) * screen->scale);
    // A size that is not finite becomes 0, which the next test rejects, and the clamp keeps the
    // conversion to 32 bits within range.
    const double bounded = std::isfinite(pixels) ? std::clamp(pixels, 0.0, 4294967295.0) : 0.0;
    const auto height = static_cast<std::uint32_t>(bounded);
    if (height >= 360 && height < base.auto_height) out.auto_height = height;
    // A display already set in the base options wins over matching the screen.
    if (match_screen && !base.display) out.display = screen;
  }
  // Uses the base's automatic height and not the lowered one, so a small screen does not reduce
  // the largest height that may be chosen by hand.
  out.max_height = std::max(base.max_height, base.auto_height);
  return out;
}

}  // namespace qs::viewer::ui
