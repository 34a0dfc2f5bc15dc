// Stream reset with RE-CONFIG chunks: answering and performing the peer's
// Outgoing SSN Reset Requests (at once or once the peer's last DATA arrived),
// resetting our own outgoing side in reply, and sending and retransmitting our
// own requests.
#include "transport/sctp/association.h"
#include "transport/sctp/log.h"
#include "transport/sctp/serial.h"

namespace qs::sctp {

// Walks the one or two parameters of an incoming RE-CONFIG chunk in order and stops at the first
// that fails. A request from the peer waits in reconfig_requests_ under the peer's sequence number
// until its last TSN has been reached, and perform_waiting_peer_resets tries the waiting ones
// again. Our own requests live in reconfigs_ under our sequence numbers until a response names
// them, so they can be sent again when the Reconfig timer sets will_retransmit_reconfig_. Replies
// leave through the control queue, while gather_outbound_reconfig_packets writes new and repeated
// requests straight into the caller's output.
Result<void> Association::handle_reconfig(const ChunkReconfig& c) {
  QS_SCTP_LOG(Trace, "[{}] handle_reconfig", to_string(side_));
  if (c.param_a) QS_TRY(handle_reconfig_param(*c.param_a));
  if (c.param_b) QS_TRY(handle_reconfig_param(*c.param_b));
  return {};
}

namespace {
// A peer has at most one request outstanding (RFC 6525 section 5.1); this
// many waiting ones is already far more than any honest peer sends.
constexpr size_t kMaxWaitingPeerRequests = 16;
}  // namespace

Result<void> Association::handle_reconfig_param(const Param& p) {
  if (const auto* req = std::get_if<ParamOutgoingResetRequest>(&p)) {
    uint32_t rsn = req->reconfig_request_sequence_number;
    // A number already in the map passes even when the map is full, since it replaces its entry
    // and adds none.
    if (reconfig_requests_.size() >= kMaxWaitingPeerRequests && reconfig_requests_.count(rsn) == 0) {
      QS_SCTP_LOG(Warn, "[{}] too many waiting reset requests; refusing rsn={}", to_string(side_), rsn);
      queue_control(ChunkReconfig{Param{ParamReconfigResponse{rsn, ReconfigResult::ErrorRequestAlreadyInProgress}},
                                  std::nullopt});
      return {};
    }
    // Stored before the attempt: reset_streams_if_any erases the entry once performed, and a
    // request that must wait simply stays.
    reconfig_requests_[rsn] = *req;
    return reset_streams_if_any(*req);
  }
  if (const auto* resp = std::get_if<ParamReconfigResponse>(&p)) {
    reconfigs_.erase(resp->reconfig_response_sequence_number);
    // The timer covers all our requests together, so it stops only when the last one is answered.
    if (reconfigs_.empty()) timers_.stop(TimerId::Reconfig);
    return {};
  }
  return fail(ErrorKind::ErrParameterType);
}

Result<void> Association::reset_streams_if_any(const ParamOutgoingResetRequest& request) {
  ReconfigResult result;
  std::vector<uint16_t> reset;
  // Resetting earlier would cut off DATA the peer sent before its request. With sender_last_tsn
  // 100 and peer_last_tsn_ 98 the answer is InProgress; once 100 is reached the reset is done. The
  // serial comparison keeps this right when TSNs wrap.
  if (sna32lte(request.sender_last_tsn, peer_last_tsn_)) {
    QS_SCTP_LOG(Debug, "[{}] resetStream(): senderLastTSN={} <= peer_last_tsn={}", to_string(side_),
                request.sender_last_tsn, peer_last_tsn_);
    for (uint16_t id : request.stream_identifiers) {
      // Ids without a stream are passed over. If none is left, no request of our own follows, yet
      // the answer is still SuccessPerformed.
      if (streams_.count(id) == 0) continue;
      unregister_stream(id, AssociationError{AssociationError::Kind::ResetByPeer, {}});
      reset.push_back(id);
    }
    reconfig_requests_.erase(request.reconfig_request_sequence_number);
    result = ReconfigResult::SuccessPerformed;
  } else {
    QS_SCTP_LOG(Debug, "[{}] resetStream(): senderLastTSN={} > peer_last_tsn={}", to_string(side_),
                request.sender_last_tsn, peer_last_tsn_);
    result = ReconfigResult::InProgress;
  }
  if (!reset.empty()) {
    uint32_t rsn = my_next_rsn_++;
    // my_next_tsn_ - 1 is the last TSN we have assigned: with 501 next, the request names 500.
    ParamOutgoingResetRequest own{rsn, request.reconfig_request_sequence_number, my_next_tsn_ - 1, std::move(reset)};
    // The copy for retransmission must be taken before own is moved into the queue.
    reconfigs_[rsn] = ChunkReconfig{Param{own}, std::nullopt};
    queue_control(ChunkReconfig{Param{std::move(own)}, std::nullopt});
  }
  Packet response = make_packet(
      ChunkReconfig{Param{ParamReconfigResponse{request.reconfig_request_sequence_number, result}}, std::nullopt});
  QS_SCTP_LOG(Debug, "[{}] RESET RESPONSE: {}", to_string(side_), to_string(response));
  control_queue_.push_back(std::move(response));
  return {};
}

Result<void> Association::perform_waiting_peer_resets() {
  // A copy: performing a request takes it out of the map.
  std::vector<ParamOutgoingResetRequest> requests;
  for (const auto& [rsn, r] : reconfig_requests_) requests.push_back(r);
  // Requests that still cannot be performed stay in the map and queue another InProgress response
  // on each call.
  for (const auto& r : requests) QS_TRY(reset_streams_if_any(r));
  return {};
}

void Association::gather_outbound_reconfig_packets(std::vector<Bytes>& out, std::vector<uint16_t>& streams_to_reset,
                                                   Instant now) {
  bool ran = false;
  if (will_retransmit_reconfig_) {
    will_retransmit_reconfig_ = false;
    ran = true;
    QS_SCTP_LOG(Debug, "[{}] retransmit {} RECONFIG chunk(s)", to_string(side_), reconfigs_.size());
    // Repeats carry their original sequence numbers, because the stored chunks are sent unchanged.
    for (const auto& [rsn, chunk] : reconfigs_) {
      auto raw = marshal_control_chunk(chunk);
      if (!raw) {
        QS_SCTP_LOG(Warn, "[{}] failed to serialize a RECONFIG packet to be retransmitted", to_string(side_));
        continue;
      }
      out.push_back(std::move(*raw));
    }
  }
  if (!streams_to_reset.empty()) {
    ran = true;
    uint32_t rsn = my_next_rsn_++;
    QS_SCTP_LOG(Debug, "[{}] sending RECONFIG: rsn={} tsn={} streams={}", to_string(side_), rsn, my_next_tsn_ - 1,
                streams_to_reset.size());
    // The zero stands where a reset made in reply carries the peer's request number; this request
    // answers none.
    ParamOutgoingResetRequest req{rsn, 0, my_next_tsn_ - 1, streams_to_reset};
    ChunkReconfig chunk{Param{std::move(req)}, std::nullopt};
    auto raw = marshal_control_chunk(chunk);
    // Kept even when serializing failed, so the timer set below brings another attempt.
    reconfigs_[rsn] = std::move(chunk);
    if (!raw) {
      QS_SCTP_LOG(Warn, "[{}] failed to serialize a RECONFIG packet to be transmitted", to_string(side_));
    } else {
      out.push_back(std::move(*raw));
    }
  }
  if (ran && !reconfigs_.empty()) {
    timers_.set_deadline(TimerId::Reconfig,
                         now + std::chrono::milliseconds(backoff_ms(rto_, timers_.count(TimerId::Reconfig))));
  }
}

}  // namespace qs::sctp
