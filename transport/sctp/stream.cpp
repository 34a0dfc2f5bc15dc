// Streams: fragmentation of written messages, buffered-amount bookkeeping and
// its threshold events, reading, reliability settings and closing.
#include "transport/sctp/association.h"
#include "transport/sctp/log.h"

namespace qs::sctp {

// A max_payload of 0 is raised to 1, since packetize divides by max_payload_size.
StreamState::StreamState(uint16_t id, uint32_t max_payload, Side s, PayloadProtocolIdentifier default_ppi)
    : reassembly_queue(id),
      default_payload_type(default_ppi),
      max_payload_size(max_payload == 0 ? 1 : max_payload),
      stream_identifier(id),
      side(s) {}

// Cuts the message into chunks of at most max_payload_size bytes that share one stream sequence
// number, and counts the whole message as buffered at once. An empty message returns early: no
// chunk, no sequence number used and buffered_amount unchanged.
StreamState::Packetized StreamState::packetize(const Bytes& message, PayloadProtocolIdentifier ppi) {
  Packetized out;
  if (message.empty()) return out;
  // DCEP messages stay ordered even on a stream set to unordered.
  bool is_unordered = unordered && ppi != PayloadProtocolIdentifier::Dcep;
  // Rounds up. With max_payload_size 1200, a 2500-byte message gives (2500 + 1199) / 1200 = 3
  // chunks.
  size_t n = (message.size() + max_payload_size - 1) / max_payload_size;
  out.chunks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ChunkPayloadData c;
    c.stream_identifier = stream_identifier;
    c.stream_sequence_number = next_ssn_out;
    c.payload_type = ppi;
    c.unordered = is_unordered;
    c.beginning_fragment = i == 0;
    c.ending_fragment = i + 1 == n;
    c.user_data = message.slice(i * max_payload_size, max_payload_size);
    out.chunks.push_back(std::move(c));
  }
  // Unordered chunks carry the current number without using it up, so the ordered messages keep a
  // sequence without gaps.
  if (!is_unordered) ++next_ssn_out;
  uint64_t old_amount = buffered_amount;
  buffered_amount += message.size();
  QS_SCTP_LOG(Trace, "[{}] new_amount = {}, old_amount = {}, buffered_amount_high = {}, n_bytes_added = {}",
              to_string(side), buffered_amount, old_amount, buffered_amount_high, message.size());
  // True only for the message that lifts the amount across the threshold. With a threshold of
  // 1000, going from 900 to 1100 reports it, and going on from 1100 to 1300 does not.
  out.crossed_high = buffered_amount >= buffered_amount_high && old_amount < buffered_amount_high;
  return out;
}

bool StreamState::on_buffer_released(int64_t bytes) {
  if (bytes <= 0) return false;
  uint64_t old_amount = buffered_amount;
  // The amount is unsigned, so a release larger than what is counted is clamped to 0 instead of
  // wrapping to a huge value.
  if (uint64_t(bytes) > buffered_amount) {
    QS_SCTP_LOG(Error, "[{}] released buffer size {} should be <= 0", to_string(side), bytes);
    buffered_amount = 0;
  } else {
    buffered_amount -= uint64_t(bytes);
  }
  QS_SCTP_LOG(Trace, "[{}] new_amount = {}, old_amount = {}, buffered_amount_low = {}, n_bytes_released = {}",
              to_string(side), buffered_amount, old_amount, buffered_amount_low, bytes);
  // Reports only the step from above the threshold to at or below it. With a threshold of 0 that
  // is the release that empties the buffer.
  return old_amount > buffered_amount_low && buffered_amount <= buffered_amount_low;
}

// Looks the entry up by id on each call, so a handle whose stream has left the association gets
// nullptr and not a stale pointer.
StreamState* Stream::state() const {
  auto it = association_->streams_.find(stream_identifier_);
  return it == association_->streams_.end() ? nullptr : &it->second;
}

Result<size_t> Stream::write_chunk_with_ppi(const Bytes& data, PayloadProtocolIdentifier ppi) {
  BytesChunk source(data);
  return write_source(source, ppi);
}

// The first failing test decides the error: stream, then size, then association state. A length
// equal to the maximum passes. Writes before Established are refused here, not queued.
Result<void> Stream::check_write(size_t length) const {
  StreamState* s = state();
  if (s == nullptr || !s->writable) return fail(ErrorKind::ErrStreamClosed);
  const Association& a = *association_;
  if (length > a.max_message_size_) return fail(ErrorKind::ErrOutboundPacketTooLarge);
  switch (a.state_) {
    case AssociationState::ShutdownAckSent:
    case AssociationState::ShutdownPending:
    case AssociationState::ShutdownReceived:
    case AssociationState::ShutdownSent:
      return fail(ErrorKind::ErrStreamClosed);
    case AssociationState::Closed:
    case AssociationState::CookieWait:
    case AssociationState::CookieEchoed:
      return fail(ErrorKind::ErrPayloadDataStateNotExist);
    case AssociationState::Established:
      break;
  }
  return {};
}

// Call only after check_write has succeeded and with the stream still present: the result of
// state() is used without a null test. The buffered amount is raised before the chunks are handed
// to the association.
Result<size_t> Stream::write_checked(const Bytes& data, PayloadProtocolIdentifier ppi) {
  Association& a = *association_;
  auto packetized = state()->packetize(data, ppi);
  if (packetized.crossed_high) {
    QS_SCTP_LOG(Trace, "StreamEvent::BufferedAmountHigh");
    a.events_.push_back(StreamEvent{stream_event::BufferedAmountHigh{stream_identifier_}});
  }
  QS_TRY(a.send_payload_data(std::move(packetized.chunks)));
  return data.size();
}

Result<std::optional<Chunks>> Stream::read_sctp() {
  StreamState* s = state();
  if (s == nullptr || !s->readable) return fail(ErrorKind::ErrStreamClosed);
  auto message = association_->with_reassembly(*s, [](ReassemblyQueue& q) { return q.read(); });
  // An empty optional is a success that means no message is ready. Only taking a message frees
  // room, so the window is reconsidered just then.
  if (message) association_->maybe_update_window();
  return message;
}

bool Stream::is_writable() const {
  StreamState* s = state();
  return s != nullptr && s->writable;
}

Result<void> Stream::set_reliability_params(bool unordered, ReliabilityType type, uint32_t value) {
  StreamState* s = state();
  if (s == nullptr) return fail(ErrorKind::ErrStreamClosed);
  QS_SCTP_LOG(Debug, "[{}] reliability params: ordered={} type={} value={}", to_string(s->side), !unordered,
              to_string(type), value);
  // packetize reads this flag for each message, so chunks already cut keep the ordering they were
  // given.
  s->unordered = unordered;
  s->reliability_type = type;
  s->reliability_value = value;
  return {};
}

Result<void> Stream::set_buffered_amount_low_threshold(uint64_t threshold) {
  StreamState* s = state();
  if (s == nullptr) return fail(ErrorKind::ErrStreamClosed);
  // Setting the threshold raises no event, even when the amount is already below it; the next
  // release compares against it.
  s->buffered_amount_low = threshold;
  return {};
}

Result<void> Stream::set_buffered_amount_high_threshold(uint64_t threshold) {
  StreamState* s = state();
  if (s == nullptr) return fail(ErrorKind::ErrStreamClosed);
  // As with the low threshold, the new value first counts when packetize next adds a message.
  s->buffered_amount_high = threshold;
  return {};
}

Result<uint64_t> Stream::buffered_amount() const {
  StreamState* s = state();
  if (s == nullptr) return fail(ErrorKind::ErrStreamClosed);
  return s->buffered_amount;
}

Result<void> Stream::close() {
  // Cleared before stop, so writing ends whatever stop returns. Calling stop alone leaves the
  // stream writable.
  if (StreamState* s = state()) s->writable = false;
  return stop();
}

Result<void> Stream::stop() {
  StreamState* s = state();
  if (s == nullptr) return {};
  bool was_readable = s->readable;
  s->readable = false;
  // Only the call that turns readable off goes on, so repeated calls succeed without queueing a
  // second marker.
  if (!was_readable) return {};
  // Nothing will read what is held: give its room back to the receive window.
  association_->with_reassembly(*s, [](ReassemblyQueue& q) { q.clear(); });
  // In other states no marker is queued and the call fails, though reading has already ended and
  // the held data is dropped.
  if (association_->state_ != AssociationState::Established) return fail(ErrorKind::ErrResetPacketInStateNotExist);
  // The marker is given no user data, unlike the chunks packetize makes, and is flagged as a whole
  // one-fragment message. It bypasses packetize, so it uses no sequence number and adds nothing to
  // buffered_amount.
  ChunkPayloadData marker;
  marker.stream_identifier = stream_identifier_;
  marker.beginning_fragment = true;
  marker.ending_fragment = true;
  association_->pending_queue_.push(std::move(marker));
  return {};
}

}  // namespace qs::sctp
