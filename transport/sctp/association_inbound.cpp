// The receiving half of the data path: DATA acceptance (with the rules for a
// full receive buffer), the cumulative TSN, SACK scheduling and contents,
// FORWARD TSN, and delivery into the streams' reassembly queues.
#include <algorithm>

#include "transport/sctp/association.h"
#include "transport/sctp/log.h"
#include "transport/sctp/serial.h"

namespace qs::sctp {

namespace {
// Gap ack blocks count in 16-bit offsets from the cumulative TSN.
constexpr uint32_t kMaxTsnDistance = 65535;
}  // namespace

uint32_t Association::receive_window() const {
  return received_bytes_ >= max_receive_buffer_size_ ? 0 : uint32_t(max_receive_buffer_size_ - received_bytes_);
}

void Association::maybe_update_window() {
  // A sender told of a (nearly) closed window sends nothing new and probes
  // only once nothing is in flight; a window update spares it waiting for
  // its retransmission timer (RFC 4960 section 6.2 allows such a SACK).
  if (state_ != AssociationState::Established && state_ != AssociationState::ShutdownPending &&
      state_ != AssociationState::ShutdownSent) {
    return;
  }
  uint32_t threshold = std::max(2 * mtu_, max_receive_buffer_size_ / 8);
  uint32_t window = receive_window();
  if (window > advertised_window_ && window - advertised_window_ >= threshold) {
    ack_state_ = AckState::Immediate;
    timers_.stop(TimerId::Ack);
  }
}

Result<void> Association::handle_data(const ChunkPayloadData& d, Instant now) {
  QS_SCTP_LOG(Debug, "[{}] DATA: tsn={} peer_last_tsn={} immediateSack={} len={}, unordered={}", to_string(side_),
              d.tsn, peer_last_tsn_, d.immediate_sack, d.user_data.size(), d.unordered);
  ++n_datas_in_;

  bool old = sna32lte(d.tsn, peer_last_tsn_) || payload_queue_.get(d.tsn) != nullptr;
  // Out-of-order arrival: DATA past a gap, or DATA into one (which may fill
  // it). Either way the sender learns of it at once, as it does of a
  // duplicate: it is waiting to repair a loss, or its SACK was lost.
  const bool out_of_order = !payload_queue_.empty() || d.tsn != peer_last_tsn_ + 1;
  // DATA further ahead than a SACK can describe (or than a receive window
  // can hold) is not kept: SACKs stay correct and memory stays bounded.
  uint32_t distance = d.tsn - peer_last_tsn_;
  bool too_far = !old && distance > std::min<uint32_t>(kMaxTsnDistance, std::max<uint32_t>(max_receive_buffer_size_, 1));
  if (too_far) {
    QS_SCTP_LOG(Debug, "[{}] dropping DATA with tsn={}: {} TSNs ahead of the cumulative TSN", to_string(side_), d.tsn,
                distance);
  }
  if (!old && !too_far) {
    auto it = streams_.find(d.stream_identifier);
    if (it == streams_.end()) {
      it = streams_.try_emplace(d.stream_identifier, d.stream_identifier, max_payload_size_, side_,
                                PayloadProtocolIdentifier::Unknown)
               .first;
      incoming_streams_.push_back(d.stream_identifier);
      events_.push_back(StreamEvent{stream_event::Incoming{d.stream_identifier}});
    }
    StreamState& s = it->second;

    bool accept = received_bytes_ < max_receive_buffer_size_;
    if (!accept) {
      // Past the buffer by more than one message nothing is taken, whatever
      // the rules below say.
      bool ceiling = received_bytes_ >= uint64_t(max_receive_buffer_size_) + max_message_size_;
      auto last = payload_queue_.last_tsn_received();
      if (!ceiling && last && sna32lt(d.tsn, *last)) {
        accept = true;
        QS_SCTP_LOG(Debug, "[{}] receive buffer full, but accepted {} with tsn={} ssn={}", to_string(side_),
                    "as this is a missing chunk", d.tsn, d.stream_sequence_number);
      } else if (!ceiling && d.tsn == peer_last_tsn_ + 1 &&
                 std::none_of(streams_.begin(), streams_.end(),
                              [](const auto& e) { return e.second.reassembly_queue.is_readable(); })) {
        accept = true;
        QS_SCTP_LOG(Debug, "[{}] receive buffer full, but accepted {} with tsn={} ssn={}", to_string(side_),
                    "as the in-sequence chunk that unblocks reassembly", d.tsn, d.stream_sequence_number);
      } else {
        QS_SCTP_LOG(Debug, "[{}] receive buffer full. dropping DATA with tsn={} ssn={}", to_string(side_), d.tsn,
                    d.stream_sequence_number);
      }
    }

    if (accept) {
      payload_queue_.push(d, peer_last_tsn_);
      events_.push_back(event::DataArrived{});
      if (s.readable) {
        bool complete = with_reassembly(s, [&](ReassemblyQueue& q) { return q.push(d, now); });
        if (complete && s.reassembly_queue.is_readable()) {
          events_.push_back(StreamEvent{stream_event::DataReady{d.stream_identifier}});
        } else if (!complete && s.reassembly_queue.incomplete_message_bytes(d) > max_message_size_) {
          reset_oversized_stream(s);
        }
      }
      // A stream that no longer reads keeps nothing: its TSNs still count.
    }
  }
  return handle_peer_last_tsn_and_acknowledgement(d.immediate_sack || old || out_of_order);
}

void Association::reset_oversized_stream(StreamState& s) {
  QS_SCTP_LOG(Warn, "[{}] stream {}: message under reassembly exceeds {} bytes, resetting the stream",
              to_string(side_), s.stream_identifier, max_message_size_);
  with_reassembly(s, [](ReassemblyQueue& q) { q.clear(); });
  bool was_readable = s.readable;
  s.readable = false;
  s.writable = false;
  if (was_readable && state_ == AssociationState::Established) {
    ChunkPayloadData marker;
    marker.stream_identifier = s.stream_identifier;
    marker.beginning_fragment = true;
    marker.ending_fragment = true;
    pending_queue_.push(std::move(marker));
  }
}

Result<void> Association::handle_peer_last_tsn_and_acknowledgement(bool immediate_sack) {
  while (true) {
    auto first = payload_queue_.first_tsn();
    if (!first || *first != peer_last_tsn_ + 1) break;
    payload_queue_.pop(*first);
    ++peer_last_tsn_;
    QS_TRY(perform_waiting_peer_resets());
  }
  bool gap = !payload_queue_.empty();
  if (gap) {
    QS_SCTP_LOG(Trace, "[{}] packetloss: {}", to_string(side_), payload_queue_.get_gap_ack_blocks_string(peer_last_tsn_));
  }
  if (!gap && !immediate_sack && ack_state_ != AckState::Immediate) {
    if (ack_state_ == AckState::Idle) {
      delayed_ack_triggered_ = true;
    } else {
      immediate_ack_triggered_ = true;
    }
  } else {
    immediate_ack_triggered_ = true;
  }
  return {};
}

void Association::gather_outbound_sack_packets(std::vector<Bytes>& out) {
  if (ack_state_ != AckState::Immediate) return;
  ack_state_ = AckState::Idle;
  ChunkSelectiveAck sack;
  sack.cumulative_tsn_ack = peer_last_tsn_;
  sack.advertised_receiver_window_credit = receive_window();
  advertised_window_ = sack.advertised_receiver_window_credit;
  sack.gap_ack_blocks = payload_queue_.get_gap_ack_blocks(peer_last_tsn_);
  sack.duplicate_tsn = payload_queue_.pop_duplicates();
  QS_SCTP_LOG(Debug, "[{}] sending SACK: {}", to_string(side_), to_string(sack));
  auto raw = marshal_control_chunk(sack);
  if (!raw) {
    QS_SCTP_LOG(Warn, "[{}] failed to serialize a SACK packet", to_string(side_));
    return;
  }
  out.push_back(std::move(*raw));
}

Result<void> Association::handle_forward_tsn(const ChunkForwardTsn& c) {
  QS_SCTP_LOG(Trace, "[{}] FwdTSN: {}", to_string(side_), to_string(c));
  if (!use_forward_tsn_) {
    QS_SCTP_LOG(Warn, "[{}] received FwdTSN but not enabled", to_string(side_));
    queue_control(ChunkError{{ErrorCause{0, {}}}});
    return {};
  }
  uint32_t n = c.new_cumulative_tsn;
  QS_SCTP_LOG(Trace, "[{}] should send ack? newCumTSN={} peer_last_tsn={}", to_string(side_), n, peer_last_tsn_);
  if (sna32lte(n, peer_last_tsn_)) {
    QS_SCTP_LOG(Trace, "[{}] sending ack on Forward TSN", to_string(side_));
    ack_state_ = AckState::Immediate;
    timers_.stop(TimerId::Ack);
    return {};
  }
  // Drop every held chunk at or below the new cumulative TSN, then jump to it
  // (walking the held chunks, never the skipped TSN range).
  while (auto first = payload_queue_.first_tsn()) {
    if (!sna32lte(*first, n)) break;
    payload_queue_.pop(*first);
  }
  peer_last_tsn_ = n;
  // A peer reset request waiting for TSNs that were just skipped completes.
  QS_TRY(perform_waiting_peer_resets());

  for (const auto& entry : c.streams) {
    auto it = streams_.find(entry.identifier);
    if (it == streams_.end()) continue;
    StreamState& s = it->second;
    if (!s.unordered) with_reassembly(s, [&](ReassemblyQueue& q) { q.forward_tsn_for_ordered(entry.sequence); });
    if (s.reassembly_queue.is_readable()) events_.push_back(StreamEvent{stream_event::DataReady{entry.identifier}});
  }
  for (auto& [id, s] : streams_) {
    if (!s.unordered) continue;
    with_reassembly(s, [&](ReassemblyQueue& q) { q.forward_tsn_for_unordered(n); });
    if (s.reassembly_queue.is_readable()) events_.push_back(StreamEvent{stream_event::DataReady{id}});
  }
  return handle_peer_last_tsn_and_acknowledgement(false);
}

}  // namespace qs::sctp
