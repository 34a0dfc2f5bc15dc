// Test access to association internals (the association names this struct
// as a friend).
#pragma once

#include "transport/sctp/association.h"

namespace qs::sctp {

// Test access to association internals.
struct AssociationInternals {
  // The getters that return plain values give a snapshot taken at the call; read them again after
  // feeding packets or advancing time.
  static uint64_t n_fast_retrans(const Association& a) { return a.n_fast_retrans_; }
  static uint64_t n_t3_timeouts(const Association& a) { return a.n_t3_timeouts_; }
  static uint64_t n_loss_probes(const Association& a) { return a.n_loss_probes_; }
  static uint64_t n_lost_by_time(const Association& a) { return a.n_lost_by_time_; }
  static uint64_t n_datas_in(const Association& a) { return a.n_datas_in_; }
  static uint32_t cwnd(const Association& a) { return a.cwnd_; }
  static uint32_t rwnd(const Association& a) { return a.rwnd_; }
  static uint32_t ssthresh(const Association& a) { return a.ssthresh_; }
  static uint32_t mtu(const Association& a) { return a.mtu_; }
  static uint64_t rto(const Association& a) { return a.rto_; }
  static uint32_t peer_last_tsn(const Association& a) { return a.peer_last_tsn_; }
  static uint32_t my_next_tsn(const Association& a) { return a.my_next_tsn_; }
  static uint32_t cumulative_tsn_ack_point(const Association& a) { return a.cumulative_tsn_ack_point_; }
  static uint32_t advanced_peer_tsn_ack_point(const Association& a) { return a.advanced_peer_tsn_ack_point_; }
  static uint64_t received_bytes(const Association& a) { return a.received_bytes_; }
  // Calls the association's own calculation instead of reading a stored field, unlike rwnd()
  // above, which returns rwnd_ as it stands.
  static uint32_t receive_window(const Association& a) { return a.receive_window(); }
  static AckState ack_state(const Association& a) { return a.ack_state_; }
  // A reference, not a copy: it shows later changes and must not outlive the association. The same
  // holds for control_queue, inflight and forward_tsn_streams.
  static const TimerTable& timers(const Association& a) { return a.timers_; }
  static bool use_forward_tsn(const Association& a) { return a.use_forward_tsn_; }
  static size_t payload_queue_size(const Association& a) { return a.payload_queue_.size(); }
  static size_t inflight_size(const Association& a) { return a.inflight_queue_.size(); }
  static size_t control_queue_size(const Association& a) { return a.control_queue_.size(); }
  // Gives the queued packets themselves, for tests that look at what is waiting to be sent without
  // polling it out; control_queue_size is enough for a count.
  static const std::deque<Packet>& control_queue(const Association& a) { return a.control_queue_; }
  static uint16_t max_outbound_streams(const Association& a) { return a.max_outbound_streams_; }
  static uint16_t max_inbound_streams(const Association& a) { return a.max_inbound_streams_; }
  static uint16_t source_port(const Association& a) { return a.source_port_; }
  static uint16_t destination_port(const Association& a) { return a.destination_port_; }
  static size_t reconfigs(const Association& a) { return a.reconfigs_.size(); }
  static size_t reconfig_requests(const Association& a) { return a.reconfig_requests_.size(); }
  static size_t stream_count(const Association& a) { return a.streams_.size(); }
  // The setters write one field and nothing else. No related value is recomputed and no check is
  // applied, so a test can create a state that normal traffic would not reach and must keep the
  // fields consistent itself.
  static void set_cwnd(Association& a, uint32_t v) { a.cwnd_ = v; }
  static void set_rwnd(Association& a, uint32_t v) { a.rwnd_ = v; }
  static void set_rto(Association& a, uint64_t v) { a.rto_ = v; }
  static void set_ssthresh(Association& a, uint32_t v) { a.ssthresh_ = v; }
  static void set_partial_bytes_acked(Association& a, uint32_t v) { a.partial_bytes_acked_ = v; }
  static uint32_t partial_bytes_acked(const Association& a) { return a.partial_bytes_acked_; }
  static bool in_fast_recovery(const Association& a) { return a.in_fast_recovery_; }
  static uint32_t fast_recover_exit_point(const Association& a) { return a.fast_recover_exit_point_; }
  static bool will_retransmit_data(const Association& a) { return a.will_retransmit_data_; }
  static bool will_send_forward_tsn(const Association& a) { return a.will_send_forward_tsn_; }
  static uint32_t min_tsn2measure_rtt(const Association& a) { return a.min_tsn2measure_rtt_; }
  static uint64_t srtt(const Association& a) { return a.srtt_; }
  // A double, whereas srtt and rto are integers, so compare it with a tolerance.
  static double rttvar(const Association& a) { return a.rttvar_; }
  // Runs the association's real update from one measured round trip, where set_rto simply
  // overwrites the result.
  static void update_rto(Association& a, uint64_t rtt) { a.update_rto(rtt); }
  // Counts chunks, which differs from the number of messages when one message is split into
  // fragments.
  static uint64_t pending_chunks(const Association& a) { return a.pending_queue_.chunk_count(); }
  static const PayloadQueue& inflight(const Association& a) { return a.inflight_queue_; }
  // Overload resolution picks this one for a non-const association, which is what Harness::a
  // gives, so tests can alter queued chunks in place. Changes made here bypass the association's
  // own bookkeeping.
  static PayloadQueue& inflight(Association& a) { return a.inflight_queue_; }
  static const std::map<uint16_t, uint16_t>& forward_tsn_streams(const Association& a) { return a.forward_tsn_streams_; }
  static uint64_t n_sacks_in(const Association& a) { return a.n_sacks_in_; }
  static uint64_t n_ack_timeouts(const Association& a) { return a.n_ack_timeouts_; }
  // Looks the stream up without creating it: an unknown id gives nullptr and leaves the set of
  // streams as it was. The pointer refers to the live entry, so fetch it again after a step that
  // may remove the stream.
  static StreamState* stream_state(Association& a, uint16_t id) {
    auto it = a.streams_.find(id);
    return it == a.streams_.end() ? nullptr : &it->second;
  }
};


}  // namespace qs::sctp
