// The session builder: turns an admitted viewer into a `ViewerSession`. In
// order: the frame-rate wish lowered to the viewer display's refresh; the
// codecs, header extensions and feedback the answer may carry, with the
// interceptor chain; the STUN entry; the claim on UDP port 47821 with the
// router hints; the bind list; the peer connection with its event handler;
// the video and audio tracks (SSRCs drawn here); the shared media state; the
// input thread's start; the 20 s connect deadline; the typing-pointer keeper.
//
// Codecs, in this order: H.264/102 always; H.265/126 unless the encoder
// preference is software or QUILLSTONE_SOFTWARE_ENCODER or
// QUILLSTONE_DISABLE_HEVC is set; flexfec-03/53 unless
// QUILLSTONE_DISABLE_FLEXFEC is set; Opus/111 always.
//
// Interceptor chain, outermost first: path feedback, video feedback, the
// stack's report, NACK and transport-wide feedback stages, FlexFEC sender.
// The three host stages are slots (`HostStages`); by default the path slot
// holds the path-feedback stage and the video slot the video-feedback stage
// (on the session's shared handles), and the FlexFEC slot `fec::FlexFecSender`;
// tests may put other stages there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "host/session/events.h"
#include "host/session/port_claim.h"
#include "host/session/shared.h"
#include "host/session/viewer_session.h"
#include "transport/peer/peer_connection.h"

namespace qs::host::session {

inline constexpr Duration kConnectDeadline = std::chrono::seconds(20);
inline constexpr std::uint32_t kBitrateCapKbps = 8000;

// The two public STUN servers every session gathers from by default.
inline const std::vector<std::string>& default_stun_urls() {
  static const std::vector<std::string> urls{"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"};
  return urls;
}
// QUILLSTONE_SESSION_STUN: unset, the default pair; otherwise the comma- or
// space-separated "stun:host:port" URLs it lists (empty: none).
std::vector<std::string> stun_urls_from_env();
// QUILLSTONE_SESSION_BIND: when set, the only addresses ICE binds, as
// "address:port" items (tests and demos put loopback here; no port claim is
// made then, and loopback candidates are gathered).
std::optional<std::vector<transport::SocketAddr>> bind_list_from_env();

// The environment switches the builder reads (present with any value, the
// empty one included, counts as set).
struct CodecSwitches {
  bool software_encoder = false;  // QUILLSTONE_SOFTWARE_ENCODER
  bool disable_hevc = false;      // QUILLSTONE_DISABLE_HEVC
  bool disable_flexfec = false;   // QUILLSTONE_DISABLE_FLEXFEC
  static CodecSwitches from_env();
};

// What the host stages are made from.
struct HostStageInputs {
  std::uint32_t video_ssrc = 0;
  std::shared_ptr<MediaControls> media;
  std::shared_ptr<cc::PathHandles> path;
  std::uint32_t bitrate_setting_kbps = 0;  // without the 8000 cap
};
using StageFactory = std::function<std::unique_ptr<rtp::Interceptor>(const HostStageInputs&)>;
struct HostStages {
  StageFactory path_feedback;   // outermost; default: `cc::PathFeedback`
  StageFactory video_feedback;  // default: `VideoFeedback`
  StageFactory flexfec;         // innermost on the way out; default: `fec::FlexFecSender`
};

// The media engine for a session.
Result<peer::MediaEngine> session_media(local::EncoderPreference preference, const CodecSwitches& switches);
// The FlexFEC sender of a session's video stream, reading `fec_share`.
std::unique_ptr<rtp::Interceptor> default_flexfec_stage(const HostStageInputs& inputs);
// The interceptor chain for a session, outermost first.
rtp::Registry session_chain(const HostStages& stages, const HostStageInputs& inputs);
// The capabilities after the frame-rate wish is lowered to the display's
// refresh rate (when it reports 24 Hz or more).
protocol::ViewerCapabilities lowered_caps(protocol::ViewerCapabilities caps);
// The media values a session starts with.
void initial_media_values(MediaControls& media, const protocol::ViewerCapabilities& caps, const HostLimits& limits);

// Settings every session of a run shares.
struct BuilderConfig {
  asio::io_context* io = nullptr;
  Clock* clock = &real_clock();
  std::vector<std::string> stun_urls = default_stun_urls();
  CodecSwitches switches;
  // The claim: none leaves the port alone (no claim, no hints).
  port_mapping::PortGate* gate = nullptr;
  std::uint16_t session_port = kSessionPort;
  std::function<std::optional<transport::IpAddr>()> routed_ipv4;
  std::function<port_mapping::SessionSnapshot(const transport::IpAddr&)> snapshot;
  std::function<BindTry(const transport::SocketAddr&)> bind_probe = try_bind_udp;
  std::function<std::vector<transport::SocketAddr>()> udp_addrs;
  // Replaces the interface list (a loopback address in tests and demos).
  std::optional<std::vector<transport::SocketAddr>> bind_override;
  bool loopback_candidates = false;
  HostStages stages;
  encode::LoadedLimits limits;
  // Gives each session its display (none: a display that changes nothing).
  std::function<std::shared_ptr<DisplayState>()> make_display;
  // The typing-pointer keeper: told at the end of a build and at release.
  std::function<void()> typing_started;
  std::function<void()> typing_ended;
  // The program's values: the process-wide port gate and router state, the
  // system's interfaces, STUN from the environment, the real keeper.
  static BuilderConfig program(asio::io_context& io);
};

// What one session is built from.
struct BuildInputs {
  protocol::ViewerCapabilities caps;
  std::string session_id;
  HostLimits limits;
  Sender<protocol::SignalMessage> signals;
  Sender<std::string> session_end;
  std::optional<input::InputHandle> input;
  // Hands the input thread its session start and waits for the answer.
  std::function<Task<void>()> input_start;
};

Task<Result<std::unique_ptr<ViewerSession>>> build_viewer_session(const BuilderConfig& config, BuildInputs inputs);

// Sleeps `wait`; then, when the viewer never connected and the session is
// not stopped, logs it and sends the session id on the end queue.
Task<void> connect_timeout_task(std::string session_id, Duration wait,
                                std::shared_ptr<std::atomic<std::uint8_t>> connection_status,
                                std::shared_ptr<std::atomic<bool>> stop, Sender<std::string> session_end, Clock& clock);

// The peer connection's event handler: queues every event for the event
// task (local candidates converted, with the priority rewrite); when it goes
// away it says so on the queue.
class SessionEventHandler final : public peer::EventHandler {
 public:
  explicit SessionEventHandler(UnboundedSender<SessionEvent> queue) : queue_(std::move(queue)) {}
  ~SessionEventHandler() override { queue_.send(event::HandlerGone{}); }
  void on_ice_candidate(const peer::IceCandidateInit& c) override;
  void on_connection_state(peer::PeerConnectionState s) override;
  void on_data_channel(std::shared_ptr<datachannel::DataChannel> channel) override;

 private:
  UnboundedSender<SessionEvent> queue_;
};

}  // namespace qs::host::session
