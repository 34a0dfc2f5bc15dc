// The data-channel core: the association's events become channel events,
// DCEP opens and acknowledges channels, messages map to payload protocols.
#include "transport/datachannel/channels.h"

#include <fmt/format.h>

#include "base/log.h"
#include "transport/sctp/association.h"
#include "transport/sctp/endpoint.h"

namespace qs::datachannel {

namespace {

using sctp::PayloadProtocolIdentifier;

// The association runs inside DTLS: its addresses only name the two ends.
const sctp::SocketAddr kLocal(transport::IpAddr::v4_loopback(), 5000);
const sctp::SocketAddr kPeer(transport::IpAddr::v4_loopback(), 5001);

// Messages kept for a stream that has no channel yet.
constexpr size_t kMaxEarlyMessages = 16;

Error sctp_error(std::string_view what, const sctp::Error& e) {
  return Error(fmt::format("{}: {}", what, e.to_string()));
}

// SCTP cannot carry a user message of zero length, so an empty one is marked by its identifier.
// `send` writes a single zero byte in its place, and `deliver` ignores that byte by looking at the
// identifier alone.
PayloadProtocolIdentifier ppi_of(const Message& m) {
  if (m.binary) return m.data.empty() ? PayloadProtocolIdentifier::BinaryEmpty : PayloadProtocolIdentifier::Binary;
  return m.data.empty() ? PayloadProtocolIdentifier::StringEmpty : PayloadProtocolIdentifier::String;
}

}  // namespace

const char* to_string(ChannelState s) {
  switch (s) {
    case ChannelState::Connecting: return "connecting";
    case ChannelState::Open: return "open";
    case ChannelState::Closing: return "closing";
    case ChannelState::Closed: return "closed";
  }
  return "closed";
}

// The client starts the handshake here; the server has no association until `handle_datagram`
// receives one from the endpoint. `association_` can therefore be null, also after a failed
// connect, and methods that may run that early have to test it.
Channels::Channels(ChannelsConfig config, Instant now) : config_(config) {
  sctp::TransportConfig transport;
  // A remote limit of 0 means "no limit" and becomes UINT32_MAX. Larger 64-bit values are clamped
  // before the narrowing cast: 262144 stays as it is, 5,000,000,000 becomes 4294967295 instead of
  // wrapping to a small number.
  transport.max_message_size = uint32_t(std::min<uint64_t>(
      config.remote_max_message_size == 0 ? UINT32_MAX : config.remote_max_message_size, UINT32_MAX));
  auto endpoint_config = std::make_shared<sctp::EndpointConfig>();
  endpoint_config->max_payload_size = config.max_payload_size;
  if (config.role == DtlsRole::Client) {
    endpoint_ = std::make_unique<sctp::Endpoint>(kLocal, transport::TransportProtocol::UDP, endpoint_config, nullptr);
    auto connected = endpoint_->connect(now, std::make_shared<const sctp::TransportConfig>(transport), kPeer);
    if (connected) association_ = std::move(connected->association);
  } else {
    endpoint_ = std::make_unique<sctp::Endpoint>(kLocal, transport::TransportProtocol::UDP, endpoint_config,
                                                 sctp::ServerConfig::make(transport));
  }
}

Channels::~Channels() = default;

void Channels::handle_datagram(Instant now, std::span<const uint8_t> datagram) {
  auto routed = endpoint_->handle(now, kPeer, std::nullopt, sctp::Bytes::copy_from(datagram));
  if (!routed) return;
  if (routed->association) {
    // One association per connection: a second INIT after ours is ignored.
    if (!association_) association_ = std::move(routed->association);
  } else if (routed->event && association_) {
    association_->handle_event(std::move(*routed->event));
  }
  // Handling a datagram only queues events inside the association; without this call they would
  // wait there until the next transmit or timeout.
  drain_association();
}

std::optional<std::vector<uint8_t>> Channels::poll_transmit(Instant now) {
  // The association is asked only when the local queue is empty. One transmit can hold several
  // datagrams, which then leave one per call and in order, so the caller should repeat the call
  // until it returns nothing.
  if (transmits_.empty() && association_) {
    while (auto t = association_->poll_transmit(now)) {
      for (const auto& d : t->datagrams) transmits_.push_back(d.to_vector());
    }
    // Producing packets can change the association's state as well, so its events are collected
    // here too.
    drain_association();
  }
  if (transmits_.empty()) return std::nullopt;
  auto d = std::move(transmits_.front());
  transmits_.pop_front();
  return d;
}

std::optional<Instant> Channels::poll_timeout() const {
  return association_ ? association_->poll_timeout() : std::nullopt;
}

void Channels::handle_timeout(Instant now) {
  if (!association_) return;
  association_->handle_timeout(now);
  drain_association();
}

std::optional<Event> Channels::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// The one place where association events turn into channel events. It runs after each input that
// can move the association (datagram, transmit, timeout) and empties the association's queue
// before it decides whether the whole connection has ended.
void Channels::drain_association() {
  if (!association_) return;
  std::string reason = "association closed";
  bool ended = false;
  while (auto e = association_->poll()) {
    if (auto* failed = std::get_if<sctp::event::HandshakeFailed>(&*e)) {
      reason = "association set-up failed: " + failed->reason.to_string();
      ended = true;
    } else if (std::holds_alternative<sctp::event::Connected>(*e)) {
      on_connected();
    } else if (auto* closed = std::get_if<sctp::event::StreamClosed>(&*e)) {
      // A reset by the peer closes just this stream. Any other cause is kept as the text for
      // `Disconnected`, which is sent only if the association turns out to have ended; with
      // several causes the last one stands.
      if (closed->reason.kind != sctp::AssociationError::Kind::ResetByPeer) reason = closed->reason.to_string();
      on_stream_closed(closed->id);
    } else if (auto* s = std::get_if<sctp::StreamEvent>(&*e)) {
      if (std::holds_alternative<sctp::stream_event::Incoming>(*s)) {
        // Streams are looked up by id wherever they are needed, so the accepted handles are
        // discarded; the loop merely empties the accept queue.
        while (association_->accept_stream()) {
        }
      } else if (auto* ready = std::get_if<sctp::stream_event::DataReady>(s)) {
        on_data_ready(ready->id);
      } else if (auto* low = std::get_if<sctp::stream_event::BufferedAmountLow>(s)) {
        // Only user data makes the event: the OPEN and ACK of a fresh channel
        // do not.
        auto it = channels_.find(low->id);
        // `send` sets the flag and this clears it, so several sends before the buffer runs low
        // lead to one event.
        if (it != channels_.end() && it->second.sent_since_low) {
          it->second.sent_since_low = false;
          events_.push_back(event::BufferedAmountLow{low->id});
        }
      } else if (auto* acked = std::get_if<sctp::stream_event::BytesAcknowledged>(s)) {
        // DCEP messages go first on their stream, so the first bytes
        // acknowledged are theirs.
        auto it = channels_.find(acked->id);
        // With 20 DCEP bytes outstanding, an acknowledgement of 50 brings the count to 0 and the
        // other 30 belong to user data. The `min` keeps the unsigned count from wrapping.
        if (it != channels_.end() && acked->bytes > 0)
          it->second.dcep_unacked -= std::min(it->second.dcep_unacked, uint64_t(acked->bytes));
      }
    }
  }
  // A server association stays closed until the COOKIE ECHO: only the
  // association's own word that it ended counts.
  if (association_->poll_endpoint_event() || ended) close_all(reason);
}

// Channels opened before the association was up are announced now. The guard makes `Connected` a
// one-time event and keeps it from following `Disconnected`.
void Channels::on_connected() {
  if (connected_ || disconnected_) return;
  connected_ = true;
  events_.push_back(event::Connected{});
  for (auto it = channels_.begin(); it != channels_.end();) {
    uint16_t id = it->first;
    if (!it->second.announced) {
      if (auto r = announce(it->second); !r) {
        QS_DEBUG("datachannel", "channel {} could not open: {}", id, r.error().to_string());
        // `erase` already returns the next element, hence the `continue` past the increment. `id`
        // was copied earlier because the entry is gone by the time the event is queued.
        it = channels_.erase(it);
        events_.push_back(event::ChannelClosed{id});
        continue;
      }
    }
    ++it;
  }
}

// Runs twice for a channel opened here through DCEP. An unordered channel with 3 retransmits is
// first set to ordered with 3 retransmits, then, once the peer has acknowledged, to unordered with
// the same 3. If both limits were set, the retransmit count would win.
void Channels::apply_reliability(const Channel& c, bool ordered_for_now) {
  auto stream = association_->stream(c.info.id);
  if (!stream) return;
  const Reliability& r = c.info.reliability;
  auto type = r.max_retransmits ? sctp::ReliabilityType::Rexmit
              : r.max_lifetime  ? sctp::ReliabilityType::Timed
                                : sctp::ReliabilityType::Reliable;
  uint32_t value = r.max_retransmits ? *r.max_retransmits
                   : r.max_lifetime  ? uint32_t(r.max_lifetime->count())
                                     : 0;
  (void)stream->set_reliability_params(!r.ordered && !ordered_for_now, type, value);
  (void)stream->set_buffered_amount_low_threshold(c.low_threshold);
}

// Needs an association. The channel becomes Open as soon as the OPEN is written, without waiting
// for the ACK, so user messages may directly follow it. On failure no event is queued and both
// callers remove the channel.
Result<void> Channels::announce(Channel& c) {
  c.announced = true;
  uint16_t id = c.info.id;
  auto stream = association_->open_stream(id, c.info.negotiated ? PayloadProtocolIdentifier::Binary
                                                                 : PayloadProtocolIdentifier::Dcep);
  if (!stream) stream = association_->stream(id);  // the peer used a negotiated stream first
  if (!stream) return fail(sctp_error(fmt::format("channel {}", id), stream.error()));
  if (c.info.negotiated) {
    apply_reliability(c, false);
  } else {
    // Until the peer acknowledges, messages go ordered so that none overtakes
    // the OPEN (RFC 8832 section 6).
    apply_reliability(c, true);
    auto open = QS_TRY(encode(open_message(c.info.reliability, c.info.priority, c.info.label, c.info.protocol)));
    auto written = stream->write_chunk_with_ppi(sctp::Bytes::copy_from(open), PayloadProtocolIdentifier::Dcep);
    if (!written) return fail(sctp_error(fmt::format("channel {}", id), written.error()));
    c.awaiting_ack = true;
    // Remembered so that `buffered_amount` can leave the OPEN out of what it reports to the user.
    c.dcep_unacked += open.size();
  }
  c.info.state = ChannelState::Open;
  events_.push_back(event::ChannelOpen{id});
  // The early messages are queued after `ChannelOpen`, so the user learns that the channel is open
  // before reading from it.
  if (auto early = early_.find(id); early != early_.end()) {
    for (auto& m : early->second) events_.push_back(event::MessageReceived{id, std::move(m)});
    early_.erase(early);
  }
  return {};
}

void Channels::on_data_ready(uint16_t id) {
  // While reading is off the data stays in the association, and `set_reading` calls this method
  // again later. A stream without a channel is read all the same, or the peer's OPEN would never
  // be seen.
  if (auto it = channels_.find(id); it != channels_.end() && !it->second.reading) return;
  while (true) {
    auto stream = association_->stream(id);
    if (!stream) return;
    auto chunks = stream->read_sctp();
    if (!chunks || !chunks->has_value()) return;
    deliver(id, **chunks);
  }
}

void Channels::deliver(uint16_t id, const sctp::Chunks& chunks) {
  // The limit applies to the reassembled message; one that cannot be turned into a payload within
  // it is counted as dropped and the stream goes on.
  auto payload = chunks.to_payload(config_.max_message_size);
  if (!payload) {
    ++stats_.dropped_messages;
    return;
  }
  Message m;
  switch (chunks.ppi) {
    case PayloadProtocolIdentifier::Dcep:
      // Returns ahead of the counters below, so the received statistics cover user messages only.
      return handle_dcep(id, payload->span());
    case PayloadProtocolIdentifier::String:
      m = Message{false, payload->to_vector()};
      break;
    case PayloadProtocolIdentifier::Binary:
      m = Message{true, payload->to_vector()};
      break;
    case PayloadProtocolIdentifier::StringEmpty:
      m = Message{false, {}};
      break;
    case PayloadProtocolIdentifier::BinaryEmpty:
      m = Message{true, {}};
      break;
    default:
      ++stats_.dropped_messages;
      return;
  }
  ++stats_.messages_received;
  stats_.bytes_received += m.data.size();
  auto it = channels_.find(id);
  // The peer can use a negotiated stream before this side has opened it. Up to 16 messages per
  // stream wait in `early_` until `announce` hands them over; the 17th is dropped.
  if (it == channels_.end() || it->second.info.state == ChannelState::Connecting) {
    auto& early = early_[id];
    if (early.size() < kMaxEarlyMessages)
      early.push_back(std::move(m));
    else
      ++stats_.dropped_messages;
    return;
  }
  Channel& c = it->second;
  if (c.awaiting_ack) {
    // A message from the peer implies its acknowledgement.
    c.awaiting_ack = false;
    apply_reliability(c, false);
  }
  events_.push_back(event::MessageReceived{id, std::move(m)});
}

void Channels::handle_dcep(uint16_t id, std::span<const uint8_t> bytes) {
  auto message = parse_dcep(bytes);
  if (!message) {
    ++stats_.dcep_errors;
    QS_DEBUG("datachannel", "stream {}: {}", id, message.error().to_string());
    return;
  }
  if (std::holds_alternative<AckMessage>(*message)) {
    auto it = channels_.find(id);
    if (it == channels_.end() || !it->second.awaiting_ack) {
      ++stats_.dcep_errors;
      return;
    }
    it->second.awaiting_ack = false;
    apply_reliability(it->second, false);
    return;
  }
  const auto& open = std::get<OpenMessage>(*message);
  if (channels_.count(id) != 0) {
    // Both sides chose this stream: the peer broke the id parity rule.
    ++stats_.dcep_errors;
    QS_DEBUG("datachannel", "stream {}: DATA_CHANNEL_OPEN for a stream in use", id);
    return;
  }
  early_.erase(id);
  Channel c;
  c.info.id = id;
  c.info.label = open.label;
  c.info.protocol = open.protocol;
  c.info.reliability = reliability_of(open);
  c.info.priority = open.priority;
  c.info.remote = true;
  c.info.state = ChannelState::Open;
  // Marks the channel as needing no OPEN from this side, so `on_connected` passes over it.
  c.announced = true;
  Channel& stored = channels_.emplace(id, std::move(c)).first->second;
  apply_reliability(stored, false);
  auto stream = association_->stream(id);
  // The ACK is a single byte, hence the 1 added below. It is counted only when the write
  // succeeded, since otherwise no acknowledgement would ever take it off again.
  if (stream && stream->write_chunk_with_ppi(sctp::Bytes::copy_from(encode(AckMessage{})), PayloadProtocolIdentifier::Dcep))
    stored.dcep_unacked += 1;
  // `IncomingChannel` comes first so that the user knows the id before `ChannelOpen` refers to it.
  events_.push_back(event::IncomingChannel{id});
  events_.push_back(event::ChannelOpen{id});
}

// What arrived before the reset is delivered while the channel still exists, so its messages
// precede `ChannelClosed`. This ignores the reading switch, because there is no later chance to
// read them.
void Channels::on_stream_closed(uint16_t id) {
  while (auto leftover = association_->read_after_reset(id)) deliver(id, *leftover);
  // The id can be used again, and a new channel must not receive messages kept for the old stream.
  early_.erase(id);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  channels_.erase(it);
  events_.push_back(event::ChannelClosed{id});
}

// Can be reached from both `shutdown` and the association's end, so the flag lets just the first
// call through. Each channel reports its close before the final `Disconnected`, and later calls
// with those ids find no channel.
void Channels::close_all(const std::string& reason) {
  if (disconnected_) return;
  disconnected_ = true;
  for (const auto& [id, c] : channels_) events_.push_back(event::ChannelClosed{id});
  channels_.clear();
  early_.clear();
  events_.push_back(event::Disconnected{reason});
}

std::optional<uint16_t> Channels::free_id() const {
  // The DTLS client takes even ids and the server odd ones, so the two ends cannot pick the same
  // stream: a client using 0 and 2 gets 4. The counter is 32 bits wide because a 16-bit one would
  // wrap from 65534 to 0 and never end the loop.
  for (uint32_t id = config_.role == DtlsRole::Client ? 0 : 1; id < 65535; id += 2) {
    // An id in `early_` has no channel here, but the peer is already sending on it.
    if (channels_.count(uint16_t(id)) != 0 || early_.count(uint16_t(id)) != 0) continue;
    if (association_ && association_->stream(uint16_t(id))) continue;  // still being reset
    return uint16_t(id);
  }
  return std::nullopt;
}

// Before the connection is up the channel is only stored, and `on_connected` announces it later. A
// failure to announce is thus returned as an error here when connected, but arrives as a
// `ChannelClosed` event otherwise.
Result<uint16_t> Channels::open(const ChannelInit& init) {
  if (disconnected_) return fail("the association has ended");
  QS_TRY(check(init.reliability));
  // DCEP carries both lengths in 16-bit fields.
  if (init.label.size() > UINT16_MAX || init.protocol.size() > UINT16_MAX)
    return fail("channel label or protocol longer than 65535 bytes");
  uint16_t id = 0;
  if (init.negotiated_id) {
    // A negotiated id is agreed between the two applications, so the even/odd rule does not apply;
    // it only has to be unused on this side.
    id = *init.negotiated_id;
    if (id == 65535) return fail("stream id 65535 is reserved");
    if (channels_.count(id) != 0) return fail(fmt::format("stream id {} is already in use", id));
  } else {
    auto free = free_id();
    if (!free) return fail("no free stream id for another channel");
    id = *free;
  }
  Channel c;
  c.info.id = id;
  c.info.label = init.label;
  c.info.protocol = init.protocol;
  c.info.reliability = init.reliability;
  c.info.priority = init.priority;
  c.info.negotiated = init.negotiated_id.has_value();
  Channel& stored = channels_.emplace(id, std::move(c)).first->second;
  if (connected_) {
    if (auto r = announce(stored); !r) {
      channels_.erase(id);
      return fail(r.error());
    }
  }
  return id;
}

Result<void> Channels::send(uint16_t id, const Message& message) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return fail(fmt::format("no channel {}", id));
  if (it->second.info.state != ChannelState::Open)
    return fail(fmt::format("channel {} is {}", id, to_string(it->second.info.state)));
  if (config_.remote_max_message_size != 0 && message.data.size() > config_.remote_max_message_size)
    return fail(fmt::format("message of {} bytes exceeds the peer's limit of {}", message.data.size(),
                            config_.remote_max_message_size));
  // No null check is needed: a channel becomes Open only in `announce` or `handle_dcep`, and both
  // work on an existing association.
  auto stream = association_->stream(id);
  if (!stream) return fail(sctp_error(fmt::format("channel {}", id), stream.error()));
  // The placeholder byte for an empty message is not user data: `ppi_of` looks at the original
  // message, and `bytes_sent` grows by 0.
  sctp::Bytes payload = message.data.empty() ? sctp::Bytes::zeros(1) : sctp::Bytes::copy_from(message.data);
  auto written = stream->write_chunk_with_ppi(payload, ppi_of(message));
  if (!written) return fail(sctp_error(fmt::format("channel {}", id), written.error()));
  it->second.sent_since_low = true;
  ++stats_.messages_sent;
  stats_.bytes_sent += message.data.size();
  return {};
}

// Has two outcomes: a stream that can be reset leaves the channel in Closing until
// `on_stream_closed` removes it, otherwise it is removed at once. While Closing, `send` refuses,
// messages from the peer are still delivered and the id stays taken. Closing again is no error.
Result<void> Channels::close(uint16_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return fail(fmt::format("no channel {}", id));
  Channel& c = it->second;
  if (c.info.state == ChannelState::Closing || c.info.state == ChannelState::Closed) return {};
  bool resetting = false;
  if (c.announced && association_) {
    auto stream = association_->stream(id);
    resetting = stream && stream->close();
  }
  if (!resetting) {
    // Nothing on the wire yet (or any more): closed at once.
    channels_.erase(it);
    events_.push_back(event::ChannelClosed{id});
    return {};
  }
  c.info.state = ChannelState::Closing;
  return {};
}

void Channels::set_reading(uint16_t id, bool on) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.reading == on) return;
  it->second.reading = on;
  // The `DataReady` event for data that came in during the pause has already been used up, so the
  // stream must be read now.
  if (on && association_) on_data_ready(id);
}

void Channels::shutdown() {
  // An established association is shut down gracefully, and `drain_association` closes the
  // channels once it reports its end. In the other cases there is nothing to wait for.
  if (association_ && association_->is_established() && association_->shutdown()) return;
  close_all("association shut down");
}

Result<uint64_t> Channels::buffered_amount(uint16_t id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return fail(fmt::format("no channel {}", id));
  if (!association_) return uint64_t(0);
  auto stream = association_->stream(id);
  if (!stream) return uint64_t(0);
  auto amount = stream->buffered_amount();
  uint64_t total = amount ? *amount : 0;
  // If the association holds 120 bytes of which 20 are an unacknowledged OPEN, the user sees 100.
  // The `min` prevents an unsigned wrap should the DCEP count be the larger one.
  return total - std::min(total, it->second.dcep_unacked);
}

Result<void> Channels::set_buffered_amount_low_threshold(uint16_t id, uint64_t threshold) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return fail(fmt::format("no channel {}", id));
  // Stored even without an association, because `apply_reliability` sets it on the stream when the
  // channel is announced and again after the acknowledgement.
  it->second.low_threshold = threshold;
  if (association_) {
    if (auto stream = association_->stream(id)) (void)stream->set_buffered_amount_low_threshold(threshold);
  }
  return {};
}

std::optional<ChannelInfo> Channels::info(uint16_t id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.info;
}

// `connected_` is never cleared, so after the end it is `disconnected_` that makes this false.
bool Channels::is_connected() const { return connected_ && !disconnected_; }

}  // namespace qs::datachannel
