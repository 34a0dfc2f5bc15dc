// The sender's reaction to a SACK: acknowledged chunks leave flight, RTT
// samples, congestion window growth, the peer's window, missing reports and
// fast recovery, the advanced peer ack point, T3-rtx, stream notifications and
// the shutdown hand-over.
#include <algorithm>
#include <map>

#include "base/numbers.h"
#include "transport/sctp/association.h"
#include "transport/sctp/log.h"
#include "transport/sctp/serial.h"

namespace qs::sctp {

namespace {
uint64_t elapsed_ms(Instant now, Instant since) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return d < 0 ? 0 : uint64_t(d);
}
}  // namespace

// A SACK is handled in the steps well-kept stacks use: the acknowledged
// chunks leave flight (cumulative point, then gap blocks), the cumulative
// point advances (T3-rtx, congestion window), the streams and the peer's
// window are updated, missing reports may start fast retransmission, and the
// after-SACK work (forward TSN, T3-rtx, shutdown) finishes.
Result<void> Association::handle_sack(const ChunkSelectiveAck& sack, Instant now) {
  QS_SCTP_LOG(Trace, "[{}] {}, SACK: cumTSN={} a_rwnd={}", to_string(side_), cumulative_tsn_ack_point_,
              sack.cumulative_tsn_ack, sack.advertised_receiver_window_credit);
  const AssociationState state_at_start = state_;
  if (state_ != AssociationState::Established && state_ != AssociationState::ShutdownPending &&
      state_ != AssociationState::ShutdownReceived) {
    return {};
  }
  ++n_sacks_in_;
  const uint32_t cum = sack.cumulative_tsn_ack;
  if (sna32gt(cumulative_tsn_ack_point_, cum)) {
    QS_SCTP_LOG(Debug, "[{}] SACK Cumulative ACK {} is older than ACK point {}", to_string(side_), cum,
                cumulative_tsn_ack_point_);
    return {};
  }

  SackProgress progress;
  progress.highest_newly_acked = cum;
  QS_TRY(acknowledge_up_to_cumulative(cum, now, progress));
  QS_TRY(acknowledge_gap_blocks(sack, now, progress));
  const bool advanced = advance_cumulative_point(cum, progress.acked_total, now);
  notify_acknowledged_streams(progress);
  update_peer_window(sack.advertised_receiver_window_credit);
  QS_TRY(count_missing_reports(cum, progress.highest_newly_acked, advanced));
  mark_lost_sent_before(progress, now);
  after_sack(state_at_start, now);
  if (advanced || progress.acked_total > 0) {
    loss_probes_in_a_row_ = 0;
    arm_loss_probe(now);
  }
  return {};
}

// An RTT sample from a chunk acknowledged after its only transmission; the
// next sample waits for a chunk sent after this one was acknowledged.
void Association::sample_rtt(const ChunkPayloadData& c, Instant now) {
  min_tsn2measure_rtt_ = my_next_tsn_;
  if (!c.since) {
    QS_SCTP_LOG(Error, "[{}] invalid c.since", to_string(side_));
    return;
  }
  update_rto(elapsed_ms(now, *c.since));
}

// The chunks up to the SACK's cumulative TSN leave the in-flight queue.
Result<void> Association::acknowledge_up_to_cumulative(uint32_t cum, Instant now, SackProgress& progress) {
  for (uint32_t t = cumulative_tsn_ack_point_ + 1; sna32lte(t, cum); ++t) {
    auto c = inflight_queue_.pop(t);
    if (!c) return fail(ErrorKind::ErrInflightQueueTsnPop);
    if (!c->acked) {
      if (t == cumulative_tsn_ack_point_ + 1) timers_.stop(TimerId::T3Rtx);
      progress.acknowledged(c->stream_identifier, c->user_data.size());
      progress.dated(*c);
      if (c->nsent == 1 && !sna32lt(c->tsn, min_tsn2measure_rtt_)) sample_rtt(*c, now);
    }
    if (in_fast_recovery_ && c->tsn == fast_recover_exit_point_) {
      QS_SCTP_LOG(Debug, "[{}] exit fast-recovery", to_string(side_));
      in_fast_recovery_ = false;
    }
  }
  return {};
}

// The chunks of the gap acknowledgement blocks are marked acknowledged (they
// stay in flight until the cumulative point passes them).
Result<void> Association::acknowledge_gap_blocks(const ChunkSelectiveAck& sack, Instant now, SackProgress& progress) {
  const uint32_t cum = sack.cumulative_tsn_ack;
  for (const auto& block : sack.gap_ack_blocks) {
    for (uint32_t offset = block.start; offset <= block.end; ++offset) {
      if (inflight_queue_.empty()) return fail(ErrorKind::ErrTsnRequestNotExist);
      uint32_t t = cum + offset;
      ChunkPayloadData* c = inflight_queue_.get(t);
      if (c == nullptr) return fail(ErrorKind::ErrTsnRequestNotExist);
      if (c->acked) continue;
      const uint16_t stream = c->stream_identifier;
      progress.dated(*c);
      progress.acknowledged(stream, inflight_queue_.mark_as_acked(t));
      QS_SCTP_LOG(Trace, "[{}] tsn={} has been sacked", to_string(side_), t);
      if (c->nsent == 1) sample_rtt(*c, now);
      if (sna32lt(progress.highest_newly_acked, t)) progress.highest_newly_acked = t;
    }
  }
  return {};
}

// Moves the cumulative ack point to `cum` when it is ahead: restarts or stops
// T3-rtx and grows the congestion window (slow start or congestion
// avoidance). True when the point moved.
bool Association::advance_cumulative_point(uint32_t cum, uint64_t acked_total, Instant now) {
  if (!sna32lt(cumulative_tsn_ack_point_, cum)) return false;
  QS_SCTP_LOG(Trace, "[{}] SACK: cumTSN advanced: {} -> {}", to_string(side_), cumulative_tsn_ack_point_, cum);
  cumulative_tsn_ack_point_ = cum;
  if (inflight_queue_.empty()) {
    QS_SCTP_LOG(Trace, "[{}] SACK: no more packet in-flight (pending={})", to_string(side_),
                pending_queue_.chunk_count());
    timers_.stop(TimerId::T3Rtx);
  } else {
    QS_SCTP_LOG(Trace, "[{}] T3-rtx timer start (pt2)", to_string(side_));
    timers_.restart_if_stale(TimerId::T3Rtx, now, rto_);
  }
  // Saturating: a peer advertising a window of 2^31 or more must not make
  // the congestion window wrap round to a tiny value.
  uint32_t a = clamp_to<uint32_t>(acked_total);
  if (cwnd_ > ssthresh_) {
    partial_bytes_acked_ = saturating_add(partial_bytes_acked_, a);
    if (partial_bytes_acked_ >= cwnd_ && pending_queue_.chunk_count() > 0) {
      partial_bytes_acked_ -= cwnd_;
      cwnd_ = saturating_add(cwnd_, mtu_);
      QS_SCTP_LOG(Trace, "[{}] updated cwnd={} ssthresh={} acked={} (CA)", to_string(side_), cwnd_, ssthresh_, a);
    }
  } else if (pending_queue_.empty() || in_fast_recovery_) {
    QS_SCTP_LOG(Trace, "[{}] cwnd did not grow: cwnd={} ssthresh={} acked={} FR={} pending={}", to_string(side_),
                cwnd_, ssthresh_, a, in_fast_recovery_, pending_queue_.chunk_count());
  } else {
    cwnd_ = saturating_add(cwnd_, std::min(a, cwnd_));
    QS_SCTP_LOG(Trace, "[{}] updated cwnd={} ssthresh={} acked={} (SS)", to_string(side_), cwnd_, ssthresh_, a);
  }
  return true;
}

// Tells each stream how many of its bytes were acknowledged, and when its
// buffered amount fell low.
void Association::notify_acknowledged_streams(const SackProgress& progress) {
  for (const auto& [id, bytes] : progress.acked_by_stream) {
    if (bytes > 0) events_.push_back(StreamEvent{stream_event::BytesAcknowledged{id, bytes}});
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.on_buffer_released(bytes)) {
      QS_SCTP_LOG(Trace, "StreamEvent::BufferedAmountLow");
      events_.push_back(StreamEvent{stream_event::BufferedAmountLow{id}});
    }
  }
}

// The peer's receive window: what it advertised less what is still in flight.
void Association::update_peer_window(uint32_t advertised) {
  uint64_t in_flight = inflight_queue_.byte_count();
  rwnd_ = advertised > in_flight ? uint32_t(advertised - in_flight) : 0;
}

// Missing reports (RFC 4960 section 7.2.4): every SACK counts the TSNs
// below its highest newly acknowledged TSN; in fast recovery a SACK that
// advances the cumulative point counts every TSN still missing. Counting
// also while in recovery lets a second loss in the same window be
// fast-retransmitted instead of waiting for T3-rtx; a lost fast
// retransmission is repaired the same way once later data is acknowledged.
// The third report of a chunk enters fast recovery and asks for a fast
// retransmission.
Result<void> Association::count_missing_reports(uint32_t cum, uint32_t htna, bool advanced) {
  uint32_t limit = (in_fast_recovery_ && advanced) ? cum + 1 + uint32_t(inflight_queue_.size()) : htna;
  bool reached_three = false;
  for (uint32_t t = cum + 1; sna32lt(t, limit); ++t) {
    ChunkPayloadData* c = inflight_queue_.get(t);
    if (c == nullptr) return fail(ErrorKind::ErrTsnRequestNotExist);
    if (c->acked || c->is_abandoned() || c->miss_indicator >= 3) continue;
    // A retransmitted chunk counts as missing again only once data sent
    // after its retransmission is acknowledged.
    if (c->resent_before_tsn && sna32lt(htna, *c->resent_before_tsn)) continue;
    ++c->miss_indicator;
    if (c->miss_indicator < 3) continue;
    if (in_fast_recovery_) {
      reached_three = true;
      continue;
    }
    enter_fast_recovery(htna);
  }
  if (in_fast_recovery_ && (advanced || reached_three || fast_retransmit_left_)) will_retransmit_fast_ = true;
  return {};
}

// Lost by time (as RACK reasons, RFC 8985): a chunk sent no later than one
// now acknowledged would have been acknowledged by the same SACK, had it
// arrived; once it is still missing a reorder window after that, it counts as
// lost. This repairs what missing reports cannot: a loss among the last
// packets of a flight, or a lost retransmission, where fewer than three
// SACKs follow. A chunk sent well before the acknowledged one is lost at
// once; one sent with it (the same flight, or within the reorder window) is
// lost when the reorder deadline passes without its SACK, instead of
// waiting a round trip for the missing reports of the next flight. Only
// first transmissions date an acknowledgement (that of a retransmitted
// chunk may be for either transmission).
void Association::mark_lost_sent_before(const SackProgress& progress, Instant now) {
  if (progress.latest_sent_acked && (!newest_acked_sent_at_ || *newest_acked_sent_at_ <= *progress.latest_sent_acked)) {
    newest_acked_sent_at_ = progress.latest_sent_acked;
    newest_acked_arrived_at_ = now;
  }
  if (!newest_acked_limit_ || sna32lt(*newest_acked_limit_, progress.highest_newly_acked))
    newest_acked_limit_ = progress.highest_newly_acked;
  detect_lost_by_time(now);
}

void Association::detect_lost_by_time(Instant now) {
  reorder_deadline_.reset();
  if (!newest_acked_sent_at_ || !newest_acked_limit_) return;
  // The round trip of the newest acknowledged chunk: a chunk sent at time s
  // is due back by s + that round trip + the reorder window.
  const auto round_trip = newest_acked_arrived_at_ - *newest_acked_sent_at_;
  const auto window = std::chrono::milliseconds(reorder_window_ms());
  bool lost = false;
  for (uint32_t t = cumulative_tsn_ack_point_ + 1; sna32lt(t, *newest_acked_limit_); ++t) {
    ChunkPayloadData* c = inflight_queue_.get(t);
    if (c == nullptr) break;
    if (c->acked || c->is_abandoned() || c->miss_indicator >= 3 || !c->sent_at || *c->sent_at > *newest_acked_sent_at_)
      continue;
    const Instant due = *c->sent_at + round_trip + window;
    if (due > now) {
      if (!reorder_deadline_ || due < *reorder_deadline_) reorder_deadline_ = due;
      continue;
    }
    QS_SCTP_LOG(Trace, "[{}] tsn={} sent={} counts as lost (sent before one acknowledged)", to_string(side_), t,
                c->nsent);
    c->miss_indicator = 3;
    ++n_lost_by_time_;
    lost = true;
  }
  if (!lost) return;
  if (in_fast_recovery_) {
    will_retransmit_fast_ = true;
  } else {
    enter_fast_recovery(*newest_acked_limit_);
  }
}

// How much later than a chunk another one may have been sent and still be
// acknowledged first without the earlier one being lost: a quarter of the
// smoothed RTT, at least a millisecond.
uint64_t Association::reorder_window_ms() const { return std::max<uint64_t>(srtt_ / 4, 1); }

// Entering fast recovery (RFC 4960 section 7.2.3 and 7.2.4): the window is
// halved once for every loss up to `exit_point`, and the chunks marked lost
// go out.
void Association::enter_fast_recovery(uint32_t exit_point) {
  in_fast_recovery_ = true;
  fast_recover_exit_point_ = exit_point;
  ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
  cwnd_ = ssthresh_;
  partial_bytes_acked_ = 0;
  will_retransmit_fast_ = true;
  QS_SCTP_LOG(Trace, "[{}] updated cwnd={} ssthresh={} inflight={} (FR)", to_string(side_), cwnd_, ssthresh_,
              inflight_queue_.byte_count());
}

// After the SACK: the advanced peer ack point (forward TSN over abandoned
// chunks), T3-rtx while data is in flight, and the shutdown hand-over once
// nothing is.
void Association::after_sack(AssociationState state_at_start, Instant now) {
  if (use_forward_tsn_) {
    if (sna32lt(advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_)) {
      advanced_peer_tsn_ack_point_ = cumulative_tsn_ack_point_;
      forward_tsn_streams_.clear();
    }
    advance_peer_ack_point_over_abandoned();
    if (sna32gt(advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_)) {
      if (forward_tsn_due(now)) will_send_forward_tsn_ = true;
      QS_SCTP_LOG(Debug, "[{}] handleSack {}: sna32GT({}, {})", to_string(side_), will_send_forward_tsn_,
                  advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_);
    } else {
      forward_tsn_streams_.clear();
    }
  }

  if (!inflight_queue_.empty()) {
    QS_SCTP_LOG(Trace, "[{}] T3-rtx timer start (pt3)", to_string(side_));
    timers_.restart_if_stale(TimerId::T3Rtx, now, rto_);
  } else if (state_at_start == AssociationState::ShutdownPending && pending_queue_.empty()) {
    will_send_shutdown_ = true;
    set_state(AssociationState::ShutdownSent);
  } else if (state_at_start == AssociationState::ShutdownReceived) {
    will_send_shutdown_ack_ = true;
    set_state(AssociationState::ShutdownAckSent);
  }
}

}  // namespace qs::sctp
