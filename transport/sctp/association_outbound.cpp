// The sending half of the data path: poll_transmit, admitting queued chunks
// into flight within the windows, zero-window probes, packing, retransmission
// after T3-rtx, fast retransmission, partial reliability and FORWARD TSN.
#include <algorithm>

#include "transport/sctp/association.h"
#include "transport/sctp/log.h"
#include "transport/sctp/serial.h"

namespace qs::sctp {

namespace {
uint32_t chunk_size(const ChunkPayloadData& c) { return uint32_t(padded(16 + c.user_data.size())); }
}  // namespace

Result<void> Association::send_payload_data(std::vector<ChunkPayloadData> chunks) {
  if (state_ != AssociationState::Established) return fail(ErrorKind::ErrPayloadDataStateNotExist);
  for (auto& c : chunks) pending_queue_.push(std::move(c));
  return {};
}

std::optional<Transmit> Association::poll_transmit(Instant now) {
  std::vector<Bytes> out;
  data_sent_ = false;
  while (!control_queue_.empty()) {
    Packet p = std::move(control_queue_.front());
    control_queue_.pop_front();
    auto raw = p.marshal();
    if (!raw) {
      QS_SCTP_LOG(Warn, "[{}] failed to serialize a control packet", to_string(side_));
      continue;
    }
    out.push_back(std::move(*raw));
  }

  switch (state_) {
    case AssociationState::Established: {
      gather_data_packets_to_retransmit(out, now);
      std::vector<uint16_t> streams_to_reset;
      gather_outbound_data(out, streams_to_reset, now);
      gather_outbound_reconfig_packets(out, streams_to_reset, now);
      gather_outbound_fast_retransmission_packets(out, now);
      gather_outbound_loss_probe(out, now);
      gather_outbound_sack_packets(out);
      gather_outbound_forward_tsn_packets(out, now);
      break;
    }
    case AssociationState::ShutdownPending:
    case AssociationState::ShutdownReceived:
    case AssociationState::ShutdownSent: {
      gather_data_packets_to_retransmit(out, now);
      if (state_ == AssociationState::ShutdownPending) {
        // A local shutdown delivers what was queued before it.
        std::vector<uint16_t> ignored;
        gather_outbound_data(out, ignored, now);
      }
      gather_outbound_fast_retransmission_packets(out, now);
      gather_outbound_loss_probe(out, now);
      gather_outbound_sack_packets(out);
      gather_outbound_shutdown_packets(out, now);
      break;
    }
    case AssociationState::ShutdownAckSent:
      gather_outbound_shutdown_packets(out, now);
      break;
    default:
      break;
  }

  if (data_sent_) {
    last_data_sent_at_ = now;
    arm_loss_probe(now);
  }
  if (out.empty()) return std::nullopt;
  if (::qs::log::enabled("transport::sctp", ::qs::log::Level::trace)) {
    size_t total = 0;
    for (const auto& d : out) total += d.size();
    QS_SCTP_LOG(Trace, "[{}] sending {} bytes (total {} datagrams)", to_string(side_), total, out.size());
  }
  return Transmit{now, TransportContext{local_addr_, peer_addr_, qs::transport::TransportProtocol::UDP, std::nullopt},
                  std::move(out)};
}

void Association::gather_outbound_data(std::vector<Bytes>& out, std::vector<uint16_t>& streams_to_reset,
                                       Instant now) {
  if (pending_queue_.empty()) return;
  std::vector<ChunkPayloadData> chunks;
  while (const ChunkPayloadData* front = pending_queue_.front()) {
    if (front->user_data.empty()) {
      uint16_t id = front->stream_identifier;
      if (!pending_queue_.pop(front->beginning_fragment, front->unordered)) {
        QS_SCTP_LOG(Error, "[{}] failed to pop from pending queue", to_string(side_));
        break;
      }
      streams_to_reset.push_back(id);
      continue;
    }
    size_t len = front->user_data.size();
    if (inflight_queue_.byte_count() + len > cwnd_ || len > rwnd_) break;
    rwnd_ -= uint32_t(len);
    auto c = move_pending_data_chunk_to_inflight_queue(front->beginning_fragment, front->unordered, now);
    if (!c) break;
    chunks.push_back(std::move(*c));
  }
  bool window_probe = false;
  if (chunks.empty() && inflight_queue_.empty()) {
    // Zero-window probe: one chunk goes out whatever the windows say.
    if (const ChunkPayloadData* front = pending_queue_.front()) {
      auto c = move_pending_data_chunk_to_inflight_queue(front->beginning_fragment, front->unordered, now);
      if (c) chunks.push_back(std::move(*c));
      window_probe = true;
    }
  }
  if (chunks.empty()) return;
  // Nothing is queued behind the last chunk: the peer is asked to
  // acknowledge it at once (the I bit, RFC 7053) instead of holding its SACK
  // for the delayed-ack interval, so that a lost tail is found one round
  // trip after it left. A zero-window probe asks the same: nothing more
  // goes until its SACK tells the window (the update that would have
  // reopened it may have been lost), and an in-order chunk's SACK may
  // otherwise be held for the whole interval. So does a packet that is all
  // there is in flight while more waits behind it (a window of one packet,
  // as after a retransmission timeout): the peer holds the SACK of a lone
  // in-order packet for the interval, and nothing more goes until it comes.
  const bool lone_packet = !pending_queue_.empty() && inflight_queue_.byte_count() <= max_payload_size_;
  if (pending_queue_.empty() || window_probe || lone_packet) chunks.back().immediate_sack = true;
  QS_SCTP_LOG(Trace, "[{}] T3-rtx timer start (pt1)", to_string(side_));
  timers_.restart_if_stale(TimerId::T3Rtx, now, rto_);
  bundle_data_chunks_into_packets(out, chunks);
}

std::optional<ChunkPayloadData> Association::move_pending_data_chunk_to_inflight_queue(bool beginning,
                                                                                       bool unordered,
                                                                                       Instant now) {
  auto c = pending_queue_.pop(beginning, unordered);
  if (!c) {
    QS_SCTP_LOG(Error, "[{}] failed to pop from pending queue", to_string(side_));
    return std::nullopt;
  }
  if (c->ending_fragment) c->all_inflight = true;
  c->tsn = my_next_tsn_++;
  c->since = now;
  c->sent_at = now;
  c->nsent = 1;
  check_partial_reliability_status(*c, now);
  QS_SCTP_LOG(Trace, "[{}] sending ppi={} tsn={} ssn={} sent={} len={} ({},{})", to_string(side_),
              uint32_t(c->payload_type), c->tsn, c->stream_sequence_number, c->nsent, c->user_data.size(),
              c->beginning_fragment, c->ending_fragment);
  inflight_queue_.push_no_check(*c);
  return c;
}

void Association::bundle_data_chunks_into_packets(std::vector<Bytes>& out, std::vector<ChunkPayloadData>& chunks) {
  if (chunks.empty()) return;
  // A retransmission fills a gap or repeats what arrived, which the peer
  // acknowledges at once either way; the I bit says so on the wire, and its
  // SACK is not waited for as if it could be delayed.
  if (chunks.back().nsent > 1) chunks.back().immediate_sack = true;
  last_data_asked_immediate_sack_ = chunks.back().immediate_sack;
  // Split into packets of at most one MTU (a chunk larger than that travels alone).
  std::vector<std::pair<size_t, size_t>> groups;  // [first, last)
  size_t total = 0;
  size_t first = 0;
  uint32_t size = 12;
  for (size_t i = 0; i < chunks.size(); ++i) {
    uint32_t s = chunk_size(chunks[i]);
    if (size + s > mtu_ && i > first) {
      groups.emplace_back(first, i);
      total += size;
      first = i;
      size = 12;
    }
    size += s;
  }
  groups.emplace_back(first, chunks.size());
  total += size;

  std::vector<uint8_t> buffer;
  buffer.reserve(total);
  std::vector<std::pair<size_t, size_t>> spans;  // offset, length
  CommonHeader header{peer_verification_tag_, source_port_, destination_port_};
  for (auto [a, b] : groups) {
    size_t start = buffer.size();
    auto r = write_framed(header, std::span<const ChunkPayloadData>(chunks.data() + a, b - a), buffer);
    if (!r) {
      QS_SCTP_LOG(Warn, "[{}] failed to serialize a DATA packet", to_string(side_));
      buffer.resize(start);
      continue;
    }
    spans.emplace_back(start, buffer.size() - start);
  }
  Bytes all = Bytes::from_vector(std::move(buffer));
  for (auto [offset, length] : spans) out.push_back(all.slice(offset, length));
  data_sent_ = data_sent_ || !spans.empty();
}

// One more transmission of an outstanding chunk: its missing reports start
// again, counted only once data sent after it is acknowledged.
void Association::note_retransmission(ChunkPayloadData& c, Instant now) {
  c.retransmit = false;
  ++c.nsent;
  c.sent_at = now;
  c.miss_indicator = 0;
  c.resent_before_tsn = my_next_tsn_;
  check_partial_reliability_status(c, now);
}

void Association::gather_data_packets_to_retransmit(std::vector<Bytes>& out, Instant now) {
  if (!will_retransmit_data_) return;
  uint64_t window = std::min(cwnd_, rwnd_);
  uint64_t counted = 0;
  bool walked_all = false;
  std::vector<ChunkPayloadData> chunks;
  for (uint32_t tsn = cumulative_tsn_ack_point_ + 1;; ++tsn) {
    ChunkPayloadData* c = inflight_queue_.get(tsn);
    if (c == nullptr) {
      walked_all = true;
      break;
    }
    if (!c->retransmit) continue;
    size_t len = c->user_data.size();
    bool probe = tsn == cumulative_tsn_ack_point_ + 1 && len > rwnd_;
    if (!probe) {
      counted += len;
      if (counted > window) break;
    }
    note_retransmission(*c, now);
    QS_SCTP_LOG(Trace, "[{}] retransmitting tsn={} ssn={} sent={}", to_string(side_), c->tsn,
                c->stream_sequence_number, c->nsent);
    chunks.push_back(*c);
    if (probe) break;
  }
  if (walked_all) will_retransmit_data_ = false;
  bundle_data_chunks_into_packets(out, chunks);
}

// Fast retransmission (RFC 4960 section 7.2.4): the chunks reported missing
// three times go out, lowest TSN first: the first packet whatever the window,
// then as many as the congestion window allows. Those left over wait for the
// next SACK, which frees room in the window. T3-rtx restarts when the
// earliest outstanding chunk is among them.
void Association::gather_outbound_fast_retransmission_packets(std::vector<Bytes>& out, Instant now) {
  if (!will_retransmit_fast_) return;
  will_retransmit_fast_ = false;
  fast_retransmit_left_ = false;
  std::vector<ChunkPayloadData> chunks;
  uint64_t bytes = 0;
  uint32_t first_packet = 12;
  bool earliest = false;
  for (uint32_t tsn = cumulative_tsn_ack_point_ + 1;; ++tsn) {
    ChunkPayloadData* c = inflight_queue_.get(tsn);
    if (c == nullptr) break;
    if (c->acked || c->is_abandoned() || c->miss_indicator < 3) continue;
    uint32_t s = chunk_size(*c);
    bool in_first_packet = first_packet + s <= mtu_ || chunks.empty();
    if (in_first_packet) {
      first_packet += s;
    } else if (bytes + c->user_data.size() > cwnd_) {
      fast_retransmit_left_ = true;
      break;
    }
    bytes += c->user_data.size();
    if (tsn == cumulative_tsn_ack_point_ + 1) earliest = true;
    ++n_fast_retrans_;
    note_retransmission(*c, now);
    QS_SCTP_LOG(Trace, "[{}] fast-retransmit: tsn={} sent={} htna={}", to_string(side_), c->tsn, c->nsent,
                fast_recover_exit_point_);
    chunks.push_back(*c);
  }
  if (chunks.empty()) return;
  if (earliest) timers_.start(TimerId::T3Rtx, now, rto_);
  bundle_data_chunks_into_packets(out, chunks);
}

void Association::arm_loss_probe(Instant now) {
  const uint64_t outstanding = inflight_queue_.byte_count();
  if (outstanding == 0) {
    loss_probe_deadline_.reset();
    return;
  }
  // Timed from the last DATA sent, not from the SACK that re-arms it: a SACK
  // for earlier chunks says nothing about the tail that left after them.
  const auto pto = std::chrono::milliseconds(loss_probe_timeout_ms(outstanding));
  const Instant from_last_send = last_data_sent_at_ ? *last_data_sent_at_ + pto : now + pto;
  loss_probe_deadline_ = std::max(from_last_send, now + std::chrono::milliseconds(kLossProbeMinMs));
}

// The smoothed RTT and kLossProbeMinMs more, so that a probe's own SACK
// (asked for at once) has time to come back before the next one; before the
// first RTT sample, the delayed-ack interval. Spacing probes no wider keeps
// a long burst of losses from outlasting them all before T3-rtx. One packet
// outstanding, no probe sent yet and no I bit on it: the peer may hold its
// SACK for the delayed-ack interval (a probe asks for an immediate one). Doubled for each
// T3-rtx expiry since the last progress, so that a peer that is gone is
// probed less and less often, in step with T3-rtx's own back-off.
uint64_t Association::loss_probe_timeout_ms(uint64_t outstanding) const {
  uint64_t pto = rtt_measured_ ? srtt_ + kLossProbeMinMs : kAckIntervalMs;
  if (outstanding <= max_payload_size_ && loss_probes_in_a_row_ == 0 && !last_data_asked_immediate_sack_)
    pto += kAckIntervalMs;
  return backoff_ms(pto, timers_.count(TimerId::T3Rtx));
}

void Association::gather_outbound_loss_probe(std::vector<Bytes>& out, Instant now) {
  if (!will_send_loss_probe_) return;
  will_send_loss_probe_ = false;
  ChunkPayloadData* c = nullptr;
  for (uint32_t tsn = cumulative_tsn_ack_point_ + 1;; ++tsn) {
    c = inflight_queue_.get(tsn);
    if (c == nullptr || (!c->acked && !c->is_abandoned())) break;
  }
  if (c == nullptr) return;
  ++n_loss_probes_;
  ++loss_probes_in_a_row_;
  note_retransmission(*c, now);
  QS_SCTP_LOG(Trace, "[{}] loss probe: tsn={} sent={}", to_string(side_), c->tsn, c->nsent);
  std::vector<ChunkPayloadData> probe{*c};
  probe.front().immediate_sack = true;
  bundle_data_chunks_into_packets(out, probe);
  arm_loss_probe(now);
}

void Association::check_partial_reliability_status(ChunkPayloadData& c, Instant now) {
  if (!use_forward_tsn_ || c.payload_type == PayloadProtocolIdentifier::Dcep) return;
  auto it = streams_.find(c.stream_identifier);
  if (it == streams_.end()) {
    QS_SCTP_LOG(Error, "[{}] stream {} not found)", to_string(side_), c.stream_identifier);
    return;
  }
  const StreamState& s = it->second;
  switch (s.reliability_type) {
    case ReliabilityType::Rexmit:
      // The value is the number of retransmissions allowed (a data channel's
      // maxRetransmits): N allows N + 1 transmissions in all.
      if (c.nsent > s.reliability_value) {
        c.abandoned = true;
        QS_SCTP_LOG(Trace, "[{}] marked as abandoned: tsn={} ppi={} (remix: {})", to_string(side_), c.tsn,
                    uint32_t(c.payload_type), c.nsent);
      }
      break;
    case ReliabilityType::Timed: {
      if (!c.since) {
        QS_SCTP_LOG(Error, "[{}] invalid c.since", to_string(side_));
        return;
      }
      auto elapsed = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - *c.since).count());
      if (elapsed >= s.reliability_value) {
        c.abandoned = true;
        QS_SCTP_LOG(Trace, "[{}] marked as abandoned: tsn={} ppi={} (timed: {})", to_string(side_), c.tsn,
                    uint32_t(c.payload_type), elapsed);
      }
      break;
    }
    case ReliabilityType::Reliable:
      break;
  }
}

void Association::gather_outbound_forward_tsn_packets(std::vector<Bytes>& out, Instant now) {
  if (!will_send_forward_tsn_) return;
  will_send_forward_tsn_ = false;
  if (!sna32gt(advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_)) return;
  ChunkForwardTsn f;
  f.new_cumulative_tsn = advanced_peer_tsn_ack_point_;
  for (const auto& [id, ssn] : forward_tsn_streams_) f.streams.push_back(ChunkForwardTsnStream{id, ssn});
  QS_SCTP_LOG(Trace, "[{}] building fwd_tsn: newCumulativeTSN={} cumTSN={} streams={}", to_string(side_),
              f.new_cumulative_tsn, cumulative_tsn_ack_point_, f.streams.size());
  auto raw = marshal_control_chunk(f);
  if (!raw) {
    QS_SCTP_LOG(Warn, "[{}] failed to serialize a Forward TSN packet", to_string(side_));
    return;
  }
  out.push_back(std::move(*raw));
  forward_tsn_sent_point_ = f.new_cumulative_tsn;
  forward_tsn_sent_at_ = now;
}

bool Association::forward_tsn_due(Instant now) const {
  if (!forward_tsn_sent_point_ || sna32gt(advanced_peer_tsn_ack_point_, *forward_tsn_sent_point_)) return true;
  // The point was already sent. A SACK the peer sent before that FORWARD TSN
  // reached it still shows the old cumulative TSN; answering each such SACK
  // with another FORWARD TSN, which the peer answers with a SACK at once,
  // keeps a ping-pong going for as long as chunks are being abandoned. Only
  // a SACK later than a round trip says the FORWARD TSN was lost.
  const uint64_t round_trip_ms = rtt_measured_ ? std::min<uint64_t>(rto_, std::max<uint64_t>(10, srtt_ + 4 * uint64_t(rttvar_)))
                                               : rto_;
  return now - forward_tsn_sent_at_ >= std::chrono::milliseconds(round_trip_ms);
}

}  // namespace qs::sctp
