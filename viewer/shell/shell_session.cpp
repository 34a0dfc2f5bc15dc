// The shell's side of one session's life: its start, failure and end, the
// status events, the host's control messages, the per-second statistics and
// the per-minute report to the host.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/log.h"
#include "viewer/media/decode_output.h"
#include "viewer/media/gamepads.h"
#include "viewer/session/smoothness.h"
#include "viewer/shell/held_input.h"
#include "viewer/shell/setting_read.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {

namespace {

using detail::kStallMemoryMs;
// Input timing older than this is left out of the statistics instead of being shown as current.
constexpr Duration kInputTimingAge = std::chrono::seconds(3);
// The shortest span a report covers; it closes on the first stats call at or past this mark.
constexpr Duration kMinute = std::chrono::seconds(60);
constexpr std::string_view kDisplayLayer = "Display layer";

namespace to_ui = bridge::to_ui;

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::uint64_t Shell::unix_ms() const {
  const auto since = clock_.wall_now().time_since_epoch();
  // A wall clock before its epoch gives 0, since a negative count would turn into a huge unsigned
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Clears what belonged to the last session, so that no layout request, status line or half-filled
// minute carries over to the new one.
void Shell::connecting(bool match_screen) {
  set_state(bridge::State::Signaling, std::nullopt, std::nullopt);
  bridge::Stream copy;
  bool forced = false, stalled = false;
  {
    std::lock_guard lock(state_mu_);
    bridge::Stream& s = inner_.model.stream;
    s.match_screen_applied = match_screen;
    s.display_resize = false;
    s.layout_status.clear();
    inner_.match_request.reset();
    // Without this, the new session could be sent a restore for a match that only the old one had
    // asked for.
    inner_.host_matched = false;
    inner_.minute = MinuteWindow{};
    copy = s;
    forced = detail::text_is(inner_.viewer, "codec", "h264");
    if (inner_.h265_stalled_at) {
      const std::uint64_t now = unix_ms(), at = *inner_.h265_stalled_at;
      // A clock set back to before the stall counts as no recent stall. Testing the order first
      // also keeps the unsigned subtraction from wrapping.
      stalled = now >= at && now - at < kStallMemoryMs;
    }
  }
  // These figures live outside inner_, so they are reset here to start level with the new
  // MinuteWindow.
  smoothness::minute().reset();
  // Either the codec setting or a recent H.265 stall is enough to prefer H.264. The log line below
  // appears only when the stall alone decided it.
  if (config_.connection) config_.connection->set_prefer_h264(forced || stalled);
  send(to_ui::StreamMsg{std::move(copy)});
  log("info", fmt::format("Connecting to {}", config_.device_name));
  if (stalled && !forced)
    log("info", fmt::format("H.265 stopped decoding in this app recently: Auto uses H.264 with {} (Settings → "
                            "Video codec: H.264, then Auto, tries H.265 again)",
                            config_.device_name));
}

void Shell::connect_failed(std::string_view text) {
  log("error", fmt::format("Failed: {}", text));
  set_state(bridge::State::Failed, bridge::failure_reason(text), std::string(text));
}

void Shell::disconnect(Window& window) {
  // Keys and mouse are released while the session still exists, before the connection ends it
  // below.
  window.release_keys();
  window.release_mouse();
  transfer_stop_->store(true);
  // The session ends as a new attempt would end it: its exchange is shut
  // down first, and its rows are what the page keeps seeing.
  std::optional<std::vector<TransferProgress>> rows;
  if (config_.connection) rows = config_.connection->disconnect();
  transfer([&rows](bridge::Transfer& t) {
    t.available = false;
    t.busy = false;
    t.file_active = false;
    // Without a connection there are no rows to take, and the page's list stays as it was.
    if (rows) t.transfers = std::move(*rows);
  });
  set_state(bridge::State::Closed, std::nullopt, std::nullopt);
  log("info", "Disconnected");
}

// Returns true only when the window should now enter full screen, which only a Connected event can
// ask for.
bool Shell::status(const Status& status) {
  using bridge::State;
  if (std::holds_alternative<Status::Connecting>(status)) {
    set_state(State::Signaling, std::nullopt, std::nullopt);
  } else if (std::holds_alternative<Status::Answered>(status)) {
    log("info", "The host answered · finding a direct path");
    set_state(State::Connecting, std::nullopt, std::nullopt);
  } else if (std::holds_alternative<Status::Connected>(status)) {
    bool restored = false, fullscreen = false;
    {
      std::lock_guard lock(state_mu_);
      Model& m = inner_.model;
      // Must be read before set_state below replaces it: only a connection that comes out of
      // Reconnecting is a restored one and marks a resync as pending.
      restored = m.state == State::Reconnecting;
      if (restored) m.resync_pending = true;
      // Taken once per window: a later connect never enters full screen.
      const auto* automatic = inner_.viewer.find("autoFullscreen");
      // A missing or non-boolean setting counts as off, and a window already in full screen is not
      // asked again.
      if (!restored && !m.auto_fullscreen_done && automatic && automatic->is_boolean())
        fullscreen = automatic->get<bool>() && !m.fullscreen;
      // Set even if full screen was not entered, so switching the setting on later does not affect
      // this window's next connect.
      m.auto_fullscreen_done = true;
    }
    log("info", restored ? "Connection restored" : "Connected");
    set_state(State::Connected, std::nullopt, std::nullopt);
    return fullscreen;
  } else if (const auto* path = std::get_if<Status::Path>(&status)) {
    log("info", fmt::format("{} · this device: {} · remote: {}",
                            path->info.relayed ? "Relayed connection (no direct path; encrypted end to end)"
                                               : "Direct connection",
                            endpoint(path->info.local), endpoint(path->info.remote)));
    std::lock_guard lock(state_mu_);
    inner_.model.path = path->info;
  } else if (std::holds_alternative<Status::Reconnecting>(status)) {
    log("warn", "Connection interrupted · retrying");
    set_state(State::Reconnecting, std::nullopt, std::nullopt);
  } else if (const auto* ended = std::get_if<Status::Ended>(&status)) {
    transfer_stop_->store(true);
    // The reason text decides both the state and the reason shown. Only a Failed state is logged
    // as an error.
    const auto [state, reason] = bridge::ended(ended->reason);
    if (state == State::Failed) log("error", "Failed: " + ended->reason);
    else log("info", "Disconnected: " + ended->reason);
    set_state(state, reason, ended->reason);
  } else if (const auto* timing = std::get_if<Status::InputTiming>(&status)) {
    std::lock_guard lock(state_mu_);
    Model& m = inner_.model;
    // An event without figures means the measurement timed out. The old figures go, and the flag
    // stays until an event brings new ones.
    if (timing->timing) {
      m.input_timing = Model::InputTiming{clock_.now(), *timing->timing};
      m.input_timed_out = false;
    } else {
      m.input_timing.reset();
      m.input_timed_out = true;
    }
  } else if (std::holds_alternative<Status::CodecFallback>(status)) {
    {
      std::lock_guard lock(state_mu_);
      // Stored as wall-clock time, which connecting compares with its own later reading to prefer
      // H.264 while the stall is younger than kStallMemoryMs.
      inner_.h265_stalled_at = unix_ms();
    }
    log("warn", fmt::format("This app stopped decoding H.265; the stream switched to H.264, and Auto uses H.264 "
                            "with {} for now",
                            config_.device_name));
    send(to_ui::Codec{true});
    schedule_save();
  } else if (const auto* transfers = std::get_if<Status::Transfer>(&status)) {
    if (transfers->snapshot) transfer_snapshot(*transfers->snapshot);
  }
  // Stats are handled by `stats`.
  return false;
}

// Builds one statistics message per call and adds its figures to the running minute. The decoder
// label and pacing are worked out first, the model is read and the sums updated under one lock,
// and both the report and the message go out after its release.
void Shell::stats(const VideoStats& v, std::uint32_t width, std::uint32_t height,
                  std::optional<std::uint32_t> presented, std::optional<double> audio_buffer_ms,
                  std::string_view decoder_label) {
  std::string decoder(decoder_label);
  if (config_.platform == "macos") {
    const std::string_view layer = bridge::renderer_label(2);
    // Stored before the next line reads it back. On macOS the renderer picks the decoder name, and
    // the label passed in is not used.
    set_renderer(bridge::renderer_label(bridge::MAC_RENDERER.load()));
    decoder = renderer() == layer ? std::string(kDisplayLayer) : std::string("VideoToolbox");
  }
  const bool display_layer = decoder == kDisplayLayer;
  const std::optional<double> decode_ms = decode_output::take_average_ms();
  const bool even = pacing::EVEN.load();
  const std::uint64_t extra_us = pacing::EXTRA_US.load();
  // The largest 64-bit value means not measured and has to be ruled out before the conversion:
  // 2500 µs becomes 2.5 ms.
  const bool measured = extra_us != std::numeric_limits<std::uint64_t>::max();
  const std::optional<double> pacing_ms =
      even && measured ? std::optional<double>(static_cast<double>(extra_us) / 1000.0) : std::nullopt;

  std::optional<protocol::ControlMessage> report;
  std::optional<bridge::ToUi> message;
  {
    std::lock_guard lock(state_mu_);
    const Model& m = inner_.model;
    const Instant now = clock_.now();
    bridge::Stats s;
    s.fps = v.fps;
    s.bitrate_kbps = v.kbps;
    s.rtt_ms = v.rtt_ms;
    s.jitter_ms = v.jitter_ms;
    s.jitter_buffer_ms = v.buffer_ms;
    // With the display layer the decode time is left out and listed as unmeasured further down.
    if (!display_layer) s.decode_ms = decode_ms;
    if (m.input_timing && now - m.input_timing->at < kInputTimingAge) {
      s.input_rtt_ms = std::round(m.input_timing->ms[0]);
      s.input_queue_ms = std::round(m.input_timing->ms[1]);
      s.input_inject_ms = std::round(m.input_timing->ms[2]);
    }
    // A timeout is reported only with input telemetry. Without it the three input figures are
    // listed as unmeasured.
    s.input_timed_out = m.input_telemetry && m.input_timed_out;
    s.unmeasured = {"processingMs", "audioConcealmentMs", "audioPacketsLost"};
    if (display_layer) s.unmeasured.emplace_back("decodeMs");
    if (!m.input_telemetry) s.unmeasured.insert(s.unmeasured.end(), {"inputRttMs", "inputQueueMs", "inputInjectMs"});
    s.width = width;
    s.height = height;
    s.codec = v.codec == Codec::H265 ? "H265" : "H264";
    s.decoder = decoder;
    s.path = !m.path ? "unknown" : m.path->relayed ? "relay" : "direct";
    s.packets_lost = v.losses;
    // Loss is a fraction and is shown to a tenth of a percent: 0.0123 × 1000 is 12.3, which rounds
    // to 12 and gives 1.2.
    if (v.loss) s.packet_loss_pct = std::round(*v.loss * 1000.0) / 10.0;
    // A zero target is left unset instead of being shown as a rate of 0.
    if (v.target_kbps != 0) s.target_bitrate_kbps = v.target_kbps;
    s.host_frame_ms = v.host_frame_age_ms;
    s.host_capture_queue_ms = m.host_capture_queue_ms;
    s.host_encode_ms = m.host_encode_ms;
    s.host_send_queue_ms = m.host_send_queue_ms;
    s.encoder = m.encoder;
    s.fec_percent = m.fec_percent;
    s.frames_repaired = v.fec_recovered;
    if (audio_buffer_ms) s.audio_buffer_ms = std::round(*audio_buffer_ms);
    if (m.path) {
      s.local_candidate = m.path->local;
      s.remote_candidate = m.path->remote;
    }
    message.emplace(to_ui::StatsMsg{std::move(s), presented, pacing_ms});
    // The toolbar's status_of reads the round trip and the loss from this copy to colour the tab's
    // dot.
    inner_.model.last_stats = *message;

    MinuteWindow& w = inner_.minute;
    // The first call after a reset only opens the window. It notes the time and the dropped-frame
    // counter, and its own figures are not added.
    if (!w.started) {
      w.started = now;
      w.dropped_at_start = v.frames_dropped;
    } else {
      // The frames presented are counted when known; otherwise the stream's rate stands in for one
      // second's frames.
      w.frames += presented ? *presented : v.fps;
      // The count rises only with the sum, so missing or non-finite readings do not distort the
      // average.
      if (v.loss && std::isfinite(*v.loss)) {
        w.loss_sum += *v.loss;
        ++w.loss_count;
      }
      // Without even pacing the reading counts as 0 ms and lowers the average. With even pacing
      // but no measurement, nothing is counted.
      if (!even) {
        ++w.buffer_count;  // instant motion: no extra delay
      } else if (pacing_ms) {
        w.buffer_sum += *pacing_ms;
        ++w.buffer_count;
      }
      if (audio_buffer_ms && std::isfinite(*audio_buffer_ms)) {
        w.audio_sum += *audio_buffer_ms;
        ++w.audio_count;
      }
      if (now - *w.started >= kMinute) {
        // The frames are divided by the time that really passed, not by a fixed minute: 3630
        // frames in 60.5 s give 60.0 fps.
        const double secs = seconds_of(now - *w.started);
        const smoothness::MinuteFigures f = smoothness::minute().take();
        protocol::control::ViewerStats r;
        r.seconds = std::round(secs);
        r.fps = std::round(static_cast<double>(w.frames) / secs * 10.0) / 10.0;
        // The counter runs on across reports, so the growth since the window opened is sent. A
        // counter now below its start gives 0 instead of wrapping.
        r.frames_dropped = v.frames_dropped > w.dropped_at_start ? v.frames_dropped - w.dropped_at_start : 0;
        r.freezes = f.freezes;
        r.freeze_ms = f.freeze_ms;
        // With no loss readings the report says 0, while the jitter buffer below is left unset
        // when it has none.
        r.loss_pct = w.loss_count ? std::round(w.loss_sum / w.loss_count * 1000.0) / 10.0 : 0.0;
        if (w.buffer_count) r.jitter_buffer_ms = std::round(w.buffer_sum / w.buffer_count);
        if (v.rtt_ms) r.rtt_ms = std::round(*v.rtt_ms);
        r.decoder = decoder;
        // The audio buffer and the frame times travel as text appended to the decoder name.
        if (w.audio_count) r.decoder += fmt::format("; audio buffer {:.0f} ms", w.audio_sum / w.audio_count);
        // p50 stands for all three percentiles. They must be set together, as p95 and p99 are read
        // on the strength of it.
        if (f.p50)
          r.decoder += fmt::format(
              "; frame time p50 {:.1f} p95 {:.1f} p99 {:.1f} ms while moving, {} shown late here, {} skipped here, "
              "{} gaps from the host",
              *f.p50, *f.p95, *f.p99, f.stutters, f.dropped, f.receive_stutters);
        report.emplace(std::move(r));
        w = MinuteWindow{};
        // The next window opens with this same call, so no time falls between two reports.
        w.started = now;
        w.dropped_at_start = v.frames_dropped;
      }
    }
  }
  // Without a live session the minute's report is dropped, not kept for later.
  if (report && config_.connection) {
    if (auto session = config_.connection->controller()) session->send_control(std::move(*report));
  }
  send(std::move(*message));
  const std::uint64_t count = gamepads::CONNECTED.load();
  bool changed = false;
  {
    std::lock_guard lock(state_mu_);
    // Compared and stored under one lock, so the page hears only of a changed count.
    changed = inner_.model.gamepad_count != count;
    inner_.model.gamepad_count = count;
  }
  if (changed) send(to_ui::Gamepads{count});
}

void Shell::control(const protocol::ControlMessage& message) {
  namespace control = protocol::control;
  if (const auto* capture = std::get_if<control::CaptureStatus>(&message)) {
    apply_runtime([&](bridge::RuntimeState& r) { r.capture_ready = capture->ready; });
    send(to_ui::Feedback{"capture", capture->ready});
  } else if (const auto* config = std::get_if<control::StreamConfig>(&message)) {
    stream_config(*config);
  } else if (const auto* result = std::get_if<control::DisplayLayoutResult>(&message)) {
    std::string text;
    bool failed = false;
    {
      std::lock_guard lock(state_mu_);
      // Only the answer to the latest request counts; an older one would describe a layout that
      // has since been replaced.
      if (result->request_id != inner_.layout_request_id) return;
      if (result->error) {
        failed = true;
        // Forgetting the size lets a later relayout ask for it again. Otherwise apply_layout_match
        // would take it as already requested.
        inner_.match_request.reset();
        text = fmt::format("The host could not match this window: {}", *result->error);
        inner_.model.stream.layout_status = text;
      } else {
        inner_.model.stream.layout_status.clear();
        // After a restore host_matched is false, so even an answer that carries a size gets the
        // second text.
        text = result->width && result->height && inner_.host_matched
                   ? fmt::format("Host desktop {} × {}, matching this window.", *result->width, *result->height)
                   : std::string("Host desktop back to its own layout.");
      }
    }
    log(failed ? "warn" : "info", text);
    send_stream();
  } else if (const auto* video = std::get_if<control::HostVideo>(&message)) {
    std::lock_guard lock(state_mu_);
    // These figures are only stored here; the next stats call puts them into its message.
    Model& m = inner_.model;
    m.encoder = video->encoder.value_or("");
    m.fec_percent = video->fec_percent;
    m.host_capture_queue_ms = video->capture_queue_ms;
    m.host_encode_ms = video->encode_ms;
    m.host_send_queue_ms = video->send_queue_ms;
  } else if (const auto* locked = std::get_if<control::HostLocked>(&message)) {
    {
      std::lock_guard lock(state_mu_);
      inner_.model.stream.host_locked = locked->on;
    }
    send_stream();
  } else if (const auto* pad = std::get_if<control::Gamepad>(&message)) {
    // Slots count from 0 but are logged from 1, so slot 0 reads as controller 1. The page gets the
    // slot unchanged.
    log("info", fmt::format("host controller{}: {}{}", pad->slot ? fmt::format(" {}", *pad->slot + 1) : "",
                            pad->state, pad->reason ? fmt::format(" ({})", *pad->reason) : ""));
    send(to_ui::Gamepad{pad->slot, pad->state, pad->player, pad->reason});
  } else if (const auto* list = std::get_if<control::Monitors>(&message)) {
    monitors(list->list);
  }
}

}  // namespace qs::viewer::shell
