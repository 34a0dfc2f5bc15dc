/*
 * Runs one SCTP association through handshake, chunk dispatch, shutdown and close. handle_event
 * feeds each received packet to the chunk handlers, which change state_ and leave their replies in
 * control_queue_ or in the will_send_ flags rather than sending them on the spot; the owner learns
 * of changes through poll() and poll_endpoint_event(). Time comes in as an argument. An error
 * returned by a chunk handler makes handle_event close the association, so handlers return success
 * for input that should merely be ignored. Teardown goes through close(), which acts once and
 * removes the streams.
 */
#include "transport/sctp/association.h"

#include <algorithm>

#include "transport/sctp/log.h"
#include "transport/sctp/random.h"
#include "transport/sctp/serial.h"

namespace qs::sctp {

// ---- texts ------------------------------------------------------------------

const char* to_string(Side s) { return s == Side::Client ? "Client" : "Server"; }

// The switch has no default, so a compiler that checks enum coverage can point out a state added
// later; "?" is reached only by a value outside the enumerators.
const char* to_string(AssociationState s) {
  switch (s) {
    case AssociationState::Closed: return "Closed";
    case AssociationState::CookieWait: return "CookieWait";
    case AssociationState::CookieEchoed: return "CookieEchoed";
    case AssociationState::Established: return "Established";
    case AssociationState::ShutdownAckSent: return "ShutdownAckSent";
    case AssociationState::ShutdownPending: return "ShutdownPending";
    case AssociationState::ShutdownReceived: return "ShutdownReceived";
    case AssociationState::ShutdownSent: return "ShutdownSent";
  }
  return "?";
}

const char* to_string(AckState s) {
  switch (s) {
    case AckState::Idle: return "Idle";
    case AckState::Immediate: return "Immediate";
    case AckState::Delay: return "Delay";
  }
  return "?";
}

const char* to_string(ReliabilityType t) {
  switch (t) {
    case ReliabilityType::Reliable: return "Reliable";
    case ReliabilityType::Rexmit: return "Rexmit";
    case ReliabilityType::Timed: return "Timed";
  }
  return "?";
}

// Only HandshakeFailed shows its detail from text; for the other kinds text is ignored.
std::string AssociationError::to_string() const {
  switch (kind) {
    case Kind::HandshakeFailed: return "handshake failed due to " + text;
    case Kind::TransportError: return "transport error";
    case Kind::AbortedByPeer: return "aborted by peer";
    case Kind::ClosedByPeer: return "closed by peer";
    case Kind::ResetByPeer: return "reset by peer";
    case Kind::TimedOut: return "timed out";
    case Kind::Closed: return "closed";
  }
  return "?";
}

// The settings are moved in and then held as const, so associations can share them through the
// pointer without copying.
std::shared_ptr<const ServerConfig> ServerConfig::make(TransportConfig transport) {
  auto c = std::make_shared<ServerConfig>();
  c->transport = std::make_shared<const TransportConfig>(std::move(transport));
  return c;
}

std::shared_ptr<const ClientConfig> ClientConfig::make(TransportConfig transport) {
  auto c = std::make_shared<ClientConfig>();
  c->transport = std::make_shared<const TransportConfig>(std::move(transport));
  return c;
}

// ---- creation ---------------------------------------------------------------

namespace {
constexpr uint16_t kDefaultPort = 5000;

// Positional: each index belongs to one timer, so reordering the entries would hand a limit to the
// wrong timer.
std::array<uint64_t, kTimerCount> limits_of(const TransportConfig& c) {
  return {c.max_init_retransmits,     c.max_cookie_echo_retransmits, c.max_shutdown_retransmits,
          c.max_data_retransmits,     c.max_reconfig_retransmits,    c.max_ack_retransmits};
}

// Returns false for a parameter of another type, so callers can run it over a whole parameter
// list.
bool lists_forward_tsn(const Param& p) {
  const auto* ext = std::get_if<ParamSupportedExtensions>(&p);
  if (ext == nullptr) return false;
  return std::any_of(ext->chunk_types.begin(), ext->chunk_types.end(),
                     [](ChunkType t) { return t.code == chunk_code::kForwardTsn; });
}

// Gives "(a)(b)" for two causes and an empty string for none.
std::string joined_causes(const std::vector<ErrorCause>& causes) {
  std::string s;
  for (const auto& c : causes) s += "(" + to_string(c) + ")";
  return s;
}
}  // namespace

// A server config makes this the server side, which then waits for an INIT; without one, the
// client side queues its INIT at once and starts T1. A payload size of 0 is raised to 1. With
// 1172, mtu_ is 1200 and cwnd_ is min(4800, max(2400, 4380)) = 4380. mtu_ and cwnd_ are computed
// from members initialized before them, so the declaration order in the class matters.
Association::Association(std::shared_ptr<const ServerConfig> server_config,
                         std::shared_ptr<const TransportConfig> config, uint32_t max_payload_size,
                         uint32_t local_aid, SocketAddr peer_addr, SocketAddr local_addr, Instant now)
    : side_(server_config ? Side::Server : Side::Client),
      peer_addr_(peer_addr),
      local_addr_(local_addr),
      my_verification_tag_(local_aid),
      max_outbound_streams_(config->max_outbound_streams),
      max_inbound_streams_(config->max_inbound_streams),
      max_payload_size_(max_payload_size == 0 ? 1 : max_payload_size),
      mtu_(max_payload_size_ + 28),
      max_message_size_(config->max_message_size),
      max_receive_buffer_size_(config->max_receive_buffer_size),
      cwnd_(std::min(4 * mtu_, std::max(2 * mtu_, 4380u))),
      timers_(limits_of(*config)) {
  uint32_t initial_tsn = random_u32();
  // The ack points below start one under the first TSN, as if everything before it were
  // acknowledged; avoiding 0 keeps that subtraction from wrapping to 0xFFFFFFFF.
  if (initial_tsn == 0) initial_tsn = 1;
  my_next_tsn_ = initial_tsn;
  min_tsn2measure_rtt_ = initial_tsn;
  my_next_rsn_ = initial_tsn;
  cumulative_tsn_ack_point_ = initial_tsn - 1;
  advanced_peer_tsn_ack_point_ = initial_tsn - 1;

  if (side_ == Side::Server) return;
  // Must be set before send_init, which fails without it; this is also why the result of that call
  // can be dropped.
  stored_init_ = make_init(false, std::nullopt);
  set_state(AssociationState::CookieWait);
  (void)send_init();
  timers_.start(TimerId::T1Init, now, rto_);
}

// Builds both INIT and INIT ACK, which differ here only in is_ack and the cookie. The stream
// counts are the current limits, so an INIT ACK made after adopt_peer_init already carries the
// reduced values.
ChunkInit Association::make_init(bool ack, std::optional<Bytes> cookie) const {
  ChunkInit init;
  init.is_ack = ack;
  init.initiate_tag = my_verification_tag_;
  init.advertised_receiver_window_credit = max_receive_buffer_size_;
  init.num_outbound_streams = max_outbound_streams_;
  init.num_inbound_streams = max_inbound_streams_;
  init.initial_tsn = my_next_tsn_;
  if (cookie) init.params.push_back(ParamStateCookie{std::move(*cookie)});
  init.set_supported_extensions();
  return init;
}

void Association::set_state(AssociationState s) {
  if (s != state_) {
    QS_SCTP_LOG(Debug, "[{}] state change: '{}' => '{}'", to_string(side_), to_string(state_), to_string(s));
  }
  state_ = s;
}

// Stamps the ports and the peer's tag as they are now. A packet already queued keeps the old
// values when they change, so set them before queueing a reply.
Packet Association::make_packet(Chunk chunk) const {
  Packet p{source_port_, destination_port_, peer_verification_tag_, {}};
  p.chunks.push_back(std::move(chunk));
  return p;
}

void Association::queue_control(Chunk chunk) { control_queue_.push_back(make_packet(std::move(chunk))); }

Result<void> Association::send_init() {
  // The INIT is kept until the association is established, so sending it again repeats the same
  // tag and initial TSN.
  if (!stored_init_) return fail(ErrorKind::ErrInitNotStoredToSend);
  QS_SCTP_LOG(Debug, "[{}] sending INIT", to_string(side_));
  source_port_ = kDefaultPort;
  destination_port_ = kDefaultPort;
  // An INIT always carries tag 0, even once the peer's tag is known (from an
  // INIT ACK we could not accept, or from the peer's own INIT): the peer
  // refuses a lone INIT with any other tag.
  Packet p = make_packet(*stored_init_);
  p.verification_tag = 0;
  control_queue_.push_back(std::move(p));
  return {};
}

Result<void> Association::send_cookie_echo() {
  if (!cookie_echo_) return fail(ErrorKind::ErrCookieEchoNotStoredToSend);
  QS_SCTP_LOG(Debug, "[{}] sending COOKIE-ECHO", to_string(side_));
  queue_control(ChunkCookieEcho{*cookie_echo_});
  return {};
}

// Gives finished bytes for the shutdown path, which bypasses control_queue_. The reserve covers
// the 12-byte common header and the chunk with its 4-byte header and padding: a 4-byte value needs
// 12 + 8 = 20.
Result<Bytes> Association::marshal_control_chunk(const Chunk& chunk) const {
  std::vector<uint8_t> b;
  b.reserve(12 + padded(4 + value_length(chunk)));
  QS_TRY(write_framed(CommonHeader{peer_verification_tag_, source_port_, destination_port_}, &chunk, b));
  return Bytes::from_vector(std::move(b));
}

// ---- streams ----------------------------------------------------------------

StreamState& Association::create_stream(uint16_t id, PayloadProtocolIdentifier ppi) {
  // try_emplace leaves an existing stream untouched, so for an id in use the given payload type is
  // ignored and the old state is returned. The first id is the map key, the second goes to the
  // StreamState constructor.
  auto [it, inserted] = streams_.try_emplace(id, id, max_payload_size_, side_, ppi);
  (void)inserted;
  return it->second;
}

Result<Stream> Association::open_stream(uint16_t id, PayloadProtocolIdentifier default_payload_type) {
  // Checked here because create_stream would silently hand back the existing stream.
  if (streams_.count(id) != 0) return fail(ErrorKind::ErrStreamAlreadyExist);
  create_stream(id, default_payload_type);
  return Stream(*this, id);
}

Result<Stream> Association::stream(uint16_t id) {
  if (streams_.count(id) == 0) return fail(ErrorKind::ErrStreamNotExisted);
  return Stream(*this, id);
}

// Hands out, oldest first, the complete messages that unregister_stream saved from a stream the
// peer reset. An entry exists only while it holds a message: it is created by the first push and
// erased with the last pop, and front() relies on that.
std::optional<Chunks> Association::read_after_reset(uint16_t stream_identifier) {
  auto it = after_reset_.find(stream_identifier);
  if (it == after_reset_.end()) return std::nullopt;
  Chunks message = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) after_reset_.erase(it);
  return message;
}

// Ids are queued apart from the streams themselves, so a stream may be gone before anyone accepts
// it; such ids are skipped.
std::optional<uint16_t> Association::accept_stream() {
  while (!incoming_streams_.empty()) {
    uint16_t id = incoming_streams_.front();
    incoming_streams_.pop_front();
    if (streams_.count(id) != 0) return id;
  }
  return std::nullopt;
}

// Removes a stream and reports it with a StreamClosed event; an unknown id does nothing, so no
// second event is raised. The bytes still in its reassembly queue leave received_bytes_, clamped
// so that the count cannot go below zero. They are subtracted before the reads below, which may
// change byte_count(). After a reset by the peer, messages already complete move to after_reset_
// so that they can still be read.
void Association::unregister_stream(uint16_t id, const AssociationError& reason) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  received_bytes_ -= std::min(received_bytes_, it->second.reassembly_queue.byte_count());
  if (reason.kind == AssociationError::Kind::ResetByPeer && it->second.readable) {
    while (auto message = it->second.reassembly_queue.read()) after_reset_[id].push_back(std::move(*message));
  }
  streams_.erase(it);
  QS_SCTP_LOG(Debug, "[{}] unregister_stream {}", to_string(side_), id);
  events_.push_back(event::StreamClosed{reason, id});
}

// ---- inbound packets --------------------------------------------------------

void Association::handle_event(DatagramEvent ev) {
  // A packet that fails to parse or validate is only dropped, leaving the association as it was.
  // An error while handling its chunks is different: it closes the association with
  // TransportError. The 12 added here is the common header, which chunk_bytes leaves out.
  QS_SCTP_LOG(Debug, "[{}] recving {} bytes", to_string(side_), ev.packet.chunk_bytes.size() + 12);
  auto packet = ev.packet.finish();
  if (!packet) {
    QS_SCTP_LOG(Warn, "[{}] unable to parse SCTP packet {}", to_string(side_), text_of(packet.error()));
    return;
  }
  if (auto ok = packet->check(); !ok) {
    QS_SCTP_LOG(Warn, "[{}] failed validating packet {}", to_string(side_), text_of(ok.error()));
    return;
  }
  if (auto ok = handle_inbound(*packet, ev.now); !ok) {
    QS_SCTP_LOG(Error, "handle_inbound got err: {}", text_of(ok.error()));
    close(AssociationError{AssociationError::Kind::TransportError, {}});
  }
}

// Handles the chunks in order, checking each just before it is handled: if the third fails, the
// effects of the first two remain. The two ack flags are cleared first because they describe this
// packet alone, and the ack decision is taken once, after the last chunk.
Result<void> Association::handle_inbound(const Packet& p, Instant now) {
  delayed_ack_triggered_ = false;
  immediate_ack_triggered_ = false;
  for (const auto& c : p.chunks) {
    QS_TRY(check(c));
    QS_TRY(handle_chunk(p, c, now));
  }
  // Immediate wins over delayed: if one chunk asks for a delayed ack and another for an immediate
  // one, the ack timer is stopped rather than set.
  if (immediate_ack_triggered_) {
    ack_state_ = AckState::Immediate;
    timers_.stop(TimerId::Ack);
  } else if (delayed_ack_triggered_) {
    ack_state_ = AckState::Delay;
    timers_.set_deadline(TimerId::Ack, now + std::chrono::milliseconds(kAckIntervalMs));
  }
  return {};
}

Result<void> Association::handle_chunk(const Packet& p, const Chunk& c, Instant now) {
  if (const auto* d = std::get_if<ChunkPayloadData>(&c)) return handle_data(*d, now);
  if (const auto* s = std::get_if<ChunkSelectiveAck>(&c)) return handle_sack(*s, now);
  if (const auto* i = std::get_if<ChunkInit>(&c)) {
    if (i->is_ack) {
      QS_SCTP_LOG(Debug, "[{}] chunkInitAck received in state '{}'", to_string(side_), to_string(state_));
      // An INIT ACK that arrives after one was accepted is dropped as a success, since an error
      // here would close the association.
      if (state_ != AssociationState::CookieWait) return {};
      auto r = handle_init_ack(p, *i);
      // handle_init_ack also succeeds on a port mismatch but leaves the state at CookieWait. No
      // COOKIE ECHO was queued then, so its timer must not start.
      if (r && state_ == AssociationState::CookieEchoed) {
        timers_.start(TimerId::T1Cookie, now, rto_);
        cookie_echo_sent_at_ = now;
      }
      return r;
    }
    return handle_init(p, *i);
  }
  if (const auto* e = std::get_if<ChunkCookieEcho>(&c)) {
    handle_cookie_echo(*e);
    return {};
  }
  if (std::holds_alternative<ChunkCookieAck>(c)) {
    handle_cookie_ack(now);
    return {};
  }
  if (const auto* h = std::get_if<ChunkHeartbeat>(&c)) {
    handle_heartbeat(*h);
    return {};
  }
  if (const auto* a = std::get_if<ChunkAbort>(&c)) return handle_abort(*a);
  // Returned as a failure, so an ERROR chunk from the peer ends the association.
  if (const auto* e = std::get_if<ChunkError>(&c)) return fail(Error::ErrAbortChunk(joined_causes(e->error_causes)));
  if (std::holds_alternative<ChunkShutdown>(c)) {
    handle_shutdown();
    return {};
  }
  if (std::holds_alternative<ChunkShutdownAck>(c)) {
    handle_shutdown_ack();
    return {};
  }
  if (std::holds_alternative<ChunkShutdownComplete>(c)) {
    handle_shutdown_complete();
    return {};
  }
  if (const auto* f = std::get_if<ChunkForwardTsn>(&c)) return handle_forward_tsn(*f);
  if (const auto* r = std::get_if<ChunkReconfig>(&c)) return handle_reconfig(*r);
  return fail(ErrorKind::ErrChunkTypeUnhandled);
}

// ---- handshake --------------------------------------------------------------

CookieAction cookie_action(const CookieTags& cookie, uint32_t my_tag, uint32_t peer_tag) {
  // Compares the tags a cookie stands for with the current ones. With my tag 5 and no peer tag
  // yet, a cookie for tags 5 and 9 matches locally but not for the peer: Collision. Once the
  // peer's tag is known to be 9, the same cookie gives Confirm. Restart needs both tags to differ
  // and both tie-tags to equal the current pair.
  const bool local = cookie.local_tag == my_tag;
  const bool peer = cookie.peer_tag == peer_tag;
  if (!local && !peer && cookie.local_tie_tag == my_tag && cookie.peer_tie_tag == peer_tag) {
    return CookieAction::Restart;
  }
  // Our record of the peer's tag may still be 0 (no INIT ACK yet).
  if (local && !peer) return CookieAction::Collision;
  if (!local && peer && cookie.local_tie_tag == 0 && cookie.peer_tie_tag == 0) return CookieAction::Stale;
  if (local && peer) return CookieAction::Confirm;
  return CookieAction::Discard;
}

// Takes over the peer's side of the handshake from its INIT, either at once in Closed or later,
// when the cookie of a colliding INIT comes back. The stream limits can only shrink, and
// use_forward_tsn_ is only switched on here, never off.
void Association::adopt_peer_init(const ChunkInit& init, const char* what) {
  max_inbound_streams_ = std::min(max_inbound_streams_, init.num_inbound_streams);
  max_outbound_streams_ = std::min(max_outbound_streams_, init.num_outbound_streams);
  peer_verification_tag_ = init.initiate_tag;
  // One before the peer's first TSN, so that its first DATA is next in sequence; an initial TSN of
  // 0 gives 0xFFFFFFFF by unsigned wrap.
  peer_last_tsn_ = init.initial_tsn - 1;
  rwnd_ = init.advertised_receiver_window_credit;
  QS_SCTP_LOG(Debug, "[{}] initial rwnd={}", to_string(side_), rwnd_);
  ssthresh_ = rwnd_;
  for (const auto& param : init.params) {
    if (lists_forward_tsn(param)) {
      use_forward_tsn_ = true;
      QS_SCTP_LOG(Debug, "[{}] use ForwardTSN (on {})", to_string(side_), what);
    }
  }
  if (!use_forward_tsn_) QS_SCTP_LOG(Warn, "[{}] not using ForwardTSN (on {})", to_string(side_), what);
}

// The state decides: while our own handshake is under way the INIT is a collision, in Closed it is
// accepted, and otherwise it is an error unless it repeats the tag we know. Accepting leaves the
// state at Closed; only the returned cookie establishes the association.
Result<void> Association::handle_init(const Packet& p, const ChunkInit& init) {
  QS_SCTP_LOG(Debug, "[{}] chunkInit received in state '{}'", to_string(side_), to_string(state_));
  if (state_ == AssociationState::CookieWait || state_ == AssociationState::CookieEchoed) {
    answer_colliding_init(p, init);
    return {};
  }
  if (state_ != AssociationState::Closed) {
    // A late copy of the INIT that set this association up (the peer
    // retransmitted it before our INIT ACK arrived) is not a restart.
    if (init.initiate_tag == peer_verification_tag_) {
      QS_SCTP_LOG(Debug, "[{}] ignoring a retransmitted INIT in state '{}'", to_string(side_), to_string(state_));
      return {};
    }
    return fail(ErrorKind::ErrHandleInitState);
  }
  source_port_ = p.destination_port;
  destination_port_ = p.source_port;
  // Has to come before queue_control, which stamps the INIT ACK with the peer's tag set here.
  adopt_peer_init(init, "init");
  // Made once and reused, so a repeated INIT gets the same cookie and a COOKIE ECHO answering
  // either INIT ACK matches.
  if (!issued_cookie_) issued_cookie_ = random_bytes(32);

  queue_control(make_init(true, *issued_cookie_));
  return {};
}

void Association::answer_colliding_init(const Packet& p, const ChunkInit& init) {
  // Both sides started. The peer's INIT leaves what we know of the peer as
  // it is: it is answered with our own tag and parameters, and the cookie
  // stands for the INIT and for our tags at this moment (the tie-tags), so
  // that whichever handshake completes first, one association results.
  if (!issued_cookie_) issued_cookie_ = random_bytes(32);
  CollidingInit colliding;
  colliding.init = init;
  // Only whether it lists FORWARD TSN is needed of its parameters: the
  // received datagram need not stay alive for them.
  const bool forward_tsn = std::any_of(init.params.begin(), init.params.end(), lists_forward_tsn);
  colliding.init.params.clear();
  if (forward_tsn) colliding.init.set_supported_extensions();
  colliding.source_port = p.destination_port;
  colliding.destination_port = p.source_port;
  // In CookieWait with my tag 5, no peer tag yet and an INIT carrying 9, this is {5, 9, 5, 0}.
  colliding.tags = CookieTags{my_verification_tag_, init.initiate_tag, my_verification_tag_, peer_verification_tag_};
  colliding_init_ = std::move(colliding);

  // Starting from the stored INIT gives the peer the same tag, initial TSN and parameters as the
  // INIT we sent it.
  ChunkInit ack = stored_init_ ? *stored_init_ : make_init(false, std::nullopt);
  ack.is_ack = true;
  ack.params.insert(ack.params.begin(), ParamStateCookie{*issued_cookie_});
  QS_SCTP_LOG(Debug, "[{}] answering the peer's INIT in state '{}'", to_string(side_), to_string(state_));
  // Built by hand because make_packet would stamp peer_verification_tag_, which this path leaves
  // unchanged; the answer must carry the tag from the peer's INIT.
  control_queue_.push_back(Packet{p.destination_port, p.source_port, init.initiate_tag, {Chunk(std::move(ack))}});
}

Result<void> Association::handle_init_ack(const Packet& p, const ChunkInit& ack) {
  max_inbound_streams_ = std::min(max_inbound_streams_, ack.num_inbound_streams);
  max_outbound_streams_ = std::min(max_outbound_streams_, ack.num_outbound_streams);
  peer_verification_tag_ = ack.initiate_tag;
  peer_last_tsn_ = ack.initial_tsn - 1;
  // By now the tag and TSN are taken over, but T1 still runs and the state is still CookieWait.
  // Returning success keeps handle_event from closing, and the association goes on waiting.
  if (source_port_ != p.destination_port || destination_port_ != p.source_port) {
    QS_SCTP_LOG(Warn, "[{}] handle_init_ack: port mismatch", to_string(side_));
    return {};
  }
  rwnd_ = ack.advertised_receiver_window_credit;
  QS_SCTP_LOG(Debug, "[{}] initial rwnd={}", to_string(side_), rwnd_);
  ssthresh_ = rwnd_;
  QS_SCTP_LOG(Trace, "[{}] updated cwnd={} ssthresh={} inflight={} (INI)", to_string(side_), cwnd_, ssthresh_,
              inflight_queue_.byte_count());
  timers_.stop(TimerId::T1Init);

  std::optional<Bytes> cookie;
  for (const auto& param : ack.params) {
    if (const auto* c = std::get_if<ParamStateCookie>(&param)) cookie = c->cookie;
    if (lists_forward_tsn(param)) {
      use_forward_tsn_ = true;
      QS_SCTP_LOG(Debug, "[{}] use ForwardTSN (on initAck)", to_string(side_));
    }
  }
  if (!use_forward_tsn_) QS_SCTP_LOG(Warn, "[{}] not using ForwardTSN (on initAck)", to_string(side_));
  if (!cookie) return fail(ErrorKind::ErrInitAckNoCookie);
  // Own the cookie: the received datagram need not stay alive for it.
  cookie_echo_ = Bytes::copy_from(cookie->span());
  // The state changes only once the COOKIE ECHO is queued; handle_chunk reads it to decide whether
  // to start the cookie timer.
  QS_TRY(send_cookie_echo());
  set_state(AssociationState::CookieEchoed);
  return {};
}

// Finishes the handshake on the side that issued the cookie. An echo that arrives before a cookie
// was issued, or with a different one, is ignored rather than treated as an error, so it cannot
// close the association.
void Association::handle_cookie_echo(const ChunkCookieEcho& c) {
  QS_SCTP_LOG(Debug, "[{}] COOKIE-ECHO received in state '{}'", to_string(side_), to_string(state_));
  if (!issued_cookie_) {
    QS_SCTP_LOG(Debug, "[{}] COOKIE-ECHO received before initialization", to_string(side_));
    return;
  }
  if (!(c.cookie == *issued_cookie_)) return;
  switch (state_) {
    case AssociationState::Closed:
      establish_by_cookie();
      return;
    case AssociationState::CookieWait:
    case AssociationState::CookieEchoed: {
      if (colliding_init_) {
        // Confirm in CookieEchoed keeps what the INIT ACK already set. In CookieWait it can arise
        // after an INIT ACK with mismatched ports: the peer's tag is known but its window is not,
        // so the stored INIT is adopted as for a collision.
        const auto action = cookie_action(colliding_init_->tags, my_verification_tag_, peer_verification_tag_);
        // Without an accepted INIT ACK (CookieWait) all we know of the
        // peer is what the cookie stands for.
        if (action == CookieAction::Collision ||
            (action == CookieAction::Confirm && state_ == AssociationState::CookieWait)) {
          adopt_peer_init(colliding_init_->init, "cookie");
          source_port_ = colliding_init_->source_port;
          destination_port_ = colliding_init_->destination_port;
        } else if (action != CookieAction::Confirm) {
          QS_SCTP_LOG(Debug, "[{}] discarding a COOKIE-ECHO whose tags do not match", to_string(side_));
          return;
        }
      }
      establish_by_cookie();
      return;
    }
    case AssociationState::Established:
      // The peer repeats its COOKIE ECHO when our COOKIE ACK was lost; it is answered again
      // without a second Connected event.
      queue_control(ChunkCookieAck{});
      return;
    default:
      return;
  }
}

// The peer's tag and ports must be settled before this call, since the COOKIE ACK is stamped with
// them. Both T1 timers are stopped because in a collision either may be running. With the stored
// INIT and cookie cleared, send_init and send_cookie_echo fail from here on.
void Association::establish_by_cookie() {
  timers_.stop(TimerId::T1Init);
  timers_.stop(TimerId::T1Cookie);
  stored_init_.reset();
  cookie_echo_.reset();
  cookie_echo_sent_at_.reset();
  colliding_init_.reset();
  events_.push_back(event::Connected{});
  set_state(AssociationState::Established);
  queue_control(ChunkCookieAck{});
}

void Association::handle_cookie_ack(Instant now) {
  QS_SCTP_LOG(Debug, "[{}] COOKIE-ACK received in state '{}'", to_string(side_), to_string(state_));
  // In a collision the peer's COOKIE ECHO may have established the association already; a COOKIE
  // ACK arriving after that must not raise Connected again.
  if (state_ != AssociationState::CookieEchoed) return;
  // The handshake's round trip is the first RTT sample (only from a COOKIE
  // ECHO sent once), so that the first data's loss probes and T3-rtx follow
  // the path instead of the initial guesses.
  if (cookie_echo_sent_at_ && timers_.count(TimerId::T1Cookie) == 0) {
    // Counted in whole milliseconds, so 42.7 ms gives 42. The lower bound of 0 matters because a
    // negative value would become huge as uint64_t.
    auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(now - *cookie_echo_sent_at_).count();
    update_rto(uint64_t(std::max<int64_t>(rtt, 0)));
  }
  cookie_echo_sent_at_.reset();
  timers_.stop(TimerId::T1Cookie);
  cookie_echo_.reset();
  stored_init_.reset();
  colliding_init_.reset();
  events_.push_back(event::Connected{});
  set_state(AssociationState::Established);
}

// ---- control chunks ---------------------------------------------------------

void Association::handle_heartbeat(const ChunkHeartbeat& c) {
  // Echoes the peer's heartbeat information back unchanged. Only the first parameter is looked at,
  // and a heartbeat without usable information gets no answer. The bytes are copied so that the
  // queued reply does not depend on the received datagram.
  QS_SCTP_LOG(Trace, "[{}] chunkHeartbeat", to_string(side_));
  if (c.params.empty()) return;
  const auto* info = std::get_if<ParamHeartbeatInfo>(&c.params.front());
  if (info == nullptr) {
    QS_SCTP_LOG(Warn, "[{}] failed to handle Heartbeat, no ParamHeartbeatInfo", to_string(side_));
    return;
  }
  ChunkHeartbeatAck ack;
  ack.params.push_back(ParamHeartbeatInfo{Bytes::copy_from(info->heartbeat_information.span())});
  queue_control(std::move(ack));
}

// A user-initiated cause anywhere in the list closes with ResetByPeer, which lets
// unregister_stream keep complete messages readable. Other aborts return an error, and
// handle_event then closes with TransportError, without keeping them.
Result<void> Association::handle_abort(const ChunkAbort& c) {
  for (const auto& cause : c.error_causes) {
    if (cause.code == cause_code::kUserInitiatedAbort) {
      QS_SCTP_LOG(Debug, "User initiated abort received");
      close(AssociationError{AssociationError::Kind::ResetByPeer, {}});
      return {};
    }
  }
  return fail(Error::ErrAbortChunk(joined_causes(c.error_causes)));
}

// With nothing in flight the SHUTDOWN ACK can go out at once; otherwise ShutdownReceived records
// that the peer is done while our data awaits acknowledgement. In ShutdownSent both sides have
// asked to shut down, and the answer is again a SHUTDOWN ACK. Other states ignore the chunk.
void Association::handle_shutdown() {
  switch (state_) {
    case AssociationState::ShutdownSent:
      will_send_shutdown_ack_ = true;
      set_state(AssociationState::ShutdownAckSent);
      return;
    case AssociationState::Established:
      if (inflight_queue_.empty()) {
        will_send_shutdown_ack_ = true;
        set_state(AssociationState::ShutdownAckSent);
      } else {
        set_state(AssociationState::ShutdownReceived);
      }
      return;
    default:
      return;
  }
}

// ShutdownAckSent is accepted too, for the case where both sides sent a SHUTDOWN ACK. The
// association is not closed here: gather_outbound_shutdown_packets does that after writing
// SHUTDOWN COMPLETE.
void Association::handle_shutdown_ack() {
  if (state_ != AssociationState::ShutdownSent && state_ != AssociationState::ShutdownAckSent) return;
  timers_.stop(TimerId::T2Shutdown);
  will_send_shutdown_complete_ = true;
}

void Association::handle_shutdown_complete() {
  if (state_ != AssociationState::ShutdownAckSent) return;
  timers_.stop(TimerId::T2Shutdown);
  close(AssociationError{AssociationError::Kind::AbortedByPeer, {}});
}

// Starts a graceful shutdown, from Established only. Nothing is sent here: with both queues empty
// the flag makes the next gather emit SHUTDOWN, while remaining data moves the state to
// ShutdownPending without setting the flag.
Result<void> Association::shutdown() {
  if (state_ != AssociationState::Established) return fail(ErrorKind::ErrShutdownNonEstablished);
  if (inflight_queue_.empty() && pending_queue_.empty()) {
    will_send_shutdown_ = true;
    set_state(AssociationState::ShutdownSent);
  } else {
    set_state(AssociationState::ShutdownPending);
  }
  return {};
}

// Emits at most one shutdown packet per call, SHUTDOWN first, then SHUTDOWN ACK, then SHUTDOWN
// COMPLETE. Each flag is cleared as it is taken, so one request gives one packet. The first two
// await an answer and therefore set T2, whose delay depends on rto_ and the timer's count;
// SHUTDOWN COMPLETE awaits none and ends the association instead.
void Association::gather_outbound_shutdown_packets(std::vector<Bytes>& out, Instant now) {
  auto send_with_t2 = [&](Chunk chunk, const char* what) {
    auto raw = marshal_control_chunk(chunk);
    if (!raw) {
      QS_SCTP_LOG(Warn, "[{}] failed to serialize a {} packet", to_string(side_), what);
      return;
    }
    out.push_back(std::move(*raw));
    timers_.set_deadline(TimerId::T2Shutdown,
                         now + std::chrono::milliseconds(backoff_ms(rto_, timers_.count(TimerId::T2Shutdown))));
  };
  if (will_send_shutdown_) {
    will_send_shutdown_ = false;
    send_with_t2(ChunkShutdown{peer_last_tsn_}, "Shutdown");
  } else if (will_send_shutdown_ack_) {
    will_send_shutdown_ack_ = false;
    send_with_t2(ChunkShutdownAck{}, "ShutdownAck");
  } else if (will_send_shutdown_complete_) {
    will_send_shutdown_complete_ = false;
    auto raw = marshal_control_chunk(ChunkShutdownComplete{});
    if (!raw) {
      QS_SCTP_LOG(Warn, "[{}] failed to serialize a ShutdownComplete packet", to_string(side_));
      return;
    }
    out.push_back(std::move(*raw));
    // The shutdown is complete on this side once SHUTDOWN COMPLETE leaves.
    close(AssociationError{AssociationError::Kind::Closed, {}});
  }
}

// ---- closing and events -----------------------------------------------------

void Association::close(AssociationError reason) {
  // In Closed this does nothing, so the first reason stands and the stream events are raised once.
  // The state is set before the streams are removed.
  if (state_ == AssociationState::Closed) return;
  set_state(AssociationState::Closed);
  QS_SCTP_LOG(Debug, "[{}] closing association..", to_string(side_));
  timers_.stop_all();
  loss_probe_deadline_.reset();
  reorder_deadline_.reset();
  // unregister_stream erases from streams_, which would invalidate the iterator of a loop running
  // over the map, so the ids are collected first.
  std::vector<uint16_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, s] : streams_) ids.push_back(id);
  for (uint16_t id : ids) unregister_stream(id, reason);
  QS_SCTP_LOG(Debug, "[{}] association closed", to_string(side_));
  QS_SCTP_LOG(Debug, "[{}] stats nDATAs (in) : {}", to_string(side_), n_datas_in_);
  QS_SCTP_LOG(Debug, "[{}] stats nSACKs (in) : {}", to_string(side_), n_sacks_in_);
  QS_SCTP_LOG(Debug, "[{}] stats nT3Timeouts : {}", to_string(side_), n_t3_timeouts_);
  QS_SCTP_LOG(Debug, "[{}] stats nAckTimeouts: {}", to_string(side_), n_ack_timeouts_);
  QS_SCTP_LOG(Debug, "[{}] stats nFastRetrans: {}", to_string(side_), n_fast_retrans_);
  endpoint_event_pending_ = true;
}

// Returns one event per call and nullopt when there are none. Queued events go first, so a
// handshake failure is reported only after they are drained.
std::optional<Event> Association::poll() {
  if (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  if (handshake_failure_) {
    Event e = event::HandshakeFailed{std::move(*handshake_failure_)};
    // Moving the value out leaves the optional engaged; without the reset the failure would be
    // reported on every later call.
    handshake_failure_.reset();
    return e;
  }
  return std::nullopt;
}

// Reads and clears the notice set by close(), so the caller sees each one once.
bool Association::poll_endpoint_event() {
  bool pending = endpoint_event_pending_;
  endpoint_event_pending_ = false;
  return pending;
}

}  // namespace qs::sctp
