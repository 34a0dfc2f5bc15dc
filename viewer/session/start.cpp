/*
 * Brings a viewer session up from a grant to running tasks and returns the Controller that steers
 * it. start derives the security, opens signaling and the relays, then hands over to start_with,
 * which builds the media setup, peer connection and data channels, sends hello and offer, and
 * spawns the input and control tasks. The order matters: tracks and channels must exist before the
 * offer is created, and the shared state before the tasks that use it. Signaling, tunnels and
 * events finally move to the built-in supervisor or to the caller's supervise hook. A failure on
 * the way ends the start with an error.
 */
#include "viewer/session/start.h"


#include <algorithm>
#include <chrono>
#include <utility>

#include "base/env.h"
#include "base/log.h"
#include "transport/fec/flexfec_receiver.h"
#include "transport/rtp/extensions.h"
#include "transport/rtp/stages.h"
#include "viewer/app/panic.h"
#include "viewer/connect/security.h"
#include "viewer/connect/udp_runtime.h"
#include "viewer/exchange/channel.h"
#include "viewer/session/control_task.h"
#include "viewer/session/input_task.h"
#include "viewer/session/supervisor.h"

namespace qs::viewer::session {
namespace {

constexpr const char* kTarget = "quillstone_client::session";
using peer::MediaKind;

// The lowest target bitrate a session asks for, kbit/s.
constexpr std::uint32_t kMinTargetKbps = 500;
constexpr std::size_t kSrtpReplayWindow = 4096;
constexpr auto kMdnsTimeout = std::chrono::seconds(5);

// Gives the factories in receive_chain one common return type; ownership moves from the concrete
// stage to the base pointer.
template <class T>
std::unique_ptr<rtp::Interceptor> as_stage(std::unique_ptr<T> stage) {
  return std::unique_ptr<rtp::Interceptor>(std::move(stage));
}

}  // namespace

rtp::NackGeneratorOptions nack_options(SharedU32 rtt_tenths) {
  rtp::NackGeneratorOptions o{.size = 512, .interval = std::chrono::milliseconds(20), .skip_last_n = 0,
                              .max_requests = 10};
  // Without a cell the round_trip option is left as it was. With one, the callback keeps the cell
  // alive and reads it afresh on each call.
  if (rtt_tenths)
    o.round_trip = [rtt_tenths] {
      // The cell counts tenths of a millisecond, so one unit is 100 microseconds: 250 becomes 25
      // ms. Widening to 64 bits first keeps the product from overflowing.
      return std::chrono::duration_cast<Duration>(std::chrono::microseconds(std::uint64_t{rtt_tenths->load()} * 100));
    };
  return o;
}

// What is promised to the host here must match receive_chain: the transport-cc feedback is served
// by TwccFeedbackStage, nack by NackGenerator and the FlexFEC payload by FlexFecReceiver. Removing
// a stage there calls for removing its registration here.
Result<peer::MediaEngine> offer_media(bool hevc) {
  peer::MediaEngine m;
  QS_TRY(m.register_codec({"video/H264", 102, 90000, 0,
                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
                          MediaKind::Video));
  // H.265 is offered under the same flag that makes make_hello announce it, so hello and offer
  // name the same video codecs.
  if (hevc)
    QS_TRY(m.register_codec({"video/H265", 98, 90000, 0, "level-id=180;profile-id=1;tier-flag=0;tx-mode=SRST", {}},
                            MediaKind::Video));
  QS_TRY(m.register_codec({"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {}}, MediaKind::Audio));
  QS_TRY(m.register_feedback({"nack", ""}, MediaKind::Video));
  QS_TRY(m.register_feedback({"nack", "pli"}, MediaKind::Video));
  for (auto uri : {rtp::uri::kSdesMid, rtp::uri::kSdesRtpStreamId, rtp::uri::kSdesRepairedRtpStreamId})
    QS_TRY(m.register_header_extension(std::string(uri), MediaKind::Video));
  for (auto kind : {MediaKind::Video, MediaKind::Audio}) {
    QS_TRY(m.register_header_extension(std::string(rtp::uri::kTransportCc), kind));
    QS_TRY(m.register_feedback({"transport-cc", ""}, kind));
  }
  QS_TRY(m.register_codec(
      {"video/flexfec-03", fec::flexfec::kRepairPayloadType, 90000, 0, "repair-window=10000000", {}},
      MediaKind::Video));
  return m;
}

// The registry holds factories, not stages: a stage is made when its factory is called. The
// captured pointers tie the stages to the caller's counters, so the FEC count and the round trip
// can be shared with the rest of the session.
rtp::Registry receive_chain(SharedU64 fec_recovered, SharedU32 rtt_tenths) {
  rtp::Registry r;
  // The receiver is placed in front of the rest when the chain is built.
  r.add([fec_recovered] { return as_stage(std::make_unique<fec::flexfec::FlexFecReceiver>(nullptr, fec_recovered)); });
  r.add([] { return as_stage(std::make_unique<rtp::TwccFeedbackStage>()); });
  r.add([] { return as_stage(std::make_unique<rtp::SenderReportStage>()); });
  r.add([] { return as_stage(std::make_unique<rtp::ReceiverReportStage>()); });
  // The options are fixed and valid, so the generator is always made.
  r.add([rtt_tenths] { return as_stage(std::move(rtp::NackGenerator::create(nack_options(rtt_tenths))).value()); });
  return r;
}

protocol::signal::Hello make_hello(const Options& options, const std::string& session_id) {
  protocol::ViewerCapabilities caps;
  caps.max_fps = options.max_fps;
  // The larger of the two heights is announced, so neither the automatic choice nor the configured
  // maximum exceeds what the host was told.
  caps.max_height = std::max(options.auto_height, options.max_height);
  caps.codecs = options.hevc ? std::vector<std::string>{"video/H265", "video/H264"}
                             : std::vector<std::string>{"video/H264"};
  caps.user_agent = std::string(kUserAgent);
  caps.local_cursor = true;
  caps.display = options.display;
  caps.window = options.window;
  return {"viewer", session_id, std::move(caps)};
}

std::string display_text(const std::optional<protocol::ViewerDisplay>& display) {
  if (!display) return "not matched";
  return fmt::format("{}x{}@{}", display->width, display->height, display->scale);
}

// Picks the height and frame rate first, because the bitrate is derived from both, and then
// narrows that bitrate by the limits.
StartQuality starting_quality(const Options& options) {
  StartQuality q;
  q.height = preferred_height(options, options.preferences);
  q.fps = preferred_fps(options, options.preferences);
  std::uint32_t target = std::min(rate::bitrate_for_height(q.height, q.fps), options.max_bitrate_kbps);
  if (options.preferences.bandwidth) target = std::min(target, *options.preferences.bandwidth);
  // The floor is applied last and so wins over both limits: a bandwidth preference of 300 still
  // gives a target of 500.
  q.target_kbps = std::max(target, kMinTargetKbps);
  q.start_kbps = rate::start_bitrate(q.target_kbps);
  return q;
}

bool non_mac_host(const Grant& grant) { return grant.platform != HostPlatform::macos; }

// No entries means no line at all. Otherwise the count covers UDP and tunnel entries alike, so one
// UDP entry and one tunnel read as 2 TURN servers.
std::optional<std::string> relay_line(const Relay& relay) {
  const std::size_t n = relay.servers.size();
  if (n == 0) return std::nullopt;
  return fmt::format("relay available ({} TURN server{} over {}), used only without a direct path", n,
                     n == 1 ? "" : "s", relay.transports());
}

// The ICE agent knows a tunnel only by its local URL, which says UDP; these labels map that URL to
// the protocol really used towards the relay. They must be built while relay still holds its
// tunnels.
std::vector<RelayLabel> relay_labels(const Relay& relay) {
  std::vector<RelayLabel> out;
  for (const auto& t : relay.tunnels) out.push_back({t.ice_url(), t.target().tls ? "tls" : "tcp"});
  return out;
}

// The STUN URLs form one entry without credentials, placed before the relays. The relay entries
// are copied, so relay stays whole for its later uses.
std::vector<ice::IceServer> ice_servers(const std::vector<std::string>& stun_urls, const Relay& relay) {
  std::vector<ice::IceServer> out;
  if (!stun_urls.empty()) out.push_back({stun_urls, "", ""});
  out.insert(out.end(), relay.servers.begin(), relay.servers.end());
  return out;
}

const std::vector<std::string>& default_stun_urls() {
  static const std::vector<std::string> urls{"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"};
  return urls;
}

Settings Settings::program(asio::io_context& io) {
  Settings s;
  // Only the address is kept, so the io_context must outlive the session start that uses these
  // settings.
  s.io = &io;
  // When the variable is set, its list replaces the STUN URLs; otherwise they stay as Settings
  // initialises them.
  if (auto stun = env_value("QUILLSTONE_SESSION_STUN")) s.stun_urls = split_list(*stun);
  return s;
}

peer::Configuration stack_configuration(const Settings& settings, std::vector<ice::IceServer> servers,
                                        std::vector<transport::SocketAddr> binds) {
  peer::Configuration c;
  c.ice_servers = std::move(servers);
  // Looks at the bind addresses before they are moved into the configuration on the next line. A
  // single loopback address among them is enough to turn loopback candidates on.
  c.loopback_candidates = std::any_of(binds.begin(), binds.end(), [](const auto& a) { return a.ip().is_loopback(); });
  c.bind_list = std::move(binds);
  c.srtp_replay_window = kSrtpReplayWindow;
  // Without groups c.mdns keeps its default, and the timeout is not applied either.
  if (!settings.mdns_groups.empty()) {
    ice::MdnsConfig mdns;
    mdns.groups = settings.mdns_groups;
    mdns.timeout = kMdnsTimeout;
    c.mdns = std::move(mdns);
  }
  c.socket_hook = udp::runtime();
  return c;
}

Task<Result<Controller>> start(Grant grant, Options options, std::shared_ptr<Sink> sink, Settings settings) {
  // The grant decides this flag; whatever the caller put there is overwritten.
  options.non_mac_host = non_mac_host(grant);
  auto security = ViewerSecurity::create(grant);
  if (!security) co_return fail(std::move(security).error());

  // The grant is copied into the session because its ICE servers and session id are still needed
  // below.
  Session session{grant, std::make_shared<SharedSecurity>(std::move(*security))};
  auto opening = signal::open(std::move(session), settings.signal);
  auto signaling = co_await std::move(opening);
  if (!signaling) co_return fail(std::move(signaling).error());

  // The relays are opened only once signaling is up, so a failure there leaves no tunnels to
  // close.
  RelayPlan plan = relay_plan(grant.ice_servers);
  const auto executor = co_await asio::this_coro::executor;
  Relay relay = Relay::open(executor, std::move(plan.udp), std::move(plan.tunneled), settings.tunnel);

  // settings is moved only here, after its signal and tunnel parts have been used above.
  auto starting = start_with(std::move(options), grant.session, std::move(relay), std::move(*signaling),
                             std::move(sink), std::move(settings));
  co_return co_await std::move(starting);
}

Task<Result<Controller>> start_with(Options options, std::string session_id, Relay relay, Signaling signaling,
                                    std::shared_ptr<Sink> sink, Settings settings) {
  // Checked first because the pointer is dereferenced when the peer connection is created.
  if (!settings.io) co_return fail("session start needs the viewer's runtime");
  const auto executor = co_await asio::this_coro::executor;

  // The media engine and the receive chain.
  auto media = offer_media(options.hevc);
  if (!media) co_return fail(std::move(media).error());
  // Both cells are made before the chain, whose factories capture them, and are put into the
  // shared state further down. The stages and the tasks therefore work on the same two numbers.
  auto fec_recovered = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto rtt_tenths = std::make_shared<std::atomic<std::uint32_t>>(0);
  rtp::Registry chain = receive_chain(fec_recovered, rtt_tenths);

  // The relays, the ICE servers and the stack's settings.
  if (auto line = relay_line(relay)) QS_INFO(kTarget, "{}", *line);
  // Taken now because the tunnels are moved out of relay at the end.
  std::vector<RelayLabel> labels = relay_labels(relay);
  BindAddrs bind_addrs{options.bind, settings.interfaces};
  // Name lookup can block, so it runs on the blocking pool. Capturing by reference is sound
  // because this coroutine keeps bind_addrs alive while it waits for the result.
  auto resolving = [&bind_addrs] { return bind_addrs.to_socket_addrs(); };
  auto binds = co_await run_blocking(std::move(resolving));
  if (!binds) co_return fail(std::move(binds).error());
  peer::Configuration config = stack_configuration(settings, ice_servers(settings.stun_urls, relay), std::move(*binds));

  // The peer connection.
  // Without a hook of the caller's, the session's own handler feeds the
  // supervisor that takes the session over below.
  auto [pc_tx, pc_rx] = unbounded_channel<PcEvent>();
  EventHook events = settings.events ? settings.events : std::make_shared<Handler>(std::move(pc_tx));
  auto creating = peer::PeerConnection::create(*settings.io, *settings.clock, std::move(config), std::move(*media),
                                               std::move(chain), events);
  auto created = co_await std::move(creating);
  if (!created) co_return fail(std::move(created).error());
  std::shared_ptr<peer::PeerConnection> pc = std::move(*created);
  // Whatever fails from here on drops the connection, which closes it.
  for (auto kind : {MediaKind::Video, MediaKind::Audio}) {
    auto adding = pc->add_transceiver(kind, false, true);
    auto added = co_await std::move(adding);
    if (!added) co_return fail(std::move(added).error());
  }

  // The data channels; the exchange starts as soon as its channel exists.
  std::array<std::shared_ptr<datachannel::DataChannel>, kChannels.size()> channels;
  std::shared_ptr<Exchange> exchange;
  std::optional<TransferUpdates> transfers;
  // The position in kChannels matters: channel 0 carries the exchange, 1 motion, 2 input and 3
  // control, as the uses below show. Reordering that table would connect tasks to the wrong
  // channels. The channels precede the offer so that it describes data channels too.
  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    peer::DataChannelInit init{std::string(kChannels[i].label), "", kChannels[i].reliability, std::nullopt};
    auto creating_channel = pc->create_data_channel(std::move(init));
    auto channel = co_await std::move(creating_channel);
    if (!channel) co_return fail(std::move(channel).error());
    channels[i] = std::move(*channel);
    if (i != 0) continue;
    auto [changes_tx, changes_rx] = unbounded_channel<ClipboardChange>();
    exchange = Exchange::start(executor, data_channel_exchange(channels[0]), std::move(changes_tx), settings.exchange);
    // The supervisor subscribes by itself; a hook gets its updates here.
    if (settings.supervise) transfers.emplace(exchange->subscribe());
    std::shared_ptr<clipboard::Local> local = settings.clipboard;
    // A clipboard given in the settings takes precedence over the system's. Having neither is no
    // error: the session runs on without clipboard sync, and file transfers keep their exchange.
    if (!local) {
      if (auto system = clipboard::system_clipboard())
        local = std::move(*system);
      else
        QS_WARN(kTarget, "clipboard sync off: {}", system.error().to_string());
    }
    if (local) asio::co_spawn(executor, clipboard::sync(exchange, std::move(local), std::move(changes_rx)), logging::task_end());
  }
  // Dropped on failure with everything else: no reader stays waiting.
  struct ShutdownOnFailure {
    std::shared_ptr<Exchange> exchange;
    bool armed = true;
    ~ShutdownOnFailure() {
      if (armed) exchange->shutdown();
    }
  } shutdown_on_failure{exchange};

  // `hello`, then the offer, without waiting for gathering: the candidates
  // follow one by one.
  protocol::SignalMessage hello(make_hello(options, session_id));
  // The message is sent as a copy and kept, as is the offer below, because the supervisor or the
  // hook receives both later.
  if (!signaling.outgoing.send(hello)) co_return fail("could not send hello: signaling has ended");
  auto offering = pc->create_offer();
  auto offer_description = co_await std::move(offering);
  if (!offer_description) co_return fail(std::move(offer_description).error());
  // The offer goes out only after it has been accepted as the local description, so a failure here
  // leaves the host without an offer this side cannot honour.
  auto setting_local = pc->set_local_description(*offer_description);
  auto local_set = co_await std::move(setting_local);
  if (!local_set) co_return fail(std::move(local_set).error());
  protocol::SignalMessage offer(protocol::signal::Offer{"viewer", session_id, offer_description->sdp});
  if (!signaling.outgoing.send(offer)) co_return fail("could not send offer: signaling has ended");
  const Instant first_send = settings.clock->now();
  QS_INFO(kTarget, "hello and offer sent (display {})", display_text(options.display));
  // Reported only after both messages were handed to signaling; a start that fails earlier shows
  // up as the returned error and not as a status.
  sink->status(Status{status::Connecting{}});

  // The shared state.
  const StartQuality quality = starting_quality(options);
  // The shared state begins at the cautious start_kbps, not at target_kbps. The target goes to
  // Adaptation::for_session below.
  Shared shared = make_shared_state(options, {.height = quality.height, .bitrate_kbps = quality.start_kbps, .fps = quality.fps},
                                    sink, exchange, std::move(labels));
  // Replaces the cells with those captured by the receive chain, so that readers of the shared
  // state see what the FEC stage counts and what the NACK timing uses.
  shared.cells.fec_recovered = fec_recovered;
  shared.cells.rtt_tenths = rtt_tenths;

  // The tasks: input, control, then the supervisor.
  InputTaskInputs input{
      .input = channels[2],
      .motion = channels[1],
      .queue = std::move(shared.queues.input_queue),
      .sink = sink,
      .quality = shared.controller.quality,
      .failures = shared.queues.input_failures_sender,
      .clock = settings.clock,
  };
  asio::co_spawn(executor, input_session_task(std::move(input)), logging::task_end());

  // The control task works on its own copy, with the frame rate, height and bitrate limits
  // replaced by the starting values, so it begins from the same figures as the shared state. The
  // caller's limits stay untouched in options.
  Options control_options = options;
  control_options.max_fps = quality.fps;
  control_options.auto_height = quality.height;
  control_options.max_bitrate_kbps = quality.start_kbps;
  ControlTaskInputs control{
      .channel = channels[3],
      .queue = std::move(shared.queues.control_queue),
      .sink = sink,
      .rtt_tenths = shared.cells.rtt_tenths,
      .host_frame_age_tenths = shared.cells.host_frame_age_tenths,
      .quality = shared.controller.quality,
      .options = std::move(control_options),
      .clock = settings.clock,
  };
  asio::co_spawn(executor, control_task(std::move(control)), logging::task_end());

  // No failing return follows, so the guard is disarmed; left armed, it would shut the exchange
  // down as this coroutine ends.
  shutdown_on_failure.armed = false;
  // Both branches hand over the same essentials, and exactly one of them runs, which is why each
  // may move signaling, the tunnels and the close signal. The tunnels must go along: left in
  // relay, they would stop when this coroutine returns.
  if (!settings.supervise) {
    SupervisorInputs in;
    in.session_id = session_id;
    in.hello = std::move(hello);
    in.offer = std::move(offer);
    in.first_sent = first_send;
    in.signaling = std::move(signaling);
    in.peer = std::make_shared<ConnectionPeer>(pc);
    // This receiver gets the events of the Handler made above, so the built-in supervisor depends
    // on that handler being the connection's hook.
    in.pc_events = std::move(pc_rx);
    in.sink = sink;
    in.adaptation = Adaptation::for_session(shared.controller, shared.cells, quality.target_kbps);
    in.rtt_tenths = shared.cells.rtt_tenths;
    in.host_frame_age_tenths = shared.cells.host_frame_age_tenths;
    in.keyframe_wanted = shared.controller.keyframe_wanted;
    in.close_signal = std::move(shared.queues.close_signal);
    in.input_failures = std::move(shared.queues.input_failures);
    in.transfers = std::make_shared<ExchangeTransfers>(exchange);
    in.tunnels = std::move(relay.tunnels);
    in.relay_labels = shared.cells.relay_labels;
    in.clock = settings.clock;
    // Runs as a task of its own; start_with does not wait for it, and the caller gets the
    // controller while the connection is still being set up.
    asio::co_spawn(executor, supervise(std::move(in)), logging::task_end());
  } else {
    settings.supervise(Supervised{
        .adaptation = Adaptation::for_session(shared.controller, shared.cells, quality.target_kbps),
        .hello = std::move(hello),
        .offer = std::move(offer),
        .first_send = first_send,
        .resends = 0,
        .tunnels = std::move(relay.tunnels),
        .signaling = std::move(signaling),
        .transfers = std::move(*transfers),
        .close_signal = std::move(shared.queues.close_signal),
        .input_failures = std::move(shared.queues.input_failures),
        .pc = pc,
        .relay_labels = shared.cells.relay_labels,
        .sink = sink,
        .rtt_tenths = shared.cells.rtt_tenths,
        .host_frame_age_tenths = shared.cells.host_frame_age_tenths,
        .keyframe_wanted = shared.controller.keyframe_wanted,
        .exchange = exchange,
    });
  }
  // Moved out last because both branches above still read the controller. As a member of shared it
  // would be copied without the explicit move.
  co_return std::move(shared.controller);
}

}  // namespace qs::viewer::session
