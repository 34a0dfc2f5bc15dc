/*
 * Streams the host's picture and sound to one viewer, from the negotiated tracks until the session
 * stops. A run reads the negotiated parameters once, starts the sound and matches the display,
 * then loops: a start pass builds the capture, encoder and encoder thread, the receiving step
 * sends their frames as RTP or as data channel shards, and the thread is joined before the next
 * pass. Blocking work goes to a pool and is awaited. Platform work is reached through callbacks,
 * and the task shares atomics, wakeups and one locked capture record with the rest of the session.
 */
#include "host/stream/media.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/ascii.h"
#include "base/env.h"
#include "base/epoch_time.h"
#include "base/log.h"
#include "base/task_handle.h"
#include "host/audio/capture.h"
#include "host/capture/screen_capture.h"
#include "host/encode/encoder_load.h"
#include "host/session/blocking.h"
#include "host/session/control_send.h"
#include "host/stream/encoder_thread.h"
#include "host/stream/media_reports.h"
#include "host/stream/pipeline_sizing.h"
#include "host/session/session_log.h"
#include "host/stream/video_packetizer.h"
#include "protocol/log_text.h"
#include "protocol/monitor.h"
#include "transport/datachannel/connection.h"
#include "transport/rtp/extensions.h"

namespace qs::host::stream {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A failed start waits kRetryPause, a pipeline that ended by itself waits kEndPause, and a
// requested restart waits for neither. kReceiveLook bounds how long receive() can go without
// reading the stop flag, which has no wakeup of its own.
constexpr Duration kRetryPause = 2s;
constexpr Duration kEndPause = 250ms;
constexpr Duration kReceiveLook = 250ms;
constexpr Duration kQualityWait = 500ms;
constexpr Duration kUnlockLook = 2s;


bool has_codec(const peer::SenderParameters& p, std::string_view mime) {
  return std::any_of(p.codecs.begin(), p.codecs.end(), [&](const auto& c) { return ascii_iequal(c.mime_type, mime); });
}

// Adapts the peer connection's sender to the track interface the media code writes to.
class SenderTrack final : public MediaTrack {
 public:
  explicit SenderTrack(std::shared_ptr<peer::RtpSender> s) : sender_(std::move(s)) {}
  peer::SenderParameters parameters() const override { return sender_->parameters(); }
  std::vector<std::uint32_t> ssrcs() const override { return sender_->ssrcs(); }
  Result<void> write_rtp(const rtp::Packet& packet) override { return sender_->write_rtp(packet); }

 private:
  std::shared_ptr<peer::RtpSender> sender_;
};

// What the answer settled.
struct Answer {
  std::uint8_t h264_pt = 102;
  std::uint8_t opus_pt = 111;
  std::optional<std::uint8_t> h265_pt;
  bool fec = false;
  std::uint32_t video_ssrc = 0;
  std::optional<std::uint32_t> audio_ssrc;
  std::optional<std::uint8_t> playout_id;
};

// How a start pass ended: running hands over to receive(), restart means a setting was changed and
// a new pass can begin at once, retry means the same pass is tried again after a pause, and stop
// leaves the loop.
enum class PassOutcome { running, restart, retry, stop };

// One running pipeline: the encoder thread, its stop flag and the frames.
struct Pipeline {
  // Joinable from start_encoder() until end_pipeline() has joined it. Assigning over a joinable
  // std::thread terminates the process, so the two must alternate.
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<Receiver<OutgoingFrame>> frames;
};

class MediaRun {
 public:
  // The other members are built from in_, so it has to stay the first one declared. The shared
  // state, its media controls and the service clock are dereferenced here and must not be null.
  explicit MediaRun(MediaInputs in)
      : in_(std::move(in)),
        shared_(in_.shared),
        media_(shared_->media),
        clock_(*in_.services.clock),
        reports_(clock_.now()),
        fec_share_(clock_.now()),
        stats_(shared_->session_id, clock_.now()),
        shards_(clock_.now()) {}

  Task<void> run() {
    // Without an SSRC there is nothing to send on, so the run ends before it has started any task.
    if (!read_answer()) co_return;
    if (in_.services.keep_display_awake) power_ = in_.services.keep_display_awake();
    co_await start_audio();
    co_await match_display();
    // Taken after display matching, which may take a while, so the shard sender counts from the
    // start of streaming and not from construction.
    stream_start_ = clock_.now();
    shards_ = ShardSender(stream_start_);
    const auto executor = co_await asio::this_coro::executor;
    // Watches for an unlock beside the pipeline loop and asks for a restart through the same
    // wakeup the loop waits on.
    unlock_watch_ =
        TaskHandle::spawn(executor, unlock_watch_task(shared_->display, media_->restart_capture, shared_->stop, clock_));
    while (true) {
      const PassOutcome outcome = co_await start_pipeline();
      if (outcome == PassOutcome::stop) break;
      if (outcome == PassOutcome::retry && !shared_->stop->load()) {
        QS_DEBUG(session::kTarget, "video pipeline not started; next start in 2 s");
        co_await sleep_for(clock_, kRetryPause);
      }
      // For restart and retry alike the loop goes back to a new pass. A stopped session also comes
      // this way: the next pass returns stop before it touches anything.
      if (outcome != PassOutcome::running) continue;
      const bool at_once = co_await receive();
      // Runs however receive() ended, so no pass starts while an old encoder thread still holds
      // the capture.
      co_await end_pipeline();
      // A stopped session tears down at once, without the pause.
      if (at_once || shared_->stop->load()) continue;
      QS_DEBUG(session::kTarget, "video pipeline ended; next start in 250 ms");
      co_await sleep_for(clock_, kEndPause);
    }
    unlock_watch_.abort();
    audio_task_.abort();
    power_ = capture::power::PowerAssertions();
  }

  // A task aborted mid-pipeline: the thread is told to stop and joined on
  // the blocking pool (never on the worker that drops the task).
  ~MediaRun() {
    // After a normal end the thread is already joined and there is nothing to do.
    if (!pipeline_.thread.joinable()) return;
    // Closed before the join, because a thread waiting on a full channel leaves its send loop only
    // when this end is gone.
    if (pipeline_.frames) pipeline_.frames->close();
    auto thread = std::make_shared<std::thread>(std::move(pipeline_.thread));
    blocking_pool().submit([stop = pipeline_.stop, thread] { join_encoder_job(stop, *thread); });
  }

 private:
  // ---- the answer --------------------------------------------------------
  bool read_answer() {
    const std::string& id = shared_->session_id;
    const peer::SenderParameters vp = in_.video->parameters();
    // Falls back to another listed codec's number, or to 102, when the list has no H.264 entry;
    // see payload_type().
    answer_.h264_pt = payload_type(vp, "video/H264", 102);
    for (const auto& c : vp.codecs) {
      if (!ascii_iequal(c.mime_type, "video/h265")) continue;
      answer_.h265_pt = c.payload_type;
      session::log_session(
          log::Level::info, "the viewer decodes H.265",
          {log::field("session", protocol::escape_for_log(id)), log::field("payload_type", c.payload_type)});
      break;
    }
    // True at most from here on: later code only clears it, so once H.265 has been given up the
    // session stays on H.264.
    hevc_allowed_ = answer_.h265_pt.has_value();
    const peer::SenderParameters again = in_.video->parameters();
    // Both are needed, the agreed codec and an SSRC for the repair stream; with just one of them
    // the share stays as it was.
    if (again.fec_ssrc && has_codec(again, "video/flexfec-03")) {
      answer_.fec = true;
      session::log_session(
          log::Level::info, "RTP video loss protection: FlexFEC-03",
          {log::field("session", protocol::escape_for_log(id)), log::field("fec_ssrc", *again.fec_ssrc)});
      media_->fec_share.store(FecShare::kStart);
    }
    const std::vector<std::uint32_t> ssrcs = in_.video->ssrcs();
    if (ssrcs.empty()) {
      QS_WARN(session::kTarget, "video track has no SSRC; cannot stream");
      return false;
    }
    answer_.video_ssrc = ssrcs.front();
    if (in_.audio) {
      answer_.opus_pt = payload_type(in_.audio->parameters(), "audio/opus", 111);
      const auto a = in_.audio->ssrcs();
      // A track without an SSRC leaves audio_ssrc empty, so no audio packetizer is made and
      // start_audio() does not start a sender.
      if (!a.empty()) answer_.audio_ssrc = a.front();
    }
    for (const auto& e : again.header_extensions) {
      // Identifier 0 is reserved for padding in RTP header extensions, so such an entry cannot be
      // used.
      if (e.uri != rtp::uri::kPlayoutDelay || e.id < 1) continue;
      answer_.playout_id = e.id;
      session::log_session(log::Level::info, "interactive video playout extension",
                           {log::field("session", protocol::escape_for_log(id)), log::field("id", e.id)});
      break;
    }
    // Built once for the whole run, so sequence numbers and timestamps carry on across pipeline
    // restarts and the viewer sees one continuous stream.
    rtp_.emplace(VideoRtpPacketizer::with_random_start(
        VideoRtpParams{answer_.video_ssrc, answer_.h264_pt, answer_.h265_pt, answer_.playout_id}));
    if (answer_.audio_ssrc) audio_rtp_ = audio::make_audio_rtp(answer_.opus_pt, *answer_.audio_ssrc);
    return true;
  }

  // ---- sound and display ---------------------------------------------------
  Task<void> start_audio() {
    if (!in_.services.start_audio) co_return;
    auto start = in_.services.start_audio;
    std::optional<audio::AudioCapture> capture =
        co_await session::on_pool_or([&start] { return start(); }, [] { return std::optional<audio::AudioCapture>(); });
    // Sound is optional: a missing capture, packetizer or track leaves the video running alone.
    if (!capture || !audio_rtp_ || !in_.audio) co_return;
    audio_on_ = true;
    audio::AudioSenderInputs inputs{std::move(*capture), in_.audio, audio_rtp_, shared_->stop, &clock_, {}};
    inputs.switches = audio::sender_switches();
    const auto executor = co_await asio::this_coro::executor;
    audio_task_ = TaskHandle::spawn(executor, audio::run_audio_sender(std::move(inputs)));
  }

  std::uint32_t viewer_ceiling() const { return std::min(shared_->limits.height_ceiling, shared_->caps.max_height); }

  Task<void> after_display_change(std::optional<std::uint32_t> virtual_id) {
    if (in_.services.reset_cursor_visibility) in_.services.reset_cursor_visibility();
    co_await send_monitors(virtual_id);
  }

  // Fits the desktop to the viewer's screen, then to its window, if those were given; failures are
  // logged and streaming goes on. The final wait gives a quality message up to 500 ms to arrive,
  // so the first pipeline can start with its values rather than be rebuilt for them.
  Task<void> match_display() {
    const bool synthetic = in_.services.synthetic;
    const auto& caps = shared_->caps;
    const std::uint32_t fps = stream_fps(media_->fps_target.load(), shared_->limits.fps_ceiling);
    std::shared_ptr<session::DisplayState> display = shared_->display;
    // Needs the viewer's screen size and the host's permission. Synthetic mode leaves the real
    // desktop alone, here and for the window match below.
    if (caps.display && shared_->limits.match_display && !synthetic) {
      session::ScreenMatchRequest r{caps.display->width, caps.display->height, caps.display->scale,
                                    caps.display->refresh, media_->selected_display.load(), viewer_ceiling(), fps};
      std::optional<session::ScreenMatch> m =
          co_await session::on_pool_or([&] { return std::optional(display->match_screen(r)); },
                                       [] { return std::optional<session::ScreenMatch>(); });
      if (!m) {
        QS_WARN(session::kTarget, "display matching failed: {}", "the job did not run");
      } else if (!m->outcome) {
        QS_WARN(session::kTarget, "could not match the viewer's screen: {}", m->outcome.error().to_string());
      } else {
        session::log_session(log::Level::info,
                             fmt::format("desktop matched to the viewer's {}x{} pt screen: {}", r.width, r.height,
                                         *m->outcome),
                             shared_->session_id);
      }
      // The monitor list goes out again only if the match changed the displays, and it then names
      // the virtual display if one was made.
      if (m && m->changed) co_await after_display_change(m->virtual_id);
    }
    if (caps.window && !synthetic) {
      const auto w = *caps.window;
      const std::uint32_t index = media_->selected_display.load();
      const std::uint32_t limit = viewer_ceiling();
      std::optional<session::WindowMatch> m =
          co_await session::on_pool_or(
              [&] { return std::optional(display->match_window(index, w.width, w.height, limit)); },
              [] { return std::optional<session::WindowMatch>(); });
      if (!m) {
        QS_WARN(session::kTarget, "window matching failed: {}", "the job did not run");
      } else {
        if (!m->outcome)
          QS_WARN(session::kTarget, "could not match the viewer's window: {}", m->outcome.error().to_string());
        else
          session::log_session(log::Level::info,
                               fmt::format("desktop matched to the viewer's {}x{} pt window: {}x{}", w.width,
                                           w.height, m->outcome->first, m->outcome->second),
                               shared_->session_id);
        // Sent even if the match failed, so the input thread releases what it holds and reads the
        // displays again in case they moved.
        send_input_reset(shared_);
        if (m->changed) co_await after_display_change(m->virtual_id);
      }
    }
    (void)co_await (media_->quality_changed->wait() || sleep_for(clock_, kQualityWait));
  }

  // ---- control messages ----------------------------------------------------
  std::shared_ptr<datachannel::DataChannel> control_channel() const { return shared_->control->value(); }

  static protocol::ControlMessage status_message(bool ready) { return protocol::control::CaptureStatus{ready}; }
  protocol::ControlMessage screen_message() const { return protocol::control::Screen{size_.width, size_.height}; }

  // Sent on the control channel open now; false when none is open or the
  // send failed. (Messages are built before the await: co_await temporaries,
  // see base/async.h.)
  Task<bool> control(protocol::ControlMessage message) {
    // The channel is read at each send and not kept, so a message goes to the channel open at that
    // moment.
    auto channel = control_channel();
    if (!channel) co_return false;
    co_return co_await session::send_control(std::move(channel), message);
  }

  Task<void> send_monitors(std::optional<std::uint32_t> virtual_id) {
    // Checked first because listing the monitors costs a pool job, which would be wasted with no
    // channel to send on.
    if (!in_.services.monitor_list || !control_channel()) co_return;
    auto list_of = in_.services.monitor_list;
    auto list = co_await session::on_pool_or([&] { return list_of(virtual_id); },
                                             [] { return std::vector<protocol::MonitorInfo>(); });
    protocol::ControlMessage message = protocol::control::Monitors{std::move(list)};
    (void)co_await control(std::move(message));
  }

  // Does not wait for the input thread and ignores a failed send, so a busy input thread cannot
  // hold up the video.
  void tell_input(input::InputCommand command) {
    if (shared_->input) (void)shared_->input->commands.try_send(std::move(command));
  }

  // ---- pipeline start --------------------------------------------------------
  // What a start pass settles before the capture starts.
  struct PassPlan {
    // Filled in order: retry_virtual_display(), plan_stream(), the codec choice,
    // apply_start_rule() and start_capture() each read fields set by the step before. From
    // record_capture() on it is read only.
    std::optional<std::uint32_t> virtual_id;
    std::uint32_t selected = 0;
    std::uint32_t ceiling = 0;        // H
    std::uint32_t limit = 0;          // the stream's height limit
    std::uint32_t capture_limit = 0;  // the capture's max_height
    bool use_hevc = false;
    local::EncoderPreference preference = local::EncoderPreference::Auto;
    bool hardware = true;
  };

  // One start pass, step by step; a step that ends the pass early says how.
  Task<PassOutcome> start_pipeline() {
    // The one place that returns stop, and it comes first, so a stopped session does not start
    // another capture. The restart wakeup is taken next: this pass answers requests made before
    // it, while one made during the pass stays set and ends the new pipeline in receive().
    if (shared_->stop->load()) co_return PassOutcome::stop;
    (void)media_->restart_capture->take();
    (void)co_await control(status_message(false));
    PassPlan plan;
    plan.virtual_id = co_await retry_virtual_display();
    plan_stream(plan);
    const std::vector<capture::DisplayEntry> displays = co_await list_displays();
    // H.265 goes over RTP only. While a video data channel is in use the encoder must be H.264, as
    // on_frame() ends the pipeline for an H.265 frame there.
    plan.use_hevc =
        hevc_allowed_ && !media_->force_h264.load() && !session::current_video_channel(*shared_->video_slot);
    apply_start_rule(plan, displays);
    point_input(plan.selected, displays);
    co_await offer_monitors(displays, plan.virtual_id);
    // Owned here until start_encoder() takes it, so a pass that fails at the encoder destroys the
    // running capture on return.
    std::unique_ptr<capture::ScreenSource> source;
    const std::optional<PassOutcome> capture_end = co_await start_capture(plan, source);
    if (capture_end) co_return *capture_end;
    const std::uint32_t full = record_capture(plan, *source);
    (void)co_await control(screen_message());
    encode::EncoderBox encoder;
    const std::optional<PassOutcome> encoder_end = co_await choose_encoder(plan, encoder);
    if (encoder_end) co_return *encoder_end;
    co_return start_encoder(std::move(source), std::move(encoder), full);
  }

  // The virtual display tried again; the monitor list goes out when it
  // changed. The virtual display's id, if one stands.
  Task<std::optional<std::uint32_t>> retry_virtual_display() {
    std::shared_ptr<session::DisplayState> display = shared_->display;
    // If the job does not run, the fallback reports no change and no virtual display, and the pass
    // goes on with the real ones.
    const session::MatchOutcome<bool> retried = co_await session::on_pool_or(
        [&] { return display->retry_virtual_display(); },
        [] { return session::MatchOutcome<bool>{false, false, std::nullopt}; });
    const std::optional<std::uint32_t> virtual_id = retried.virtual_id;
    if (retried.changed) co_await send_monitors(virtual_id);
    co_return virtual_id;
  }

  // Frame rate, start bitrate and height limits; the running capture's
  // sizing is unknown until the capture runs.
  void plan_stream(PassPlan& plan) {
    const session::HostLimits& host = shared_->limits;
    fps_ = stream_fps(media_->fps_target.load(), host.fps_ceiling);
    // Uses the rates known now, so a restart begins near the current path rate rather than at the
    // first value of the session.
    start_kbps_ = start_bitrate_kbps(rate_inputs(), host.bitrate_kbps);
    plan.ceiling = session::height_ceiling(host.height_ceiling, shared_->caps.max_height);
    // The viewer's wish held under the ceiling from host and viewer. The encoder load's cap is
    // left out here and enters in apply_start_rule().
    plan.limit = session::height_limit(media_->height_target.load(), plan.ceiling);
    plan.selected = media_->selected_display.load();
    std::lock_guard lock(media_->running_capture_lock);
    media_->running_capture.sizing = session::Sizing::unknown;
  }

  // The display list; empty when it failed.
  Task<std::vector<capture::DisplayEntry>> list_displays() {
    auto list = in_.services.list_displays;
    auto listed = co_await session::on_pool_or(
        [&]() -> Result<std::vector<capture::DisplayEntry>> {
          if (!list) return std::vector<capture::DisplayEntry>{};
          return list();
        },
        []() -> Result<std::vector<capture::DisplayEntry>> { return fail("the display list did not run"); });
    // A failed list is not fatal: no display is chosen, the start rule is skipped and the capture
    // is still tried by index.
    co_return listed ? std::move(*listed) : std::vector<capture::DisplayEntry>{};
  }

  // The display to capture and the encoder limits' start rule: when the
  // chosen display changed and no height cap is set, the saved limits may
  // set one for the picture planned. Then the capture's height limit.
  void apply_start_rule(PassPlan& plan, const std::vector<capture::DisplayEntry>& displays) {
    const capture::DisplayEntry* chosen = nullptr;
    const capture::DisplayEntry* main_display = nullptr;
    for (const auto& d : displays) {
      if (d.primary && !main_display) main_display = &d;
      // A virtual display is matched by its id and wins over the selection; otherwise the index
      // decides. With displays 0 and 1 and a selection of 1 the second is chosen, and a selection
      // of 3 falls to the primary one below.
      if (plan.virtual_id ? d.display_id == *plan.virtual_id
                          : (plan.selected != protocol::kAllDisplays && d.index == plan.selected))
        chosen = &d;
    }
    if (!chosen && !plan.virtual_id && plan.selected != protocol::kAllDisplays) chosen = main_display;
    std::optional<platform::PixelSize> choice;
    if (chosen) choice = platform::PixelSize{chosen->width, chosen->height};
    // The comparison is by pixel size, so switching between two displays of the same size does not
    // run the rule again. The first pass with a chosen display does, as previous_choice_ starts
    // empty.
    if (choice != previous_choice_) {
      previous_choice_ = choice;
      // A cap already in force came from the encoder's load in this session and is kept; zero
      // means no cap.
      if (media_->height_cap.load() == 0 && choice) {
        const platform::PixelSize planned = session::expected_picture(*choice, plan.limit);
        if (auto h = encode::starting_height(media_->limits, planned.width, planned.height, plan.use_hevc, fps_,
                                                   wall_seconds(clock_))) {
          media_->height_cap.store(*h);
          // The load tracker is also used on the encoder thread, so its fields are changed under
          // its lock.
          std::lock_guard lock(media_->load->lock);
          media_->load->quick_probe = true;
        }
      }
    }
    // Computed last, so a cap stored just above already limits this pass's capture.
    plan.capture_limit =
        session::capture_height_limit(media_->height_target.load(), media_->height_cap.load(), plan.ceiling);
  }

  // The input thread's display.
  void point_input(std::uint32_t selected, const std::vector<capture::DisplayEntry>& displays) {
    // The main display is the default and also covers an index that is not in the list. Others are
    // addressed by display id, because an index is only a position in the list.
    input::TargetDisplay target = input::TargetDisplay::main();
    if (selected == protocol::kAllDisplays) {
      target = input::TargetDisplay::all_displays();
    } else {
      for (const auto& d : displays)
        if (d.index == selected && !d.primary) target = input::TargetDisplay::display(d.display_id);
    }
    tell_input(input::command::SetTarget{target});
  }

  // The monitor list, when it differs from the one the viewer has.
  Task<void> offer_monitors(const std::vector<capture::DisplayEntry>& displays,
                            std::optional<std::uint32_t> virtual_id) {
    std::vector<protocol::MonitorInfo> records = capture::monitor_records(displays, virtual_id);
    if ((!last_monitors_ || *last_monitors_ != records) && control_channel()) {
      protocol::ControlMessage message = protocol::control::Monitors{records};
      const bool sent = co_await control(std::move(message));
      // Remembered only after a successful send, so a failed one is repeated by the next pass.
      if (sent) last_monitors_ = std::move(records);
    }
  }

  // The encoder preference, then the capture; on failure, how the pass
  // ends (all displays fall back to the primary one at once).
  Task<std::optional<PassOutcome>> start_capture(PassPlan& plan, std::unique_ptr<capture::ScreenSource>& source) {
    // Once an encoder has asked for software capture, this overrides the host's preference on
    // later passes.
    plan.preference = media_->software_capture_required.load() ? local::EncoderPreference::Software
                                                               : shared_->limits.encoder;
    // Also false when software encoding is forced by the services, even though the preference
    // itself is then left unchanged.
    plan.hardware = plan.preference != local::EncoderPreference::Software && !in_.services.software_encoder;

    capture::CaptureRequest request;
    // The virtual display, if one stands, is captured whatever the viewer selected.
    request.target = plan.virtual_id ? capture::CaptureTarget::by_display_id(*plan.virtual_id)
                                     : capture::CaptureTarget::by_index(plan.selected);
    request.fps = fps_;
    request.max_height = plan.capture_limit;
    // A viewer that draws the cursor itself gets a picture without one, or it would see two.
    request.shows_cursor = !shared_->caps.local_cursor;
    request.hardware = plan.hardware;
    auto start = in_.services.start_capture;
    auto started = co_await session::on_pool_or([&] { return start(request); },
                                                []() -> Result<std::unique_ptr<capture::ScreenSource>> {
                                                  return fail("the capture start did not run");
                                                });
    if (!started) {
      // Storing 0 makes the next pass ask for a single display, so the restart does not repeat the
      // failed request and needs no pause.
      if (plan.selected == protocol::kAllDisplays && !plan.virtual_id) {
        QS_WARN(session::kTarget, "all displays unavailable ({}); streaming the primary display",
                started.error().to_string());
        media_->selected_display.store(0);
        tell_input(input::command::SetTarget{input::TargetDisplay::main()});
        co_return PassOutcome::restart;
      }
      QS_WARN(session::kTarget, "capture failed: {}", started.error().to_string());
      (void)co_await control(status_message(false));
      co_return PassOutcome::retry;
    }
    source = std::move(*started);
    co_return std::nullopt;
  }

  // The running capture as the control handler sees it; the pipeline's full
  // height.
  std::uint32_t record_capture(const PassPlan& plan, const capture::ScreenSource& source) {
    // The size the capture really delivers, which may differ from the limit asked for. The encoder
    // settings, the Screen message and the statistics use this value.
    size_ = source.size();
    tell_input(input::command::RefreshDisplays{});
    const platform::PixelSize src = source.source_size();
    const session::Sizing sizing = plan.selected == protocol::kAllDisplays && !plan.virtual_id
                                       ? session::Sizing::pixel_budget
                                       : session::Sizing::to_height;
    // The height this source would have without the load cap. It goes to the encoder thread, which
    // passes it on with each encode time.
    const std::uint32_t full = session::full_height(src, plan.limit, sizing, plan.hardware);
    // The record has several fields that belong together, so readers must not see half of an
    // update; single values use atomics instead.
    std::lock_guard lock(media_->running_capture_lock);
    media_->running_capture =
        session::RunningCapture{fps_, size_.height, src.width, src.height, !plan.hardware, sizing};
    return full;
  }

  // The encoder for the running capture; on failure, how the pass ends (an
  // encoder that needs software capture restarts the pass at once).
  Task<std::optional<PassOutcome>> choose_encoder(const PassPlan& plan, encode::EncoderBox& encoder) {
    // The picture size comes from the running capture, which is why the capture starts before the
    // encoder is chosen.
    const encode::EncoderSettings settings{size_.width, size_.height, fps_, start_kbps_};
    auto choose = in_.services.choose_encoder;
    const local::EncoderPreference preference = plan.preference;
    const bool use_hevc = plan.use_hevc;
    auto chosen_encoder = co_await session::on_pool_or([&] { return choose(settings, preference, use_hevc); },
                                                       []() -> Result<encode::EncoderBox> {
                                                         return fail("the encoder choice did not run");
                                                       });
    if (!chosen_encoder) {
      QS_WARN(session::kTarget, "encoder init failed: {}", chosen_encoder.error().to_string());
      // The stored flag changes the preference of the next pass, so an immediate restart does not
      // meet the same error in the same way.
      if (encode::is_software_capture_required(chosen_encoder.error())) {
        media_->software_capture_required.store(true);
        co_return PassOutcome::restart;
      }
      co_return PassOutcome::retry;
    }
    encoder = std::move(*chosen_encoder);
    encoder_hevc_ = encoder->is_hevc();
    // Asked for H.265 and got H.264: later passes do not ask again, which saves a failing start on
    // each restart.
    if (use_hevc && !encoder_hevc_) hevc_allowed_ = false;
    session::log_session(log::Level::info,
                         fmt::format("streaming {}x{} @ {} fps, {} kbit/s via {} ({}){}", size_.width, size_.height,
                                     fps_, start_kbps_, encoder->name(), encoder_hevc_ ? "H.265" : "H.264",
                                     audio_on_ ? " + Opus audio" : ""),
                         shared_->session_id);
    co_return std::nullopt;
  }

  // The encoder thread on the capture and encoder; the pass runs when it
  // started.
  PassOutcome start_encoder(std::unique_ptr<capture::ScreenSource> source, encode::EncoderBox encoder,
                            std::uint32_t full_height) {
    // A new encoder shares no reference pictures with the last one, so the viewer can decode its
    // stream only from a keyframe.
    media_->keyframe_wanted->store(true);
    auto [tx, rx] = channel<OutgoingFrame>(kFrameChannelCapacity);
    EncoderThreadInputs t;
    t.media = media_;
    t.path = shared_->path;
    t.capture = std::move(source);
    t.encoder = std::move(encoder);
    // Each pipeline has its own flag, so ending one does not stop the session. The encoder thread
    // does not read the session's flag; end_pipeline() passes the stop on.
    t.stop = std::make_shared<std::atomic<bool>>(false);
    t.frames = std::move(tx);
    t.full_height = full_height;
    t.limits_writer = in_.services.limits_writer;
    auto stop = t.stop;
    auto thread = start_encoder_thread(std::move(t));
    if (!thread) {
      // No thread this time: a failed pass, tried again after the pause.
      QS_WARN(session::kTarget, "encoder thread not started: {}", thread.error().to_string());
      return PassOutcome::retry;
    }
    // Stored only once the thread runs, so after a failed start pipeline_ stays empty and the
    // destructor has nothing to join.
    pipeline_.thread = std::move(*thread);
    pipeline_.stop = std::move(stop);
    pipeline_.frames.emplace(std::move(rx));
    // The size may have changed with the new capture, so the viewer is told again along with the
    // first frame.
    viewer_told_ = false;
    reports_.restart(clock_.now());
    stats_.restart(clock_.now());
    return PassOutcome::running;
  }

  RateInputs rate_inputs() const {
    RateInputs r;
    r.bitrate_target_kbps = media_->bitrate_target_kbps.load();
    r.transport_cap_kbps = media_->transport_cap_kbps.load();
    r.path_rate_kbps = shared_->path->path_rate_kbps.load();
    r.payload_ratio_permille = shared_->path->payload_ratio_permille.load();
    return r;
  }

  // ---- receiving -------------------------------------------------------------
  // Frames until the pipeline ends; true: restart at once.
  Task<bool> receive() {
    // Waits for a frame, a restart request or the 250 ms look, whichever comes first. The look
    // only leads back to the stop test, so a stopped session is noticed within about that time
    // even if no frame arrives.
    while (!shared_->stop->load()) {
      if (media_->restart_capture->take()) co_return true;
      auto got = co_await (pipeline_.frames->recv() || media_->restart_capture->wait() ||
                           sleep_for(clock_, kReceiveLook));
      if (got.index() == 1) co_return true;
      if (got.index() == 2) continue;
      std::optional<OutgoingFrame> frame = std::move(std::get<0>(got));
      // An empty result means the encoder thread closed its end, after an error, a stall or a
      // request for software capture. False makes run() pause 250 ms before the next pass.
      if (!frame) co_return false;
      bool end = false;
      co_await on_frame(std::move(*frame), end);
      if (end) co_return true;
    }
    co_return false;
  }

  // Tells the viewer, reports and then sends one frame. The frame is held by value until this
  // returns, because the spans handed to the senders point into its data. Setting end asks
  // receive() to restart at once.
  Task<void> on_frame(OutgoingFrame frame, bool& end) {
    const Instant now = clock_.now();
    if (!viewer_told_ && control_channel()) {
      const bool screen_sent = co_await control(screen_message());
      // Screen has to arrive before the ready status. If either send fails, viewer_told_ stays
      // false and both are tried again with the next frame.
      if (screen_sent) viewer_told_ = co_await control(status_message(true));
    }
    FrameFacts facts{frame.captured_at, frame.encode_started_at, frame.encoded_at, frame.encoder, frame.keyframe,
                     frame.data ? frame.data->size() : 0};
    TransportView view;
    view.shards = shards_.shard_mode();
    view.fec_share = media_->fec_share.load();
    view.path_rate_kbps = shared_->path->path_rate_kbps.load();
    if (view.shards) {
      view.parity_percent = shared_->video_slot->parity_percent.load();
      view.shard_rate_kbps = shards_.rate().rate_kbps();
    }
    // The backlog as last read on a shard frame, also once video is back on RTP.
    view.send_backlog_bytes = static_cast<double>(last_backlog_);
    if (auto report = reports_.check(now, facts, view, static_cast<bool>(control_channel())))
      (void)co_await control(std::move(*report));

    // The encoder can change codec while the thread runs. The frame is still sent as what it is;
    // clearing the flag keeps later passes on H.264 and this message from repeating.
    if (frame.hevc != encoder_hevc_ && hevc_allowed_) {
      session::log_session(log::Level::info, "the H.265 encoder failed; H.264 for the rest of this session",
                           shared_->session_id);
      hevc_allowed_ = false;
    }
    const VideoFrame vf{frame.data ? std::span<const std::uint8_t>(*frame.data) : std::span<const std::uint8_t>(),
                        frame.hevc, frame.keyframe, frame.captured_at};
    // Asked for each frame, so video can move between the data channel and RTP without a new
    // pipeline, as long as it is H.264.
    if (auto channel = session::current_video_channel(*shared_->video_slot)) {
      if (frame.hevc) {
        // The frame is dropped and the pipeline restarts. With the flag cleared the next encoder
        // is H.264, and its first picture is a keyframe, so the lost frame does no harm.
        hevc_allowed_ = false;
        end = true;
        co_return;
      }
      co_await send_shards(std::move(channel), vf);
    } else {
      co_await send_rtp(vf);
    }
    stats_.frame(clock_.now(), facts, FrameStats::Capture{media_->fps_target.load(), size_.width, size_.height});
  }

  Task<void> send_shards(std::shared_ptr<datachannel::DataChannel> channel, const VideoFrame& vf) {
    // What still waits in the channel tells the sender how far the network is behind, and it may
    // answer by skipping this frame.
    const std::uint64_t backlog = co_await channel->buffered_amount();
    last_backlog_ = backlog;
    auto out = shards_.on_frame(vf, clock_.now(), backlog, media_->bitrate_target_kbps.load(),
                                shared_->video_slot->parity_percent.load());
    if (!out) {
      QS_DEBUG(session::kTarget, "video shards: {}", out.error().to_string());
      co_return;
    }
    // Applied before the send test, because a decision not to send can still carry changes for the
    // media controls.
    apply_shard_decision(out->decision, *media_);
    if (!out->decision.send) co_return;
    // The messages live in the sender until the next frame: copy out first.
    std::vector<std::vector<std::uint8_t>> messages(out->messages.begin(), out->messages.end());
    for (auto& m : messages) {
      datachannel::Message message = datachannel::Message::bytes(std::move(m));
      auto sent = co_await channel->send(std::move(message));
      if (!sent) {
        QS_DEBUG(session::kTarget, "video data channel send: {}", sent.error().to_string());
        // A frame with missing shards cannot be completed, so the rest is given up. The slot is
        // marked inactive and a keyframe is requested, so decoding can start afresh.
        shared_->video_slot->active.store(false);
        media_->keyframe_wanted->store(true);
        co_return;
      }
    }
  }

  Task<void> send_rtp(const VideoFrame& vf) {
    (void)leave_shard_mode(shards_, *media_);
    // Fills packets_, which is kept between frames so its memory is reused.
    auto packed = rtp_->packetize(vf, packets_);
    if (!packed) {
      QS_WARN(session::kTarget, "video packetization failed: {}", packed.error().text());
      // Whatever is left from a failed attempt or the frame before must not go out.
      packets_.clear();
    }
    // Comes before the empty test, so the loss share is updated with each RTP frame, even one that
    // yields no packets.
    if (answer_.fec) (void)fec_share_.update(clock_.now(), *media_->nacked_packets, *shared_->path, media_->fec_share);
    if (packets_.empty()) co_return;
    const PacingPlan plan = pacing_plan(packets_.size(), vf.annex_b.size(), pacing_inputs(*media_, *shared_->path));
    const Instant start = clock_.now();
    for (std::size_t i = 0; i < packets_.size(); ++i) {
      // Packets go out in bursts of kVideoBurst with a pause before each burst but the first. A
      // zero span sends the frame without pauses. The wait is to a time counted from the frame's
      // start, so slow writes do not add up to a longer frame.
      if (i > 0 && i % kVideoBurst == 0 && plan.span > Duration::zero())
        co_await sleep_until(clock_, start + plan.offset_of(i));
      fec_share_.packets_sent();
      // A failed write does not end the frame: the other packets are still worth sending, since
      // loss repair may fill the gap.
      if (auto ok = in_.video->write_rtp(packets_[i]); !ok)
        QS_DEBUG(session::kTarget, "video write_rtp: {}", ok.error().to_string());
    }
  }

  // ---- pipeline end ----------------------------------------------------------
  Task<void> end_pipeline() {
    // The order matters: the flag ends the encoder loop, closing the receiver frees a thread stuck
    // on a full channel, and only then can the join return. The join blocks, so it runs on the
    // pool while this task waits.
    pipeline_.stop->store(true);
    pipeline_.frames->close();
    auto stop = pipeline_.stop;
    std::thread* thread = &pipeline_.thread;
    auto join = [stop, thread] { join_encoder_job(stop, *thread); };
    co_await run_blocking(join);
    pipeline_.frames.reset();
    pipeline_.stop.reset();
  }

  MediaInputs in_;
  std::shared_ptr<session::SessionShared> shared_;
  std::shared_ptr<session::MediaControls> media_;
  Clock& clock_;
  Answer answer_;
  bool hevc_allowed_ = false;
  // The codec chosen at the last start, compared with each frame to notice a change made on the
  // encoder thread.
  bool encoder_hevc_ = false;
  bool audio_on_ = false;
  bool viewer_told_ = false;
  std::optional<VideoRtpPacketizer> rtp_;
  std::shared_ptr<audio::AudioRtp> audio_rtp_;
  capture::power::PowerAssertions power_;
  TaskHandle audio_task_;
  TaskHandle unlock_watch_;
  Instant stream_start_{};
  HostVideoReports reports_;
  FecShare fec_share_;
  FrameStats stats_;
  ShardSender shards_;
  std::uint64_t last_backlog_ = 0;
  std::vector<rtp::Packet> packets_;
  // The list last delivered by offer_monitors(); empty until one got through, so the first pass
  // with an open channel sends it.
  std::optional<std::vector<protocol::MonitorInfo>> last_monitors_;
  std::optional<platform::PixelSize> previous_choice_;
  std::uint32_t fps_ = 0;
  std::uint32_t start_kbps_ = 0;
  platform::PixelSize size_{};
  Pipeline pipeline_;
};

}  // namespace

std::shared_ptr<MediaTrack> sender_track(std::shared_ptr<peer::RtpSender> sender) {
  // A null sender gives a null track, which is how a session without sound is recognised further
  // on.
  if (!sender) return nullptr;
  return std::make_shared<SenderTrack>(std::move(sender));
}

std::uint8_t payload_type(const peer::SenderParameters& parameters, std::string_view mime, std::uint8_t fallback) {
  // An exact match wins, ignoring letter case. Otherwise the first codec that is neither H.265 nor
  // FlexFEC is taken: with video/H265 at 116 and video/VP8 at 96, asking for video/H264 gives 96.
  // The fallback is used when nothing else is left, as with an empty list.
  for (const auto& c : parameters.codecs)
    if (ascii_iequal(c.mime_type, mime)) return c.payload_type;
  for (const auto& c : parameters.codecs)
    if (!ascii_iequal(c.mime_type, "video/H265") && !ascii_iequal(c.mime_type, "video/flexfec-03")) return c.payload_type;
  return fallback;
}

void send_input_reset(const std::shared_ptr<session::SessionShared>& shared) {
  if (shared->input) (void)shared->input->commands.try_send(input::command::ReleaseAndRefresh{});
}

Task<void> unlock_watch_task(std::shared_ptr<session::DisplayState> display,
                             std::shared_ptr<Wakeup> restart_capture, std::shared_ptr<std::atomic<bool>> stop,
                             Clock& clock) {
  while (!stop->load()) {
    co_await sleep_for(clock, kUnlockLook);
    // Read again after the sleep, so a session stopped in those two seconds gets no restart
    // request.
    if (stop->load()) break;
    if (display->unlocked_while_waiting()) restart_capture->notify();
  }
}

Task<void> run_media(MediaInputs inputs) {
  // Video is required and sound is not. Without a video track nothing is started and the task ends
  // at once.
  if (!inputs.shared || !inputs.video) co_return;
  // Owned by this coroutine, so dropping the task half way runs the destructor, which stops and
  // joins a running encoder thread.
  auto run = std::make_unique<MediaRun>(std::move(inputs));
  co_await run->run();
}

session::MediaTask media_task(MediaServices services) {
  return [services = std::move(services)](session::MediaStart start) -> Task<void> {
    // Captures of a coroutine lambda live in the lambda object and not in the coroutine, so the
    // returned MediaTask must exist until this line has run. The services are copied here, and
    // each session then works on its own copy.
    MediaInputs in{std::move(start.shared), sender_track(std::move(start.video)), sender_track(std::move(start.audio)),
                   services};
    co_await run_media(std::move(in));
  };
}

// The real platform services. start_capture and choose_encoder are called without a test and must
// be set in any replacement too, while an empty list_displays, monitor_list, keep_display_awake or
// start_audio is just skipped.
MediaServices default_media_services() {
  MediaServices s;
  s.list_displays = [] { return capture::list_displays(); };
  s.monitor_list = [](std::optional<std::uint32_t> filter) { return capture::monitor_list(filter); };
  s.start_capture = [](const capture::CaptureRequest& r) { return capture::start_screen_capture(r); };
  s.choose_encoder = [](const encode::EncoderSettings& settings, local::EncoderPreference preference,
                        bool allow_hevc) { return encode::choose_encoder(settings, preference, allow_hevc); };
  s.keep_display_awake = [] { return capture::power::activate(); };
  s.start_audio = [] { return audio::start_capture(); };
  // The two switches go by the presence of the environment variable and are read once, here;
  // changing the environment later has no effect on these services.
  s.synthetic = env_present("QUILLSTONE_SYNTHETIC");
  s.software_encoder = env_present("QUILLSTONE_SOFTWARE_ENCODER");
  return s;
}

}  // namespace qs::host::stream
