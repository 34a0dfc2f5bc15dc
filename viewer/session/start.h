// Session start: from a grant (or an open signalling handle) to a running
// session against one host.
//
//   auto started = co_await session::start(grant, options, sink, settings);
//   // or, with signalling of the caller's own (the probe's standard streams):
//   auto started = co_await session::start_with(options, session_id, Relay{}, signaling, sink, settings);
//
// `start` sets `non_mac_host` from the grant, builds the sealing state,
// opens the realtime channel, plans and opens the relays, then calls
// `start_with`. `start_with` builds the viewer's peer connection as the
// offerer (the codecs, feedback and header extensions below, the receive
// chain FlexFEC -> transport-wide feedback -> sender reports -> receiver
// reports -> NACK generator), two receive-only transceivers and the four
// data channels, starts the exchange and the clipboard sync, sends `hello`
// and `offer` at once (the candidates follow as the stack gathers them),
// reports Connecting, creates the shared state, spawns the input and
// control tasks and hands the rest to the supervisor hook.
//
// A failed step ends the start with its error; whatever was built is
// dropped, which closes the peer connection, the channels and the tunnels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "protocol/signal.h"
#include "transport/datachannel/connection.h"
#include "transport/ice/ice_servers.h"
#include "transport/peer/peer_connection.h"
#include "transport/rtp/interceptor.h"
#include "transport/rtp/stages.h"
#include "transport/socket_addr.h"
#include "viewer/app/grant.h"
#include "viewer/connect/signal.h"
#include "viewer/connect/turn_tunnel.h"
#include "viewer/exchange/clipboard.h"
#include "viewer/exchange/exchange.h"
#include "viewer/session/adaptation.h"
#include "viewer/session/options.h"
#include "viewer/session/relay_plan.h"
#include "viewer/session/state.h"

namespace qs::viewer::session {

// The `userAgent` of the viewer's `hello`.
inline constexpr std::string_view kUserAgent = "QuillstoneClient/0.1.87 (macos)";

// The data channels, in the order they are created.
struct ChannelSpec {
  std::string_view label;
  datachannel::Reliability reliability;
};
inline const std::array<ChannelSpec, 4> kChannels{{
    {"exchange", {}},
    {"motion-v1", {false, 0, std::nullopt}},
    {"input", {}},
    {"control", {}},
}};

// The NACK generator of the receive chain: 512 packets of history, a
// request round every 20 ms, at most 10 requests for one lost packet, and
// a packet asked for again only once the round trip in `rtt_tenths` (the
// control channel's, in tenths of a millisecond; 0 or none: unknown) has
// passed since the last request.
rtp::NackGeneratorOptions nack_options(SharedU32 rtt_tenths = nullptr);

// The viewer's offer: H.264 (102), H.265 (98, only with `hevc`), Opus (111),
// "nack" and "nack pli" for video, the media-id and stream-id extensions
// for video, transport-wide numbering and "transport-cc" for both kinds,
// then FlexFEC-03 (53).
Result<peer::MediaEngine> offer_media(bool hevc);

// The receive chain, outermost first: the FlexFEC receiver (counting into
// `fec_recovered`), transport-wide feedback, sender reports, receiver
// reports, the NACK generator (spacing its requests by `rtt_tenths`).
rtp::Registry receive_chain(SharedU64 fec_recovered, SharedU32 rtt_tenths = nullptr);

// The `hello` of a session.
protocol::signal::Hello make_hello(const Options& options, const std::string& session_id);

// "1920x1080@2" of a display, "not matched" without one.
std::string display_text(const std::optional<protocol::ViewerDisplay>& display);

// What the session starts from: the height and frame rate the preferences
// allow, the target bitrate (the ladder's for them, the options' ceiling and
// the user's cap, at least 500) and the start bitrate (`rate::start_bitrate`
// of the target).
struct StartQuality {
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t target_kbps = 0;
  std::uint32_t start_kbps = 0;
  friend bool operator==(const StartQuality&, const StartQuality&) = default;
};
StartQuality starting_quality(const Options& options);

// False only for a grant that names the host platform macOS.
bool non_mac_host(const Grant& grant);

// "relay available (2 TURN servers over UDP, TLS), used only without a
// direct path"; none for a relay without entries.
std::optional<std::string> relay_line(const Relay& relay);

// For each tunnel in order: its "turn:<local>?transport=udp" URL and "tcp"
// or "tls".
std::vector<RelayLabel> relay_labels(const Relay& relay);

// The ICE servers of the peer connection: one entry with the STUN URLs (none
// when there are none), then the relay's entries.
std::vector<ice::IceServer> ice_servers(const std::vector<std::string>& stun_urls, const Relay& relay);

// The two public STUN servers sessions gather from by default.
const std::vector<std::string>& default_stun_urls();

// What the supervisor takes over once the session has started: everything
// session start built that the session's tasks do not own.
struct Supervised {
  Adaptation adaptation;
  // The kept `hello` and `offer`, the instant both were first sent and the
  // re-sends made so far (0).
  protocol::SignalMessage hello;
  protocol::SignalMessage offer;
  Instant first_send{};
  std::uint32_t resends = 0;
  std::vector<Tunnel> tunnels;
  Signaling signaling;
  TransferUpdates transfers;
  Receiver<std::monostate> close_signal;
  Receiver<std::string> input_failures;
  std::shared_ptr<peer::PeerConnection> pc;
  std::shared_ptr<const std::vector<RelayLabel>> relay_labels;
  std::shared_ptr<Sink> sink;
  SharedU32 rtt_tenths;
  SharedU32 host_frame_age_tenths;
  SharedFlag keyframe_wanted;
  std::shared_ptr<Exchange> exchange;
};

// Takes the started session over (the supervisor, spawned by the hook).
using Supervise = std::function<void(Supervised)>;

// Where the peer connection's events go (local candidates, states, remote
// tracks, channels the host opens): the session's event handler, which
// feeds the supervisor. None: the events are dropped.
using EventHook = std::shared_ptr<peer::EventHandler>;

// What a start takes besides its inputs: the runtime, the settings the
// program reads from its environment, and the seams tests use.
struct Settings {
  asio::io_context* io = nullptr;  // required: the viewer's runtime
  Clock* clock = &real_clock();
  // The STUN servers of the peer connection.
  std::vector<std::string> stun_urls = default_stun_urls();
  // Where multicast-DNS queries for ".local" candidates go; empty: such
  // candidates are not resolved.
  std::vector<transport::SocketAddr> mdns_groups{transport::SocketAddr(transport::IpAddr::v4(224, 0, 0, 251), 5353)};
  // The bind texts without `--bind` (the usable interfaces when empty).
  std::function<std::vector<std::string>()> interfaces;
  signal::Options signal;
  turn_tunnel::Options tunnel;
  // The clipboard the sync task works with (the system clipboard when
  // empty; without one the session starts without clipboard sync).
  std::shared_ptr<clipboard::Local> clipboard;
  ExchangeServices exchange;
  EventHook events;
  Supervise supervise;

  // The program's settings: QUILLSTONE_SESSION_STUN, when set, lists the
  // STUN URLs (comma- or space-separated; empty: none).
  static Settings program(asio::io_context& io);
};

// The stack settings of the session's peer connection: the ICE servers,
// the bind addresses, an SRTP replay window of 4096 packets, multicast-DNS
// queries of 5 s to `mdns_groups`, loopback candidates when a bind address
// is a loopback address, and the session's socket hook.
peer::Configuration stack_configuration(const Settings& settings, std::vector<ice::IceServer> servers,
                                        std::vector<transport::SocketAddr> binds);

Task<Result<Controller>> start(Grant grant, Options options, std::shared_ptr<Sink> sink, Settings settings);

Task<Result<Controller>> start_with(Options options, std::string session_id, Relay relay, Signaling signaling,
                                    std::shared_ptr<Sink> sink, Settings settings);

}  // namespace qs::viewer::session
