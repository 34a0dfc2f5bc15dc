// The session builder, the connect deadline and the event handler.
#include "host/session/builder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <cstdlib>
#include <random>

#include "base/env.h"
#include "host/port_mapping/ice_interfaces.h"
#include "host/session/candidates.h"
#include "transport/fec/flexfec_sender.h"
#include "transport/cc/path_feedback.h"
#include "host/session/session_log.h"
#include "host/session/typing_hide.h"
#include "transport/cc/video_feedback.h"
#include "transport/rtp/extensions.h"
#include "transport/rtp/stages.h"

namespace qs::host::session {
namespace {

using peer::CodecParameters;
using peer::MediaKind;

constexpr const char* kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
constexpr const char* kOpusFmtp = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1";

// Used for both the codec registration and the video track, which keeps their payload type and
// format parameters the same.
CodecParameters h264() { return {"video/H264", 102, 90000, 0, kH264Fmtp, {}}; }
CodecParameters opus() { return {"audio/opus", 111, 48000, 2, kOpusFmtp, {}}; }

// Draws again on zero or on `other`; passing the video SSRC as `other` keeps the audio stream's
// number distinct. Each thread has its own generator, so no lock is needed.
std::uint32_t random_ssrc(std::uint32_t other = 0) {
  thread_local std::mt19937 generator{std::random_device{}()};
  for (;;) {
    const std::uint32_t v = generator();
    if (v != 0 && v != other) return v;
  }
}

// A stage that hands everything on: the slot of a stage still to come.
class PassThrough final : public rtp::Interceptor {
 public:
  explicit PassThrough(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }

 private:
  std::string_view name_;
};

template <class T>
std::unique_ptr<rtp::Interceptor> stage(error::Result<std::unique_ptr<T>> made) {
  return std::unique_ptr<rtp::Interceptor>(std::move(made).value());
}


}  // namespace

std::vector<std::string> stun_urls_from_env() {
  const auto v = env_value("QUILLSTONE_SESSION_STUN");
  if (!v) return default_stun_urls();
  return split_list(*v);
}

std::optional<std::vector<transport::SocketAddr>> bind_list_from_env() {
  const auto v = env_value("QUILLSTONE_SESSION_BIND");
  if (!v) return std::nullopt;
  std::vector<transport::SocketAddr> out;
  // A bad item is logged and skipped while the rest are kept. If none parse, the result is an
  // empty list rather than nullopt, and program() still treats it as an override.
  for (const std::string& text : split_list(*v)) {
    if (auto a = transport::SocketAddr::parse(text))
      out.push_back(*a);
    else
      QS_WARN(kTarget, "QUILLSTONE_SESSION_BIND: not an address and port: {}", text);
  }
  return out;
}

CodecSwitches CodecSwitches::from_env() {
  // The values are matched to the struct's fields by position, and all three are bool, so a
  // changed field order would compile and silently swap the switches.
  return {env_present("QUILLSTONE_SOFTWARE_ENCODER"), env_present("QUILLSTONE_DISABLE_HEVC"),
          env_present("QUILLSTONE_DISABLE_FLEXFEC")};
}

Result<peer::MediaEngine> session_media(local::EncoderPreference preference, const CodecSwitches& switches) {
  peer::MediaEngine m;
  QS_TRY(m.register_codec(h264(), MediaKind::Video));
  // Any one of the three conditions is enough to leave H.265 out; H.264 is registered above in
  // every case.
  const bool hevc = preference != local::EncoderPreference::Software && !switches.software_encoder &&
                    !switches.disable_hevc;
  if (hevc) QS_TRY(m.register_codec({"video/H265", 126, 90000, 0, "profile-id=1", {}}, MediaKind::Video));
  if (!switches.disable_flexfec)
    QS_TRY(m.register_codec({"video/flexfec-03", 53, 90000, 0, "repair-window=10000000", {}}, MediaKind::Video));
  QS_TRY(m.register_header_extension(std::string(rtp::uri::kPlayoutDelay), MediaKind::Video));
  QS_TRY(m.register_codec(opus(), MediaKind::Audio));
  QS_TRY(m.register_feedback({"nack", ""}, MediaKind::Video));
  QS_TRY(m.register_feedback({"nack", "pli"}, MediaKind::Video));
  for (auto uri : {rtp::uri::kSdesMid, rtp::uri::kSdesRtpStreamId, rtp::uri::kSdesRepairedRtpStreamId})
    QS_TRY(m.register_header_extension(std::string(uri), MediaKind::Video));
  // Transport-wide feedback is registered for audio as well as video, unlike the NACK and PLI
  // feedback above, which is for video only.
  for (auto kind : {MediaKind::Video, MediaKind::Audio}) {
    QS_TRY(m.register_feedback({"transport-cc", ""}, kind));
    QS_TRY(m.register_header_extension(std::string(rtp::uri::kTransportCc), kind));
  }
  return m;
}

std::unique_ptr<rtp::Interceptor> default_flexfec_stage(const HostStageInputs& inputs) {
  std::shared_ptr<const std::atomic<std::uint8_t>> share;
  // This pointer shares ownership of the whole MediaControls but points at its fec_share, so the
  // value stays valid as long as the stage holds it. Without media, the stage gets a null pointer.
  if (inputs.media) share = std::shared_ptr<const std::atomic<std::uint8_t>>(inputs.media, &inputs.media->fec_share);
  return std::make_unique<fec::FlexFecSender>(inputs.video_ssrc, std::move(share));
}

rtp::Registry session_chain(const HostStages& stages, const HostStageInputs& inputs) {
  rtp::Registry r;
  // Registers the caller's factory when there is one, else the default. `inputs` is captured by
  // value because the registered functions are kept in the registry and may run after the caller's
  // copy is gone; `r` is captured by reference because `slot` itself is used only within this
  // function.
  auto slot = [&r, inputs](const StageFactory& f, std::function<std::unique_ptr<rtp::Interceptor>()> fallback) {
    if (f)
      r.add([f, inputs] { return f(inputs); });
    else
      r.add(std::move(fallback));
  };
  // Sessions without their own handles (tests of the chain's shape) get
  // fresh ones.
  const auto path = inputs.path ? inputs.path : std::make_shared<cc::PathHandles>();
  const auto media = inputs.media ? inputs.media : std::make_shared<MediaControls>();
  slot(stages.path_feedback, [path, rate = inputs.bitrate_setting_kbps] {
    return std::unique_ptr<rtp::Interceptor>(std::make_unique<cc::PathFeedback>(path, rate));
  });
  // The stage gets the same keyframe and NACK counters that MediaControls holds, so what it
  // records is visible through the session's media state.
  slot(stages.video_feedback, [media, ssrc = inputs.video_ssrc] {
    return std::unique_ptr<rtp::Interceptor>(
        std::make_unique<cc::VideoFeedback>(ssrc, media->keyframe_wanted, media->nacked_packets));
  });
  r.add([] { return std::unique_ptr<rtp::Interceptor>(std::make_unique<rtp::SenderReportStage>()); });
  r.add([] { return std::unique_ptr<rtp::Interceptor>(std::make_unique<rtp::ReceiverReportStage>()); });
  r.add([] { return stage(rtp::NackGenerator::create({512, std::chrono::milliseconds(100)})); });
  r.add([] { return stage(rtp::NackResponder::create({1024})); });
  r.add([] { return std::unique_ptr<rtp::Interceptor>(std::make_unique<rtp::TwccFeedbackStage>()); });
  // Added last because the order of registration is the order from outermost to innermost. The
  // chain knows nothing of the codec switches, so this slot is filled even when the FlexFEC codec
  // was not registered.
  slot(stages.flexfec, [inputs] { return default_flexfec_stage(inputs); });
  return r;
}

protocol::ViewerCapabilities lowered_caps(protocol::ViewerCapabilities caps) {
  // Can only lower the wish: 120 fps on a 60 Hz display becomes 60, while 30 fps stays 30. A
  // refresh below 24, zero included, is ignored.
  if (caps.display && caps.display->refresh >= 24) caps.max_fps = std::min(caps.max_fps, caps.display->refresh);
  return caps;
}

void initial_media_values(MediaControls& media, const protocol::ViewerCapabilities& caps, const HostLimits& limits) {
  // Both the ceiling and the wish are raised from 0 to 1, so the frame-rate target is at least 1.
  // A wish of 120 under a ceiling of 60 gives 60.
  const std::uint32_t ceiling = limits.fps_ceiling == 0 ? 1 : limits.fps_ceiling;
  media.fps_target = caps.max_fps == 0 ? 1 : std::min(caps.max_fps, ceiling);
  media.height_target = std::min(caps.max_height, limits.height_ceiling);
  // A setting of 20000 starts at 8000, while a lower setting is kept.
  media.bitrate_target_kbps = std::min(limits.bitrate_kbps, kBitrateCapKbps);
  media.transport_cap_kbps = cc::kNoCap;
  // A session begins with a keyframe request already pending.
  media.keyframe_wanted->store(true);
  media.nacked_packets->store(0);
}

BuilderConfig BuilderConfig::program(asio::io_context& io) {
  BuilderConfig c;
  c.io = &io;
  c.stun_urls = stun_urls_from_env();
  // The environment is read once here, so sessions built from this configuration share the same
  // switches, STUN list and bind list.
  c.switches = CodecSwitches::from_env();
  c.gate = &port_mapping::port_gate();
  c.routed_ipv4 = [] { return port_mapping::ice_interfaces::routed_ipv4(); };
  c.snapshot = [](const transport::IpAddr& local) { return port_mapping::session_snapshot(local); };
  c.udp_addrs = [] { return session::udp_addrs(); };
  // Setting the override also turns off the port claim and router hints in build_viewer_session.
  // Loopback candidates are switched on with it because the listed addresses may be loopback ones.
  if (auto binds = bind_list_from_env()) {
    c.bind_override = std::move(*binds);
    c.loopback_candidates = true;
  }
  c.typing_started = [] { session::session_started(); };
  c.typing_ended = [] { session::session_ended(); };
  return c;
}

// Prepares the shared state, then the media and chain, the port and the peer connection, and hands
// everything to the ViewerSession at the end. Each error return comes before the deadline task and
// the typing keeper are started, so a failed build leaves neither behind. `config` is a reference
// used across suspensions, so it must outlive the build, and its clock must outlive the deadline
// task too.
Task<Result<std::unique_ptr<ViewerSession>>> build_viewer_session(const BuilderConfig& config, BuildInputs in) {
  Clock& clock = *config.clock;
  auto shared = std::make_shared<SessionShared>();
  shared->session_id = in.session_id;
  // Must come before initial_media_values, which takes the frame-rate target from these lowered
  // capabilities.
  shared->caps = lowered_caps(std::move(in.caps));
  shared->limits = in.limits;
  shared->input = in.input;
  shared->session_end = in.session_end;
  if (config.make_display) shared->display = config.make_display();
  initial_media_values(*shared->media, shared->caps, in.limits);
  shared->media->limits = config.limits;

  auto media = session_media(in.limits.encoder, config.switches);
  if (!media) co_return fail(std::move(media).error().context("register the session's media"));
  // Drawn before the chain is made, since the video feedback and FlexFEC stages need the same
  // number that the video track is given further down.
  const std::uint32_t video_ssrc = random_ssrc();
  const HostStageInputs stage_inputs{video_ssrc, shared->media, shared->path, in.limits.bitrate_kbps};
  rtp::Registry chain = session_chain(config.stages, stage_inputs);

  peer::Configuration pc_config;
  if (!config.stun_urls.empty()) pc_config.ice_servers.push_back({config.stun_urls, "", ""});

  std::optional<PortClaim> claim;
  std::optional<RouterHints> hints;
  // A claim needs a gate, a routed IPv4 address and no bind override. If one is lacking or the
  // claim fails, the build goes on with the plain bind list.
  if (!config.bind_override && config.gate && config.routed_ipv4) {
    if (auto routed = config.routed_ipv4()) {
      auto claiming = claim_session_port(*config.gate, clock, transport::SocketAddr(*routed, config.session_port),
                                         config.bind_probe);
      claim = co_await std::move(claiming);
      // Hints are worked out only for a port that is really held, as they are built from the
      // claimed address.
      if (claim && config.snapshot) hints = router_hints(config.snapshot(*routed), claim->address());
    }
  }
  std::vector<transport::SocketAddr> binds;
  if (config.bind_override)
    binds = *config.bind_override;
  else
    binds = config.udp_addrs ? config.udp_addrs() : udp_addrs();
  // The claimed address goes ahead of the interface addresses in the bind list.
  if (claim) binds.insert(binds.begin(), claim->address());
  pc_config.bind_list = std::move(binds);
  pc_config.loopback_candidates = config.loopback_candidates;

  auto [events_tx, events_rx] = unbounded_channel<SessionEvent>();
  // Copied before the original sender moves into the handler; the session receives this second
  // sender as deadline_events.
  UnboundedSender<SessionEvent> deadline_tx = events_tx;
  // The handler can receive events before the ViewerSession exists. They wait in the unbounded
  // queue until the session is given the receiving end.
  auto handler = std::make_shared<SessionEventHandler>(std::move(events_tx));
  auto creating = peer::PeerConnection::create(*config.io, clock, std::move(pc_config), std::move(*media),
                                               std::move(chain), std::move(handler));
  auto created = co_await std::move(creating);
  if (!created) co_return fail(std::move(created).error().context("create the peer connection"));
  std::shared_ptr<peer::PeerConnection> pc = std::move(*created);

  peer::TrackLocal video{MediaKind::Video, "screen", "quillstone", "Quillstone screen", video_ssrc, std::nullopt,
                         h264()};
  auto adding_video = pc->add_track(std::move(video));
  auto video_sender = co_await std::move(adding_video);
  if (!video_sender) co_return fail(std::move(video_sender).error().context("add the video track"));
  peer::TrackLocal audio{MediaKind::Audio, "audio", "quillstone", "Quillstone audio", random_ssrc(video_ssrc),
                         std::nullopt, opus()};
  auto adding_audio = pc->add_track(std::move(audio));
  auto audio_sender = co_await std::move(adding_audio);
  if (!audio_sender) co_return fail(std::move(audio_sender).error().context("add the audio track"));

  // Awaited before the target command below, so the input thread has answered the session start by
  // the time it is told which display to use.
  if (in.input_start) {
    auto start = in.input_start();
    co_await std::move(start);
  }
  if (shared->input) {
    input::InputCommand target = input::command::SetTarget{input::TargetDisplay::main()};
    // The quick attempt does not block. Only a full queue leads to the blocking send, which runs
    // on the pool to keep the I/O thread free; other results are ignored.
    if (shared->input->commands.try_send(std::move(target)) == input::SendResult::Full) {
      auto handle = *shared->input;
      // Builds the command afresh because `target` was moved into the first attempt. Capturing the
      // local handle by reference works because the coroutine waits for the job before leaving
      // this block.
      auto job = [&handle] { (void)handle.commands.send_blocking(input::command::SetTarget{input::TargetDisplay::main()}); };
      auto waiting = run_blocking(std::move(job));
      co_await std::move(waiting);
    }
  }

  // The deadline task and the session share this strand, so their handlers do not run at the same
  // time.
  auto strand = asio::make_strand(*config.io);
  // The detached task gets its own copies of the shared pointers and the sender, so it can outlive
  // the session. It must be spawned before `shared` is moved into the parts below.
  asio::co_spawn(strand,
                 connect_timeout_task(in.session_id, kConnectDeadline, shared->connection_status, shared->stop,
                                      shared->session_end, clock),
                 asio::detached);
  if (config.typing_started) config.typing_started();

  ViewerSession::Parts parts;
  parts.shared = std::move(shared);
  parts.pc = std::move(pc);
  parts.video = std::move(*video_sender);
  parts.audio = std::move(*audio_sender);
  parts.signals = std::move(in.signals);
  parts.events = std::move(events_rx);
  parts.deadline_events = std::move(deadline_tx);
  parts.claim = std::move(claim);
  parts.hints = std::move(hints);
  parts.executor = strand;
  parts.clock = &clock;
  // The counterpart of the typing_started call above, handed over so that the session can report
  // its release.
  parts.on_released = config.typing_ended;
  co_return std::make_unique<ViewerSession>(std::move(parts));
}

Task<void> connect_timeout_task(std::string session_id, Duration wait,
                                std::shared_ptr<std::atomic<std::uint8_t>> connection_status,
                                std::shared_ptr<std::atomic<bool>> stop, Sender<std::string> session_end,
                                Clock& clock) {
  co_await sleep_for(clock, wait);
  // Both flags are read only after the full wait, so the task of a session stopped after 2 s still
  // sleeps out its 20 s and then ends quietly.
  if (connection_status->load() != kNeverConnected || stop->load()) co_return;
  log_session(log::Level::info,
              fmt::format("peer connection not established within {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
              session_id);
  // The id is moved only here, after the log call has used it.
  auto send = session_end.send(std::move(session_id));
  (void)co_await std::move(send);
}

// Only the candidate text is changed, by the priority rewrite; the media id, line index and
// username fragment are passed on as they came.
void SessionEventHandler::on_ice_candidate(const peer::IceCandidateInit& c) {
  protocol::IceCandidateInit converted{rewrite_host_priority(c.candidate), c.sdp_mid, c.sdp_mline_index,
                                       c.username_fragment};
  queue_.send(event::LocalCandidate{std::move(converted)});
}

// Like the other callbacks, this only queues the event, which leaves the session's work to the
// event task and keeps events in order of arrival.
void SessionEventHandler::on_connection_state(peer::PeerConnectionState s) {
  queue_.send(event::ConnectionState{s});
}

// The queued event holds the shared pointer, which keeps the channel alive until the event task
// takes it.
void SessionEventHandler::on_data_channel(std::shared_ptr<datachannel::DataChannel> channel) {
  queue_.send(event::DataChannel{std::move(channel)});
}

}  // namespace qs::host::session
