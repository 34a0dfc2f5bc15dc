// The peer connection: creation, offer and answer, the descriptions and what
// they start (ICE gathering and checks, the DTLS handshake, the data
// channels' association), trickled candidates, state and statistics, close.
// The media paths are in media.cpp.
#include "transport/peer/peer_connection.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/ascii.h"
#include "base/log.h"
#include "base/random.h"
#include "transport/ice/turn_relay.h"
#include "transport/peer/connection_impl.h"
#include "transport/sdp/text.h"
#include "transport/util.h"

namespace qs::peer {

namespace {

// Creates a peer connection and takes it from descriptions to connected and finally to closed. The
// handle's methods run the work of `ConnectionImpl` on one strand, which is what guards its
// fields. A local description starts ICE gathering, a remote one gives ICE its credentials and
// candidates, and the answer, from either side, leads to `negotiate`. That settles the DTLS role,
// binds the tracks and starts DTLS as soon as ICE allows. A finished handshake brings up SRTP and
// the data channels, while `update_state` folds the ICE and DTLS phases into the one state that is
// reported.
constexpr const char* kLogTarget = "transport::peer";

// ICE characters (RFC 8445 section 5.3: ALPHA / DIGIT / "+" / "/").
// The connection's ICE credentials: 16 characters of user fragment, 32 of
// password.
constexpr std::size_t kUfragLength = 16;
constexpr std::size_t kPwdLength = 32;

Error wrap(std::string_view what, const error::Error& e) { return Error(fmt::format("{}: {}", what, e.to_string())); }

// Runs `f` on the connection's strand and hands its result back.
template <class F>
Task<std::invoke_result_t<F&>> on_strand(const std::shared_ptr<ConnectionImpl>& impl, F f) {
  // The callers also capture `impl` in `f`, so the connection lives until the work has run, even
  // if the handle is destroyed meanwhile.
  return run_on(impl->strand, std::move(f));
}

// Hands the channels the peer opens to the handler, until the channels'
// event queue ends (the association ended or the connection closed).
Task<void> forward_channels(std::weak_ptr<ConnectionImpl> weak, std::shared_ptr<datachannel::Connection> channels) {
  // The connection is locked afresh for each event, so this loop does not keep it alive while it
  // waits. `channels` is held strongly because the wait itself runs on it.
  while (auto e = co_await channels->next_event()) {
    auto* ch = std::get_if<std::shared_ptr<datachannel::DataChannel>>(&*e);
    if (!ch) continue;
    auto self = weak.lock();
    if (self && !self->closed && self->handler) self->handler->on_data_channel(*ch);
  }
}

// The DTLS setup of the first bundled section (or the session's).
std::optional<sdp::Setup> setup_of(const sdp::SessionDescription& d) {
  if (d.media.empty()) return d.setup;
  return d.setup_of(d.media.front());
}

// A rejected section does not count, so an answer that refuses the data channels gives false.
bool has_data_section(const sdp::SessionDescription& d) {
  for (const auto& m : d.media)
    if (m.is_data_channels() && !m.is_rejected()) return true;
  return false;
}

}  // namespace

const char* to_string(SdpType t) { return t == SdpType::Offer ? "offer" : "answer"; }

const char* to_string(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "Unspecified";
}

ConnectionImpl::ConnectionImpl(asio::io_context& io_context, Clock& c, Configuration cfg, MediaEngine m,
                               std::unique_ptr<rtp::Interceptor> ch, std::shared_ptr<EventHandler> h,
                               dtls::Certificate cert, ice::IceServerSet s)
    : io(io_context),
      strand(asio::make_strand(io_context.get_executor())),
      clock(c),
      config(std::move(cfg)),
      media(std::move(m)),
      chain(std::move(ch)),
      handler(std::move(h)),
      certificate(std::move(cert)),
      servers(std::move(s)) {}

// Separate from the constructor, because `shared_from_this` works only once a shared pointer owns
// the object. `PeerConnection::create` calls it right after `make_shared`.
void ConnectionImpl::init() {
  ufrag = random_text(kUfragLength, kIceCharacters);
  pwd = random_text(kPwdLength, kIceCharacters);
  if (auto r = random_bytes(8)) {
    // The first byte ends up highest, and the shift below leaves the top two bits zero. If no
    // random bytes can be had, the id keeps its initial value.
    for (auto b : *r) session_id = session_id << 8 | b;
    session_id >>= 2;  // 62 bits, as browsers write it
  }
  // The connection owns the DTLS transport, and that owns these callbacks; holding the connection
  // strongly in them would form a cycle.
  std::weak_ptr<ConnectionImpl> weak = shared_from_this();
  DtlsCallbacks cb;
  cb.send_datagram = [weak](Bytes d) {
    if (auto self = weak.lock()) self->send_datagram(std::move(d));
  };
  cb.on_connected = [weak](const dtls::Connected& c) {
    if (auto self = weak.lock()) self->on_dtls_connected(c);
  };
  cb.on_application_data = [weak](Bytes d) {
    if (auto self = weak.lock()) self->channels->receive(std::move(d));
  };
  cb.on_failed = [weak](const error::Error& e) {
    if (auto self = weak.lock()) self->on_dtls_failed(e);
  };
  cb.on_closed = [weak] {
    if (auto self = weak.lock()) {
      self->dtls_phase = DtlsPhase::Closed;
      self->update_state();
    }
  };
  dtls = DtlsTransport::create(strand, clock, std::move(cb));
  datachannel::ConnectionConfig dc;
  dc.send_buffer_limit = config.send_buffer_limit;
  // Channels can be opened from now on, but the association starts only in `on_dtls_connected`.
  // The DTLS transport must exist first, since the channels write to it.
  channels = datachannel::Connection::create_unstarted(strand, clock, dtls, dc);
  asio::co_spawn(strand, forward_channels(weak, channels), asio::detached);
}

// ---------------------------------------------------------------- ICE

void ConnectionImpl::ensure_ice(bool as_controlling) {
  // Made once, when the first offer is set, because only then is the role known: our offer makes
  // us controlling, the peer's offer makes us controlled. Later calls keep that role.
  if (ice) return;
  controlling = as_controlling;
  ice::AgentConfig ac;
  ac.controlling = as_controlling;
  ac.bind_list = config.bind_list;
  // With no addresses configured, binds any free port on all IPv4 and all IPv6 interfaces.
  if (ac.bind_list.empty()) {
    ac.bind_list = {transport::SocketAddr(transport::IpAddr::v4(0, 0, 0, 0), 0),
                    *transport::SocketAddr::parse("[::]:0")};
  }
  ac.stun_servers = servers.stun;
  ac.relay_servers = servers.relays;
  if (!ac.relay_servers.empty()) ac.relay_factory = ice::turn_relay_factory();
  ac.relay_only = config.relay_only;
  ac.ufrag = ufrag;
  ac.pwd = pwd;
  std::weak_ptr<ConnectionImpl> weak = shared_from_this();
  // Brings each driver callback onto the strand, where the connection's fields may be touched.
  auto post = [this, weak](auto f) {
    asio::post(strand, [weak, f = std::move(f)]() mutable {
      if (auto self = weak.lock()) f(*self);
    });
  };
  ice::DriverCallbacks cb;
  cb.on_candidate = [post](const ice::event::LocalCandidate& c) {
    post([c](ConnectionImpl& self) { self.on_local_candidate(c); });
  };
  cb.on_state = [post](ice::State s) { post([s](ConnectionImpl& self) { self.on_ice_state(s); }); };
  cb.on_selected_pair = [post](const ice::event::SelectedPair& p) {
    // `transport_context` reads this pair to label each packet passed to the chain.
    post([p](ConnectionImpl& self) { self.selected = transport::FourTuple{p.local.address, p.remote.address}; });
  };
  cb.on_data = [post](ByteView d) {
    // The view owns no bytes and the posted work runs after the callback has returned, so the
    // datagram is copied first.
    post([d = Bytes(d.begin(), d.end())](ConnectionImpl& self) mutable { self.on_datagram(std::move(d)); });
  };
  ice::DriverOptions options;
  options.loopback_candidates = config.loopback_candidates;
  options.mdns = config.mdns;
  ice = std::make_shared<ice::IceDriver>(io, std::move(ac), config.socket_hook, std::move(cb), options);
}

void ConnectionImpl::start_gathering() {
  // `set_local` calls this for every local description; the flag lets only the first one start the
  // driver.
  if (gathering || !ice) return;
  gathering = true;
  if (auto r = ice->start(); !r) {
    QS_WARN(kLogTarget, "ICE gathering failed: {}", r.error().to_string());
    // The failure is not returned from `set_local`; the application learns of it through the
    // connection state.
    ice_state = ice::State::Failed;
    update_state();
  }
}

void ConnectionImpl::apply_remote_transport() {
  const auto& d = *remote;
  if (d.media.empty()) return;
  // All sections share one transport, so the first section's credentials stand for the whole
  // description.
  const auto& first = d.media.front();
  auto remote_ufrag = d.ice_ufrag_of(first);
  auto remote_pwd = d.ice_pwd_of(first);
  if (remote_ufrag && remote_pwd) {
    if (auto r = ice->set_remote_credentials({*remote_ufrag, *remote_pwd}); r) remote_credentials_set = true;
  }
  bool ended = false;
  for (const auto& m : d.media) {
    for (const auto& c : m.candidates) {
      // A candidate that ICE does not take is logged and skipped; the others are still added.
      if (auto r = ice->add_remote_candidate(c); !r)
        QS_DEBUG(kLogTarget, "remote candidate left out: {}", r.error().to_string());
    }
    ended = ended || m.end_of_candidates;
  }
  // Comes after the loop, so that ICE has every candidate of the description before it hears that
  // there are no more.
  if (ended) ice->end_of_remote_candidates();
}

void ConnectionImpl::on_ice_state(ice::State s) {
  if (closed) return;
  ice_state = s;
  // A DTLS client waits for ICE to be connected, so any change of state may be the one that lets
  // the handshake start.
  maybe_start_dtls();
  update_state();
}

void ConnectionImpl::on_local_candidate(const ice::event::LocalCandidate& c) {
  if (closed || !handler) return;
  IceCandidateInit init;
  init.candidate = c.candidate.to_line();
  // With everything on one transport, candidates are reported under the first section: its mid and
  // index 0.
  if (local && !local->media.empty() && local->media.front().mid) init.sdp_mid = *local->media.front().mid;
  init.sdp_mline_index = 0;
  init.username_fragment = ufrag;
  handler->on_ice_candidate(init);
}

// ---------------------------------------------------------------- DTLS

void ConnectionImpl::maybe_start_dtls() {
  // `negotiate` and every ICE state change call this, and whichever fulfils the last condition
  // starts the handshake. `dtls_started` keeps it to one start.
  if (dtls_started || !negotiated || !dtls_role) return;
  // The server waits for the ClientHello at once; the client speaks first
  // once ICE has a path for it.
  if (*dtls_role == dtls::Role::client && ice_state != ice::State::Connected) return;
  std::vector<dtls::Fingerprint> fingerprints;
  const auto& first = remote->media.front();
  for (const auto& f : remote->fingerprints_of(first)) {
    // Algorithm and value are joined by a space into the single string the parser reads. Entries
    // it cannot read are left out.
    if (auto fp = dtls::Fingerprint::parse(f.algorithm + " " + f.value)) fingerprints.push_back(*fp);
  }
  dtls::Config c;
  c.role = *dtls_role;
  c.certificate = certificate;
  c.remote_fingerprints = std::move(fingerprints);
  bool rtp = false;
  for (const auto& m : remote->media) rtp = rtp || (m.is_rtp() && !m.is_rejected());
  // A connection with data channels alone needs no SRTP keys, so they are demanded only if the
  // peer's description has a media section that is not rejected.
  c.require_srtp = rtp;
  dtls_started = true;
  // Set before `start`, so that a failure reported by it is not overwritten with Connecting.
  dtls_phase = DtlsPhase::Connecting;
  dtls->start(std::move(c));
  update_state();
}

void ConnectionImpl::on_dtls_connected(const dtls::Connected& c) {
  if (closed) return;
  dtls_phase = DtlsPhase::Connected;
  // Absent when no SRTP was negotiated, as on a connection with data channels only; the media
  // paths then find `srtp` empty and drop what reaches them.
  if (c.srtp) {
    srtp::Options o;
    o.replay_window = config.srtp_replay_window;
    auto ctx = srtp::Context::from_keys(*c.srtp, o);
    if (!ctx) {
      // This replaces the Connected phase set above with Failed before `update_state` has run, so
      // the application does not see a connected state in between.
      on_dtls_failed(ctx.error());
      return;
    }
    srtp.emplace(std::move(*ctx));
  }
  // Set by our own `create_data_channel` or by the peer's data section, and cleared by `negotiate`
  // if the answer has none.
  if (channels_wanted) {
    datachannel::ChannelsConfig cc;
    // The association needs the DTLS role because it decides the stream ids of new channels: the
    // client uses even ones and the server odd ones (RFC 8832).
    cc.role = *dtls_role == dtls::Role::client ? datachannel::DtlsRole::Client : datachannel::DtlsRole::Server;
    // Clamped because a plain cast would wrap: 5 GiB becomes 4294967295 here and not 1073741824.
    cc.max_message_size = uint32_t(std::min<uint64_t>(config.max_message_size, UINT32_MAX));
    cc.remote_max_message_size = remote_max_message_size;
    channels->start(cc);
  }
  update_state();
}

void ConnectionImpl::on_dtls_failed(const error::Error& e) {
  if (closed) return;
  QS_INFO(kLogTarget, "DTLS failed: {}", e.to_string());
  dtls_phase = DtlsPhase::Failed;
  update_state();
}

// ---------------------------------------------------------------- descriptions

sdp::LocalTransport ConnectionImpl::local_transport() const {
  sdp::LocalTransport t;
  t.ice_ufrag = ufrag;
  t.ice_pwd = pwd;
  // Must come from the same certificate that `maybe_start_dtls` passes to DTLS, because the peer
  // compares the two.
  t.fingerprint = {certificate.fingerprint().algorithm, certificate.fingerprint().value};
  t.session_id = session_id;
  t.session_version = session_version;
  t.max_message_size = config.max_message_size;
  return t;
}

std::vector<sdp::LocalTrack> ConnectionImpl::local_tracks() const {
  std::vector<sdp::LocalTrack> out;
  for (const auto& t : transceivers) {
    if (!t.send || !t.track) continue;
    sdp::LocalTrack lt;
    lt.kind = t.kind;
    lt.stream_id = t.track->stream_id;
    lt.track_id = t.track->id;
    lt.ssrc = t.track->ssrc;
    lt.fec_ssrc = t.track->fec_ssrc;
    // Tracks of one stream share a CNAME, which lets a receiver synchronize them; tracks without a
    // stream share the fixed name.
    lt.cname = t.track->stream_id.empty() ? "quillstone" : t.track->stream_id;
    out.push_back(std::move(lt));
  }
  return out;
}

// Only builds text: nothing is applied until the description is passed to `set_local`. The mids
// given to transceivers here do stay, however, even if building fails.
Result<Description> ConnectionImpl::create_offer() {
  if (closed) return fail("the peer connection is closed");
  if (remote_type == SdpType::Offer && !local_type) return fail("a remote offer waits for an answer");
  sdp::OfferOptions o;
  o.transport = local_transport();
  o.capabilities = media.capabilities();
  o.tracks = local_tracks();
  size_t next_mid = 0;
  auto fresh_mid = [&] {
    std::string mid;
    do {
      mid = std::to_string(next_mid++);
    } while (std::any_of(transceivers.begin(), transceivers.end(), [&](const auto& t) { return t.mid == mid; }));
    return mid;
  };
  for (auto& t : transceivers) {
    // A mid once given is kept, so later offers describe the same section under the same name.
    if (t.mid.empty()) t.mid = fresh_mid();
    sdp::OfferSection s;
    s.kind = t.kind == MediaKind::Audio ? sdp::OfferSection::Kind::Audio : sdp::OfferSection::Kind::Video;
    s.mid = t.mid;
    // Sending is offered only if there is a track. A transceiver marked to send and receive but
    // without a track is offered as receive-only.
    s.direction = sdp::make_direction(t.send && t.track, t.receive);
    o.sections.push_back(std::move(s));
  }
  if (channels_wanted) {
    std::string mid;
    // A repeated offer takes the data section's mid from the current local description, so the
    // association keeps its section.
    if (local) {
      for (const auto& m : local->media)
        if (!m.is_rtp() && m.mid) mid = *m.mid;
    }
    sdp::OfferSection s;
    s.kind = sdp::OfferSection::Kind::Data;
    s.mid = mid.empty() ? fresh_mid() : mid;
    o.sections.push_back(std::move(s));
  }
  auto offer = sdp::build_offer(o);
  if (!offer) return fail(Error("offer: " + offer.error().to_string()));
  // Raised only after a successful build, so a failed attempt uses up no version.
  ++session_version;
  return Description{SdpType::Offer, sdp::write(*offer)};
}

Result<Description> ConnectionImpl::create_answer() {
  if (closed) return fail("the peer connection is closed");
  // `remote_type` changes only in `set_remote`, so an answer to the same offer can be built more
  // than once.
  if (!remote || remote_type != SdpType::Offer) return fail("no remote offer to answer");
  sdp::AnswerOptions o;
  o.transport = local_transport();
  o.capabilities = media.capabilities();
  o.tracks = local_tracks();
  auto answer = sdp::build_answer(*remote, o);
  if (!answer) return fail(Error("answer: " + answer.error().to_string()));
  ++session_version;
  return Description{SdpType::Answer, sdp::write(*answer)};
}

Result<void> ConnectionImpl::set_local(Description d) {
  if (closed) return fail("the peer connection is closed");
  // All checks come before the first field is changed, so a refused description leaves the earlier
  // one in force.
  auto parsed = sdp::parse(d.sdp);
  if (!parsed) return fail(Error("local description: " + parsed.error().to_string()));
  if (parsed->media.empty()) return fail("local description: no media section");
  if (d.type == SdpType::Offer) {
    // There is no separate signalling state; the two types show it. A remote offer is open until
    // the local type is Answer, so after a finished round with remote Offer and local Answer a new
    // local offer passes.
    if (remote_type == SdpType::Offer && local_type != SdpType::Answer)
      return fail("local offer while a remote offer waits for an answer");
    ensure_ice(true);
  } else if (!remote || remote_type != SdpType::Offer) {
    return fail("local answer without a remote offer");
  }
  local = std::move(*parsed);
  local_type = d.type;
  // Our tracks find their sections by SSRC (an answer places them by kind).
  for (auto& t : transceivers) {
    if (!t.track) continue;
    for (const auto& m : local->media) {
      auto ids = m.ssrc_ids();
      if (m.mid && std::find(ids.begin(), ids.end(), t.track->ssrc) != ids.end()) t.mid = *m.mid;
    }
  }
  // Started after `local` is stored, because `on_local_candidate` takes the mid for each candidate
  // from it.
  start_gathering();
  // An answer completes the exchange. The tracks' mids must be settled by now, since
  // `bind_streams` skips a track without one.
  if (d.type == SdpType::Answer) return negotiate();
  return {};
}

Result<void> ConnectionImpl::set_remote(Description d) {
  if (closed) return fail("the peer connection is closed");
  auto parsed = sdp::parse(d.sdp);
  if (!parsed) return fail(Error("remote description: " + parsed.error().to_string()));
  if (parsed->media.empty()) return fail("remote description: no media section");
  // Credentials and fingerprint are required up front: ICE cannot check a path without the first,
  // and DTLS has nothing to compare the peer's certificate with if the second is missing.
  const auto& first = parsed->media.front();
  if (!parsed->ice_ufrag_of(first) || !parsed->ice_pwd_of(first))
    return fail("remote description: no ICE credentials");
  if (parsed->fingerprints_of(first).empty()) return fail("remote description: no DTLS fingerprint");
  if (d.type == SdpType::Offer) {
    // The mirror of the check in `set_local`: our offer is open until the remote type is Answer.
    if (local_type == SdpType::Offer && remote_type != SdpType::Answer)
      return fail("remote offer while our offer waits for an answer");
    ensure_ice(false);
  } else if (!local || local_type != SdpType::Offer) {
    return fail("remote answer without a local offer");
  }
  remote = std::move(*parsed);
  remote_type = d.type;
  for (const auto& m : remote->media) {
    if (m.is_data_channels() && !m.is_rejected()) {
      // The peer's data section alone is enough to start the association, even if we have opened
      // no channel ourselves.
      channels_wanted = true;
      if (m.max_message_size) remote_max_message_size = *m.max_message_size;
    }
  }
  if (d.type == SdpType::Offer) {
    // Each offered media section gets a transceiver of its kind: ours in
    // order, or a receiving one for what we did not add.
    for (const auto& m : remote->media) {
      if (!m.is_rtp() || !m.mid) continue;
      auto kind = m.kind == "audio" ? MediaKind::Audio : MediaKind::Video;
      bool taken = std::any_of(transceivers.begin(), transceivers.end(), [&](const auto& t) { return t.mid == *m.mid; });
      // Another offer with the same mids finds its transceivers here and adds none.
      if (taken) continue;
      // Takes the first transceiver of the kind that has no section yet. With one audio and one
      // video of our own, an offer of audio, video, video fills both and creates a third.
      auto it = std::find_if(transceivers.begin(), transceivers.end(),
                             [&](const auto& t) { return t.mid.empty() && t.kind == kind; });
      if (it == transceivers.end()) {
        Transceiver t;
        t.kind = kind;
        transceivers.push_back(std::move(t));
        // Looked up again because `push_back` may invalidate the iterator.
        it = std::prev(transceivers.end());
      }
      it->mid = *m.mid;
    }
  }
  // Needs `remote` stored and the ICE driver created. For an answer, the driver dates from our own
  // offer.
  apply_remote_transport();
  if (d.type == SdpType::Answer) return negotiate();
  return {};
}

Result<void> ConnectionImpl::negotiate() {
  const auto& answer = local_type == SdpType::Answer ? *local : *remote;
  auto local_setup = setup_of(*local);
  auto remote_setup = setup_of(*remote);
  if (!local_setup || !remote_setup) return fail("a description has no DTLS setup");
  // If the offer says actpass and the answer says active, the side that answered is the client and
  // opens the handshake.
  auto client = sdp::dtls_client_role(*local_setup, *remote_setup);
  if (!client) return fail(client.error());
  auto role = *client ? dtls::Role::client : dtls::Role::server;
  // A new round may still change the role, but only until the handshake has been started with it.
  if (dtls_role && *dtls_role != role && dtls_started) return fail("the DTLS role cannot change");
  dtls_role = role;
  if (!has_data_section(answer)) channels_wanted = false;
  // Must be set before `maybe_start_dtls`, which does nothing without it. `remote_stream` also
  // binds no new streams until then.
  negotiated = true;
  bind_streams();
  maybe_start_dtls();
  update_state();
  return {};
}

Result<void> ConnectionImpl::add_candidate(const IceCandidateInit& c) {
  if (closed) return fail("the peer connection is closed");
  // Candidates that come before the remote description are refused, not kept, so the caller has to
  // hold them until then.
  if (!remote || !ice) return fail("no remote description yet");
  // An empty candidate line is how trickle ICE signals the end of the peer's candidates.
  if (c.candidate.empty()) {
    ice->end_of_remote_candidates();
    return {};
  }
  auto r = ice->add_remote_candidate(c.candidate);
  if (!r) return fail(wrap("remote candidate", r.error()));
  return {};
}

Result<void> ConnectionImpl::restart_ice() {
  if (closed) return fail("the peer connection is closed");
  if (!ice) return fail("ICE has not started");
  auto creds = ice->restart();
  // The new credentials reach the peer through the next description, as `local_transport` copies
  // them from here. Candidates reported from now on carry the new fragment too.
  ufrag = creds.ufrag;
  pwd = creds.pwd;
  return {};
}

// ---------------------------------------------------------------- state

void ConnectionImpl::update_state() {
  // The order of the tests decides: a DTLS failure must show as Failed even while ICE is
  // connected, and a lost ICE path as Disconnected even though DTLS is still up. New remains only
  // if none of them applies.
  PeerConnectionState next = PeerConnectionState::New;
  if (closed || dtls_phase == DtlsPhase::Closed) {
    // The peer's close_notify ends the connection as our own close does:
    // nothing can bring it back (an ICE restart would not).
    next = PeerConnectionState::Closed;
  } else if (ice_state == ice::State::Failed || dtls_phase == DtlsPhase::Failed) {
    next = PeerConnectionState::Failed;
  } else if (ice_state == ice::State::Disconnected) {
    next = PeerConnectionState::Disconnected;
  } else if (ice_state == ice::State::Connected && dtls_phase == DtlsPhase::Connected) {
    next = PeerConnectionState::Connected;
  } else if (ice_state == ice::State::Checking || ice_state == ice::State::Connected ||
             dtls_phase == DtlsPhase::Connecting) {
    next = PeerConnectionState::Connecting;
  }
  if (next == state) return;
  // Failed and closed are final.
  if (state == PeerConnectionState::Closed) return;
  // An ICE path that recovers therefore does not revive a failed connection; closing it is still
  // reported.
  if (state == PeerConnectionState::Failed && next != PeerConnectionState::Closed) return;
  state = next;
  // The copy that other threads read. It is written before the handler runs, so a handler that
  // asks for the state gets the new one.
  public_state = next;
  if (handler) handler->on_connection_state(next);
}

// Runs on the strand from `close` and from the handle's destructor; whichever comes second finds
// `closed` set and does nothing.
void ConnectionImpl::close_now() {
  if (closed) return;
  // The channels close before DTLS, because whatever their association still has to send travels
  // through it.
  channels->close();
  dtls->close();
  // After the close_notify above has gone out (posted after it).
  if (ice) asio::post(strand, [driver = ice] { driver->close(); });
  if (chain_timer) chain_timer->cancel();
  chain->close();
  for (auto& [ssrc, s] : remote_streams) s.packets.reset();
  // `send_datagram` checks for `ice` and not for this flag, so the close_notify can still leave
  // after it is set. `update_state` below needs it to arrive at Closed.
  closed = true;
  update_state();
}

StatsReport ConnectionImpl::stats_report(const datachannel::ChannelsStats& cs) {
  StatsReport report;
  TransportStats t = counters;
  t.dtls_state = dtls_phase == DtlsPhase::New          ? "new"
                 : dtls_phase == DtlsPhase::Connecting ? "connecting"
                 : dtls_phase == DtlsPhase::Connected  ? "connected"
                 : dtls_phase == DtlsPhase::Closed     ? "closed"
                                                       : "failed";
  t.ice_role = controlling ? "controlling" : "controlled";
  t.ice_state = std::string(ice::to_string(ice_state));
  std::optional<ice::Stats> is;
  // Taken once, so that the selected pair's id, the pairs and the candidates in a report all come
  // from the same snapshot.
  if (ice) is = ice->stats();
  if (is) t.selected_candidate_pair_id = is->selected_pair_id;
  report.entries.emplace_back(std::move(t));
  if (is) {
    for (const auto& p : is->pairs) {
      CandidatePairStats c;
      c.id = p.id;
      c.local_candidate_id = p.local_id;
      c.remote_candidate_id = p.remote_id;
      c.state = std::string(ice::to_string(p.state));
      c.nominated = p.nominated;
      // Durations are reported in seconds as doubles, so 25 ms becomes 0.025. The current time
      // stays unset until there is a measurement.
      if (p.current_rtt) c.current_round_trip_time = std::chrono::duration<double>(*p.current_rtt).count();
      c.total_round_trip_time = std::chrono::duration<double>(p.total_rtt).count();
      c.responses_received = p.responses_received;
      c.requests_sent = p.requests_sent;
      c.bytes_sent = p.bytes_sent;
      c.bytes_received = p.bytes_received;
      report.entries.emplace_back(std::move(c));
    }
    for (const auto* list : {&is->local_candidates, &is->remote_candidates}) {
      for (const auto& s : *list) {
        IceCandidateStats c;
        c.id = s.id;
        c.remote = s.remote;
        c.candidate_type = std::string(ice::to_string(s.type));
        // An empty address is left unset, so a reader can tell that none is known.
        if (!s.address.empty()) c.address = s.address;
        c.port = s.port;
        c.protocol = s.protocol;
        c.priority = s.priority;
        c.url = s.url;
        if (s.type == ice::CandidateType::Relayed && !s.remote) c.relay_protocol = "udp";
        report.entries.emplace_back(std::move(c));
      }
    }
  }
  // Repair streams appear here as well, since `flush_writes` and `remote_stream` keep an entry for
  // each SSRC.
  for (const auto& [ssrc, o] : outbound) report.entries.emplace_back(o.stats);
  for (const auto& [ssrc, r] : remote_streams) report.entries.emplace_back(r.stats);
  DataChannelTransportStats d;
  d.messages_sent = cs.messages_sent;
  d.messages_received = cs.messages_received;
  d.bytes_sent = cs.bytes_sent;
  d.bytes_received = cs.bytes_received;
  report.entries.emplace_back(d);
  return report;
}

// ---------------------------------------------------------------- the handle

Task<Result<std::shared_ptr<PeerConnection>>> PeerConnection::create(asio::io_context& io, Clock& clock,
                                                                     Configuration config, MediaEngine media,
                                                                     rtp::Registry interceptors,
                                                                     std::shared_ptr<EventHandler> handler) {
  // Awaitables made apart, closures named (co_await temporaries: see base/async.h).
  const auto wanted = config.ice_servers;
  // Resolving may block, so it runs apart through `run_blocking`. The closure refers to `wanted`,
  // which stays in the coroutine's frame until the result is in.
  auto resolve = [&wanted] { return ice::resolve_ice_servers(wanted); };
  auto resolving = run_blocking(resolve);
  auto servers = co_await std::move(resolving);
  if (!servers) co_return fail(wrap("ICE servers", servers.error()));
  // Uses wall-clock time, because a certificate's validity is given in calendar dates.
  auto certificate = dtls::Certificate::generate(clock.wall_now());
  if (!certificate) co_return fail(wrap("DTLS certificate", certificate.error()));
  auto impl = std::make_shared<ConnectionImpl>(io, clock, std::move(config), std::move(media), interceptors.build(),
                                               std::move(handler), std::move(*certificate), std::move(*servers));
  impl->init();
  co_return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::~PeerConnection() {
  // Closing has to happen on the strand, after the handle is gone, so the posted work holds its
  // own pointer to the connection.
  auto impl = impl_;
  asio::post(impl->strand, [impl] { impl->close_now(); });
}

Task<Result<std::shared_ptr<RtpSender>>> PeerConnection::add_track(TrackLocal track) {
  auto impl = impl_;
  return on_strand(impl, [impl, track = std::move(track)]() mutable -> Result<std::shared_ptr<RtpSender>> {
    if (impl->closed) return fail("the peer connection is closed");
    if (track.ssrc == 0) return fail("a track needs an SSRC other than 0");
    for (const auto& t : impl->transceivers) {
      // Compared with both the media and the repair SSRC of every track. An unset repair SSRC
      // equals no number.
      if (t.track && (t.track->ssrc == track.ssrc || t.track->fec_ssrc == track.ssrc))
        return fail(fmt::format("SSRC {} is in use", track.ssrc));
    }
    bool known = false;
    bool flexfec = false;
    for (const auto& [kind, c] : impl->media.codecs()) {
      if (kind != track.kind) continue;
      // The codec must be registered for the track's own kind, compared without regard to case.
      known = known || ascii_iequal(c.mime_type, track.codec.mime_type);
      flexfec = flexfec || ascii_iequal(c.mime_type, std::string(sdp::to_string(kind)) + "/flexfec-03");
    }
    if (!known) return fail(fmt::format("codec \"{}\" is not registered", track.codec.mime_type));
    // With FlexFEC registered for the kind, a repair SSRC is drawn now, so that offers and answers
    // can announce it. It is used only if the answer keeps the codec.
    if (flexfec && !track.fec_ssrc) {
      uint32_t ssrc = 0;
      // Draws again on 0 and on the track's own SSRC. The four bytes are read highest first: 1, 2,
      // 3, 4 gives 0x01020304.
      while (ssrc == 0 || ssrc == track.ssrc) {
        auto r = random_bytes(4);
        if (!r) return fail(r.error());
        ssrc = uint32_t((*r)[0]) << 24 | uint32_t((*r)[1]) << 16 | uint32_t((*r)[2]) << 8 | (*r)[3];
      }
      track.fec_ssrc = ssrc;
    }
    // The sender copies the track here, after the repair SSRC is settled and before the track is
    // moved into the transceiver.
    auto sender = std::make_shared<RtpSender>(impl, track);
    // An unused transceiver of the kind takes the track (an answerer's
    // receiving one for the offered section); otherwise a new one.
    auto it = std::find_if(impl->transceivers.begin(), impl->transceivers.end(),
                           [&](const auto& t) { return t.kind == track.kind && !t.track; });
    if (it == impl->transceivers.end()) {
      Transceiver t;
      t.kind = track.kind;
      impl->transceivers.push_back(std::move(t));
      it = std::prev(impl->transceivers.end());
    }
    // Set even if the transceiver was made for receiving only, as for an offered section; the next
    // description then includes the track.
    it->send = true;
    it->track = std::move(track);
    it->sender = sender;
    return sender;
  });
}

Task<Result<void>> PeerConnection::add_transceiver(MediaKind kind, bool send, bool receive) {
  auto impl = impl_;
  return on_strand(impl, [impl, kind, send, receive]() -> Result<void> {
    if (impl->closed) return fail("the peer connection is closed");
    // Always adds a new one. It has no track yet, so a later `add_track` of the same kind can fill
    // it.
    Transceiver t;
    t.kind = kind;
    t.send = send;
    t.receive = receive;
    impl->transceivers.push_back(std::move(t));
    return {};
  });
}

Task<Result<std::shared_ptr<datachannel::DataChannel>>> PeerConnection::create_data_channel(DataChannelInit init) {
  auto impl = impl_;
  // The mark comes first: it puts a data section into the next offer and tells `on_dtls_connected`
  // to start the association. The channel is then opened on `channels`, which exists since `init`.
  auto mark = [impl]() -> Result<void> {
    if (impl->closed) return fail("the peer connection is closed");
    impl->channels_wanted = true;
    return {};
  };
  auto marking = on_strand(impl, mark);
  auto marked = co_await std::move(marking);
  if (!marked) co_return fail(marked.error());
  datachannel::ChannelInit ci;
  ci.label = std::move(init.label);
  ci.protocol = std::move(init.protocol);
  ci.reliability = init.reliability;
  ci.negotiated_id = init.negotiated_id;
  auto opening = impl->channels->open(std::move(ci));
  co_return co_await std::move(opening);
}

Task<Result<Description>> PeerConnection::create_offer() {
  auto impl = impl_;
  return on_strand(impl, [impl] { return impl->create_offer(); });
}

Task<Result<Description>> PeerConnection::create_answer() {
  auto impl = impl_;
  return on_strand(impl, [impl] { return impl->create_answer(); });
}

Task<Result<void>> PeerConnection::set_local_description(Description description) {
  auto impl = impl_;
  return on_strand(impl, [impl, d = std::move(description)]() mutable { return impl->set_local(std::move(d)); });
}

Task<Result<void>> PeerConnection::set_remote_description(Description description) {
  auto impl = impl_;
  return on_strand(impl, [impl, d = std::move(description)]() mutable { return impl->set_remote(std::move(d)); });
}

Task<Result<void>> PeerConnection::add_ice_candidate(IceCandidateInit candidate) {
  auto impl = impl_;
  return on_strand(impl, [impl, c = std::move(candidate)] { return impl->add_candidate(c); });
}

Task<Result<void>> PeerConnection::restart_ice() {
  auto impl = impl_;
  return on_strand(impl, [impl] { return impl->restart_ice(); });
}

Task<StatsReport> PeerConnection::get_stats() {
  auto impl = impl_;
  // The channels are asked first, outside the strand closure, because their answer has to be
  // awaited; the report is then built in one step on the strand.
  auto asking = impl->channels->stats();
  auto channel_stats = co_await std::move(asking);
  auto build = [impl, channel_stats] {
    // An answer without any messages does not replace the kept one, so totals do not fall back:
    // after 5 messages sent, a later empty answer still reports 5.
    if (channel_stats.messages_sent || channel_stats.messages_received) impl->last_channel_stats = channel_stats;
    return impl->stats_report(impl->last_channel_stats);
  };
  auto building = on_strand(impl, build);
  co_return co_await std::move(building);
}

// Reads the copy that `update_state` publishes, so it does not wait for the strand.
PeerConnectionState PeerConnection::connection_state() const { return impl_->public_state.load(); }

// Completes once `close_now` has run on the strand. The driver's own close is only posted there,
// so it may follow later.
Task<void> PeerConnection::close() {
  auto impl = impl_;
  auto close_it = [impl] {
    impl->close_now();
    return true;
  };
  auto closing = on_strand(impl, close_it);
  co_await std::move(closing);
}

}  // namespace qs::peer
