// Timer expiry, the earliest deadline and the RTO estimator of the association.
#include <algorithm>
#include <cmath>

#include "transport/sctp/association.h"
#include "transport/sctp/log.h"
#include "transport/sctp/serial.h"

namespace qs::sctp {

// Reports when the association next needs waking, and on waking turns each elapsed deadline into
// work. Most expiries only set flags such as will_retransmit_data_ for the sending side to pick
// up; the handshake timers resend their chunk directly, and the reorder deadline runs loss
// detection at once. Timers that retransmit are started again with rto_, which update_rto derives
// from round-trip samples. T3-rtx also shares the advanced peer ack point with SACK handling.
std::optional<Instant> Association::poll_timeout() const {
  std::optional<Instant> next = timers_.next_deadline();
  // The loss probe and reorder deadlines are kept outside timers_, so they have to be merged in
  // here. The result is empty only when none of the three sources has a deadline.
  if (loss_probe_deadline_ && (!next || *loss_probe_deadline_ < *next)) next = loss_probe_deadline_;
  if (reorder_deadline_ && (!next || *reorder_deadline_ < *next)) next = reorder_deadline_;
  return next;
}

void Association::handle_timeout(Instant now) {
  if (loss_probe_deadline_ && *loss_probe_deadline_ <= now) {
    loss_probe_deadline_.reset();
    will_send_loss_probe_ = true;
  }
  // detect_lost_by_time clears this deadline itself and sets a new one if some chunk is not yet
  // due.
  if (reorder_deadline_ && *reorder_deadline_ <= now) detect_lost_by_time(now);
  for (size_t i = 0; i < kTimerCount; ++i) {
    TimerId id = TimerId(i);
    std::optional<uint64_t> n = timers_.expire(id, now);
    if (!n) continue;

    if (id == TimerId::Ack) {
      QS_SCTP_LOG(Trace, "[{}] ack timed out (ack_state: {})", to_string(side_), to_string(ack_state_));
      ++n_ack_timeouts_;
      // The continue below skips the restart at the end of the loop, so a delayed ack fires once.
      ack_state_ = AckState::Immediate;
      continue;
    }

    // The comparison is strict: with a limit of 8, the expiry counted 8 still retransmits and the
    // one counted 9 gives up. Giving up skips the restart as well.
    if (*n > timers_.limit(id)) {
      switch (id) {
        case TimerId::T1Init:
          QS_SCTP_LOG(Error, "[{}] retransmission failure: T1-init", to_string(side_));
          handshake_failure_ = AssociationError{AssociationError::Kind::HandshakeFailed,
                                                text_of(make_error(ErrorKind::ErrHandshakeInitAck))};
          break;
        case TimerId::T1Cookie:
          QS_SCTP_LOG(Error, "[{}] retransmission failure: T1-cookie", to_string(side_));
          handshake_failure_ = AssociationError{AssociationError::Kind::HandshakeFailed,
                                                text_of(make_error(ErrorKind::ErrHandshakeCookieEcho))};
          break;
        case TimerId::T2Shutdown:
          QS_SCTP_LOG(Error, "[{}] retransmission failure: T2-shutdown", to_string(side_));
          break;
        case TimerId::T3Rtx:
          QS_SCTP_LOG(Error, "[{}] retransmission failure: T3-rtx (DATA)", to_string(side_));
          break;
        default:
          break;
      }
      continue;
    }

    switch (id) {
      case TimerId::T1Init:
        // A failed send is only logged; the timer is still restarted below, so the next expiry
        // tries again.
        if (auto r = send_init(); !r) {
          QS_SCTP_LOG(Debug, "[{}] failed to retransmit init (n_rtos={}): {}", to_string(side_), *n,
                      text_of(r.error()));
        }
        break;
      case TimerId::T1Cookie:
        if (auto r = send_cookie_echo(); !r) {
          QS_SCTP_LOG(Debug, "[{}] failed to retransmit cookie-echo (n_rtos={}): {}", to_string(side_), *n,
                      text_of(r.error()));
        }
        break;
      case TimerId::T2Shutdown:
        QS_SCTP_LOG(Debug, "[{}] retransmission of shutdown timeout (n_rtos={})", to_string(side_), *n);
        // One timer serves both closing states, so the state decides which chunk is repeated.
        if (state_ == AssociationState::ShutdownSent) will_send_shutdown_ = true;
        if (state_ == AssociationState::ShutdownAckSent) will_send_shutdown_ack_ = true;
        break;
      case TimerId::T3Rtx:
        ++n_t3_timeouts_;
        // ssthresh_ must be taken from cwnd_ before the window collapses to one MTU. With an MTU
        // of 1200, a cwnd_ of 20000 gives a threshold of 10000, while 6000 gives the floor of
        // 4800.
        ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
        cwnd_ = mtu_;
        QS_SCTP_LOG(Trace, "[{}] updated cwnd={} ssthresh={} inflight={} (RTO)", to_string(side_), cwnd_, ssthresh_,
                    inflight_queue_.byte_count());
        if (use_forward_tsn_) {
          advance_peer_ack_point_over_abandoned();
          if (sna32gt(advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_)) {
            // Set without asking forward_tsn_due, unlike after a SACK.
            will_send_forward_tsn_ = true;
            QS_SCTP_LOG(Debug, "[{}] on_retransmission_timeout {}: sna32GT({}, {})", to_string(side_),
                        will_send_forward_tsn_, advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_);
          }
        }
        QS_SCTP_LOG(Debug, "[{}] T3-rtx timed out: n_rtos={} cwnd={} ssthresh={}", to_string(side_), *n, cwnd_,
                    ssthresh_);
        inflight_queue_.mark_all_to_retransmit();
        will_retransmit_data_ = true;
        will_send_loss_probe_ = false;  // the retransmission is the probe
        // Probes follow the retransmission: should it be lost too, the
        // transfer need not wait for the doubled timeout.
        loss_probes_in_a_row_ = 0;
        break;
      case TimerId::Reconfig:
        will_retransmit_reconfig_ = true;
        break;
      case TimerId::Ack:
        break;
    }
    timers_.start(id, now, rto_);
  }
}

// Moves the point over the unbroken run of abandoned chunks right after it: from 10, with 11 and
// 12 abandoned and 13 not, it ends at 12. For ordered chunks forward_tsn_streams_ keeps the latest
// skipped sequence number of each stream, compared serially so that 0 replaces 65535.
void Association::advance_peer_ack_point_over_abandoned() {
  while (!inflight_queue_.empty()) {
    const ChunkPayloadData* c = inflight_queue_.get(advanced_peer_tsn_ack_point_ + 1);
    if (c == nullptr || !c->is_abandoned()) break;
    advanced_peer_tsn_ack_point_ = c->tsn;
    if (!c->unordered) {
      auto it = forward_tsn_streams_.find(c->stream_identifier);
      if (it == forward_tsn_streams_.end()) {
        forward_tsn_streams_.emplace(c->stream_identifier, c->stream_sequence_number);
      } else if (sna16lt(it->second, c->stream_sequence_number)) {
        it->second = c->stream_sequence_number;
      }
    }
  }
}

// A first sample of 100 ms gives srtt_ 100, rttvar_ 50 and an RTO of 300 before clamping. A second
// of 200 gives rttvar_ 62.5, srtt_ 112 after integer division, and 362. An srtt_ of zero counts as
// having no sample yet.
void Association::update_rto(uint64_t rtt) {
  rtt_measured_ = true;
  if (srtt_ == 0) {
    srtt_ = rtt;
    rttvar_ = double(rtt) / 2.0;
  } else {
    // The deviation is measured against the old srtt_, so rttvar_ has to be updated first.
    double diff = std::fabs(double(rtt) - double(srtt_));
    rttvar_ = (2.0 * diff + 6.0 * rttvar_) / 8.0;
    srtt_ = (rtt + 7 * srtt_) / 8;
  }
  double four_var = 4.0 * rttvar_;
  uint64_t var = 0;
  // Converting a double beyond the range of uint64_t is undefined behaviour, hence the check
  // before the cast.
  if (four_var >= 18446744073709551615.0) {
    var = UINT64_MAX;
  } else if (four_var > 0) {
    var = uint64_t(four_var);
  }
  // Saturates, because a wrapped sum would turn a huge timeout into a tiny one.
  uint64_t rto = srtt_ > UINT64_MAX - var ? UINT64_MAX : srtt_ + var;
  rto_ = std::clamp(rto, kRtoMinMs, kRtoMaxMs);
  QS_SCTP_LOG(Trace, "[{}] SACK: measured-rtt={} srtt={} new-rto={}", to_string(side_), rtt, srtt_, rto_);
}

}  // namespace qs::sctp
