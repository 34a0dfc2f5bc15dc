// One SCTP association between viewer and host, carried inside DTLS; every
// data channel rides on it. A pure state machine: the caller hands it inbound
// packets with the current time and asks it for datagrams (`poll_transmit`),
// its next deadline (`poll_timeout`, `handle_timeout`) and events (`poll`).
// One owner calls it, one call at a time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "transport/sctp/bytes.h"
#include "transport/sctp/chunk.h"
#include "transport/sctp/error.h"
#include "transport/sctp/packet.h"
#include "transport/sctp/queues.h"
#include "transport/sctp/timer.h"
#include "transport/transport_context.h"

namespace qs::sctp {

using SocketAddr = qs::transport::SocketAddr;
using TransportContext = qs::transport::TransportContext;

enum class Side : uint8_t { Client = 0, Server = 1 };
const char* to_string(Side s);

enum class AssociationState : uint8_t {
  Closed = 0,
  CookieWait = 1,
  CookieEchoed = 2,
  Established = 3,
  ShutdownAckSent = 4,
  ShutdownPending = 5,
  ShutdownReceived = 6,
  ShutdownSent = 7,
};
const char* to_string(AssociationState s);

enum class AckState : uint8_t { Idle = 0, Immediate = 1, Delay = 2 };
const char* to_string(AckState s);

// Why an association or a stream ended.
struct AssociationError {
  enum class Kind : uint8_t { HandshakeFailed, TransportError, AbortedByPeer, ClosedByPeer, ResetByPeer, TimedOut, Closed };
  Kind kind = Kind::Closed;
  std::string text;  // HandshakeFailed only
  std::string to_string() const;
  friend bool operator==(const AssociationError&, const AssociationError&) = default;
};

enum class ReliabilityType : uint8_t { Reliable = 0, Rexmit = 1, Timed = 2 };
const char* to_string(ReliabilityType t);

namespace stream_event {
struct Incoming { uint16_t id; friend bool operator==(const Incoming&, const Incoming&) = default; };
struct DataReady { uint16_t id; friend bool operator==(const DataReady&, const DataReady&) = default; };
struct BufferedAmountLow { uint16_t id; friend bool operator==(const BufferedAmountLow&, const BufferedAmountLow&) = default; };
struct BufferedAmountHigh { uint16_t id; friend bool operator==(const BufferedAmountHigh&, const BufferedAmountHigh&) = default; };
struct BytesAcknowledged {
  uint16_t id;
  int64_t bytes;
  friend bool operator==(const BytesAcknowledged&, const BytesAcknowledged&) = default;
};
}  // namespace stream_event
using StreamEvent = std::variant<stream_event::Incoming, stream_event::DataReady, stream_event::BufferedAmountLow,
                                 stream_event::BufferedAmountHigh, stream_event::BytesAcknowledged>;

namespace event {
struct HandshakeFailed { AssociationError reason; friend bool operator==(const HandshakeFailed&, const HandshakeFailed&) = default; };
struct Connected { friend bool operator==(const Connected&, const Connected&) = default; };
struct StreamClosed {
  AssociationError reason;
  uint16_t id;
  friend bool operator==(const StreamClosed&, const StreamClosed&) = default;
};
struct DataArrived { friend bool operator==(const DataArrived&, const DataArrived&) = default; };
}  // namespace event
using Event = std::variant<event::HandshakeFailed, event::Connected, event::StreamClosed, StreamEvent, event::DataArrived>;

// Shared, read-only after creation.
struct TransportConfig {
  uint64_t max_init_retransmits = 8;
  // No limit by default: a COOKIE ECHO goes out only once the peer has
  // answered our INIT, and a peer that then got it is established. Giving up
  // because its COOKIE ACKs were lost would leave it established and us
  // failed; the echo goes on at the backed-off interval (at most 60 s) until
  // its answer arrives or the owner closes the association, as DATA does.
  uint64_t max_cookie_echo_retransmits = UINT64_MAX;
  uint64_t max_shutdown_retransmits = UINT64_MAX;
  uint64_t max_data_retransmits = UINT64_MAX;
  uint64_t max_reconfig_retransmits = 5;
  uint64_t max_ack_retransmits = 5;
  uint32_t max_receive_buffer_size = 1048576;
  uint32_t max_message_size = 262144;
  uint16_t max_outbound_streams = 65535;
  uint16_t max_inbound_streams = 65535;
};

struct ServerConfig {
  std::shared_ptr<const TransportConfig> transport;
  uint32_t concurrent_associations = 100000;
  static std::shared_ptr<const ServerConfig> make(TransportConfig transport);
};

struct ClientConfig {
  std::shared_ptr<const TransportConfig> transport;
  static std::shared_ptr<const ClientConfig> make(TransportConfig transport);
};

// One inbound datagram for an association.
struct DatagramEvent {
  Instant now;
  TransportContext context;
  PartialDecode packet;
};

// Datagrams to send, in order.
struct Transmit {
  Instant now;
  TransportContext context;
  std::vector<Bytes> datagrams;
};

// Per-stream state, kept by the association.
struct StreamState {
  StreamState(uint16_t id, uint32_t max_payload_size, Side side, PayloadProtocolIdentifier default_ppi);

  ReassemblyQueue reassembly_queue;
  uint64_t buffered_amount = 0;
  uint64_t buffered_amount_low = 0;
  uint64_t buffered_amount_high = 4294967295u;
  PayloadProtocolIdentifier default_payload_type;
  uint32_t max_payload_size;
  uint32_t reliability_value = 0;
  uint16_t stream_identifier;
  uint16_t next_ssn_out = 0;
  Side side;
  bool unordered = false;
  ReliabilityType reliability_type = ReliabilityType::Reliable;
  bool readable = true;
  bool writable = true;

  struct Packetized {
    std::vector<ChunkPayloadData> chunks;
    bool crossed_high = false;
  };
  Packetized packetize(const Bytes& message, PayloadProtocolIdentifier ppi);
  // True when the buffered amount fell from above the low threshold to at or
  // below it.
  bool on_buffer_released(int64_t bytes);
};

class Stream;

// What a COOKIE ECHO carrying our cookie does to an association whose own
// handshake was under way when the cookie was issued (RFC 4960 section
// 5.2.4, table 2): `Restart` (A) the peer restarted, `Collision` (B) both
// sides started and the peer's tag comes from the cookie, `Stale` (C) an old
// cookie, `Confirm` (D) the tags match; anything else is discarded.
enum class CookieAction : uint8_t { Restart, Collision, Stale, Confirm, Discard };

// The tags the cookie was issued with (its own and the peer's, and the
// association's tags at that moment, the tie-tags), against the association's
// tags now.
struct CookieTags {
  uint32_t local_tag = 0;
  uint32_t peer_tag = 0;
  uint32_t local_tie_tag = 0;
  uint32_t peer_tie_tag = 0;
};
CookieAction cookie_action(const CookieTags& cookie, uint32_t my_tag, uint32_t peer_tag);

class Association {
 public:
  Association(std::shared_ptr<const ServerConfig> server_config, std::shared_ptr<const TransportConfig> config,
              uint32_t max_payload_size, uint32_t local_aid, SocketAddr peer_addr, SocketAddr local_addr,
              Instant now);

  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  Association(Association&&) = default;
  Association& operator=(Association&&) = default;

  // One inbound datagram.
  void handle_event(DatagramEvent event);
  // Datagrams due now, if any.
  std::optional<Transmit> poll_transmit(Instant now);
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);
  std::optional<Event> poll();
  // True once, after the association closed: its endpoint bookkeeping can go.
  bool poll_endpoint_event();

  Result<Stream> open_stream(uint16_t stream_identifier, PayloadProtocolIdentifier default_payload_type);
  Result<Stream> stream(uint16_t stream_identifier);
  // Identifiers of streams the peer opened, oldest first.
  std::optional<uint16_t> accept_stream();
  // The messages that were complete on a readable stream when the peer reset
  // it, oldest first: read them after the stream's StreamClosed event, so
  // that what the peer sent before closing is not lost.
  std::optional<Chunks> read_after_reset(uint16_t stream_identifier);

  void close(AssociationError reason);
  // Graceful end (RFC 4960 section 9.2): queued and outstanding data are
  // delivered, then SHUTDOWN, SHUTDOWN ACK and SHUTDOWN COMPLETE close it.
  Result<void> shutdown();

  Side side() const { return side_; }
  AssociationState state() const { return state_; }
  bool is_established() const { return state_ == AssociationState::Established; }
  uint32_t my_verification_tag() const { return my_verification_tag_; }
  uint32_t peer_verification_tag() const { return peer_verification_tag_; }
  // True once an INIT was answered (the server issued its state cookie).
  bool answered_init() const { return issued_cookie_.has_value(); }
  const SocketAddr& peer_addr() const { return peer_addr_; }
  uint32_t max_payload_size() const { return max_payload_size_; }
  uint32_t max_message_size() const { return max_message_size_; }
  uint64_t rtt_ms() const { return srtt_; }
  uint64_t bytes_in_flight() const { return inflight_queue_.byte_count(); }
  uint64_t pending_bytes() const { return pending_queue_.byte_count(); }

 private:
  friend class Stream;
  friend struct AssociationInternals;  // unit tests

  struct ChunkResult {
    std::vector<Packet> packets;
  };

  // set-up, dispatch and control (association.cpp)
  void set_state(AssociationState s);
  // Our INIT or INIT ACK (with the state cookie), both listing RE-CONFIG and
  // FORWARD TSN as supported.
  ChunkInit make_init(bool ack, std::optional<Bytes> cookie) const;
  Result<void> send_init();
  Result<void> send_cookie_echo();
  Packet make_packet(Chunk chunk) const;
  Result<Bytes> marshal_control_chunk(const Chunk& chunk) const;
  void unregister_stream(uint16_t id, const AssociationError& reason);
  Result<void> handle_inbound(const Packet& p, Instant now);
  Result<void> handle_chunk(const Packet& p, const Chunk& c, Instant now);
  Result<void> handle_init(const Packet& p, const ChunkInit& init);
  Result<void> handle_init_ack(const Packet& p, const ChunkInit& ack);
  // The peer's INIT while our own INIT or COOKIE ECHO is outstanding.
  void answer_colliding_init(const Packet& p, const ChunkInit& init);
  // Takes the peer's tag, initial TSN, window, stream counts and extensions
  // from its INIT (received, or the one our cookie stands for).
  void adopt_peer_init(const ChunkInit& init, const char* what);
  void handle_cookie_echo(const ChunkCookieEcho& c);
  // A COOKIE ECHO with our cookie ends the handshake.
  void establish_by_cookie();
  void handle_cookie_ack(Instant now);
  void handle_heartbeat(const ChunkHeartbeat& c);
  Result<void> handle_abort(const ChunkAbort& c);
  void handle_shutdown();
  void handle_shutdown_ack();
  void handle_shutdown_complete();
  void gather_outbound_shutdown_packets(std::vector<Bytes>& out, Instant now);
  StreamState& create_stream(uint16_t id, PayloadProtocolIdentifier ppi);
  void queue_control(Chunk chunk);

  // outbound data (association_outbound.cpp)
  Result<void> send_payload_data(std::vector<ChunkPayloadData> chunks);
  void gather_data_packets_to_retransmit(std::vector<Bytes>& out, Instant now);
  void note_retransmission(ChunkPayloadData& c, Instant now);
  std::optional<ChunkPayloadData> move_pending_data_chunk_to_inflight_queue(bool beginning, bool unordered,
                                                                            Instant now);
  void gather_outbound_data(std::vector<Bytes>& out, std::vector<uint16_t>& streams_to_reset, Instant now);
  void bundle_data_chunks_into_packets(std::vector<Bytes>& out, std::vector<ChunkPayloadData>& chunks);
  void gather_outbound_fast_retransmission_packets(std::vector<Bytes>& out, Instant now);
  // Loss probes: while chunks are outstanding and no SACK has told of
  // progress for a probe timeout (twice the smoothed RTT, longer when one
  // packet is outstanding and its SACK may be delayed), the earliest
  // outstanding chunk goes out again with the SACK-IMMEDIATELY flag, so that
  // a lost retransmission or a lost last packet is repaired long before
  // T3-rtx. Probes go on after T3-rtx (should its retransmission be lost
  // too, the transfer need not wait for the doubled timeout), at spacings
  // that double with each of its expiries.
  void arm_loss_probe(Instant now);
  uint64_t loss_probe_timeout_ms(uint64_t outstanding) const;
  void gather_outbound_loss_probe(std::vector<Bytes>& out, Instant now);
  void gather_outbound_forward_tsn_packets(std::vector<Bytes>& out, Instant now);
  // Whether a SACK that leaves the peer behind the advanced ack point calls
  // for a FORWARD TSN now.
  bool forward_tsn_due(Instant now) const;
  void gather_outbound_reconfig_packets(std::vector<Bytes>& out, std::vector<uint16_t>& streams_to_reset,
                                        Instant now);
  void check_partial_reliability_status(ChunkPayloadData& c, Instant now);
  void advance_peer_ack_point_over_abandoned();

  // inbound data (association_inbound.cpp)
  Result<void> handle_data(const ChunkPayloadData& d, Instant now);
  Result<void> handle_peer_last_tsn_and_acknowledgement(bool immediate_sack);
  Result<void> handle_forward_tsn(const ChunkForwardTsn& c);
  void gather_outbound_sack_packets(std::vector<Bytes>& out);
  uint32_t receive_window() const;
  // After the application read: asks for a SACK when the window has opened
  // well past what the last SACK advertised.
  void maybe_update_window();
  void reset_oversized_stream(StreamState& s);
  // Applies `f` to a stream's reassembly queue, keeping the received-byte
  // total in step.
  template <class F>
  auto with_reassembly(StreamState& s, F&& f);

  // SACK processing (association_sack.cpp), in its steps.
  struct SackProgress {
    uint32_t highest_newly_acked = 0;  // starts at the SACK's cumulative TSN
    uint64_t acked_total = 0;
    std::map<uint16_t, int64_t> acked_by_stream;
    // The latest send time of a first transmission newly acknowledged.
    std::optional<Instant> latest_sent_acked;
    void acknowledged(uint16_t stream, size_t bytes) {
      acked_by_stream[stream] += int64_t(bytes);
      acked_total += bytes;
    }
    void dated(const ChunkPayloadData& c) {
      if (c.nsent != 1 || !c.sent_at) return;
      if (!latest_sent_acked || *latest_sent_acked < *c.sent_at) latest_sent_acked = c.sent_at;
    }
  };
  Result<void> handle_sack(const ChunkSelectiveAck& sack, Instant now);
  Result<void> acknowledge_up_to_cumulative(uint32_t cum, Instant now, SackProgress& progress);
  Result<void> acknowledge_gap_blocks(const ChunkSelectiveAck& sack, Instant now, SackProgress& progress);
  bool advance_cumulative_point(uint32_t cum, uint64_t acked_total, Instant now);
  void notify_acknowledged_streams(const SackProgress& progress);
  void update_peer_window(uint32_t advertised);
  Result<void> count_missing_reports(uint32_t cum, uint32_t htna, bool advanced);
  void mark_lost_sent_before(const SackProgress& progress, Instant now);
  // Marks lost the chunks sent no later than the newest first transmission
  // acknowledged that are still unacknowledged a reorder window after it
  // would have been, and sets the reorder deadline for those not yet due.
  void detect_lost_by_time(Instant now);
  uint64_t reorder_window_ms() const;
  void enter_fast_recovery(uint32_t exit_point);
  void after_sack(AssociationState state_at_start, Instant now);
  void sample_rtt(const ChunkPayloadData& c, Instant now);
  void update_rto(uint64_t rtt_ms);

  // stream reset (association_reconfig.cpp)
  Result<void> handle_reconfig(const ChunkReconfig& c);
  Result<void> handle_reconfig_param(const Param& p);
  // Performs a peer request once the peer's last DATA before it has arrived,
  // resetting our outgoing side of its streams in reply (or the peer's
  // channels would never finish closing), and answers it either way.
  Result<void> reset_streams_if_any(const ParamOutgoingResetRequest& request);
  // The waiting peer requests, again: called when the cumulative TSN moved.
  Result<void> perform_waiting_peer_resets();


  // Identity and addressing
  Side side_;
  AssociationState state_ = AssociationState::Closed;
  SocketAddr peer_addr_;
  SocketAddr local_addr_;
  uint16_t source_port_ = 0;
  uint16_t destination_port_ = 0;
  uint32_t my_verification_tag_;
  uint32_t peer_verification_tag_ = 0;
  uint16_t max_outbound_streams_;
  uint16_t max_inbound_streams_;
  uint32_t max_payload_size_;
  uint32_t mtu_;
  uint32_t max_message_size_;
  uint32_t max_receive_buffer_size_;

  // Sequence numbers
  uint32_t my_next_tsn_;
  uint32_t cumulative_tsn_ack_point_;
  uint32_t advanced_peer_tsn_ack_point_;
  uint32_t min_tsn2measure_rtt_;
  uint32_t my_next_rsn_;
  uint32_t peer_last_tsn_ = 0;

  // Congestion control
  uint32_t cwnd_;
  uint32_t rwnd_ = 0;
  uint32_t ssthresh_ = 0;
  uint32_t partial_bytes_acked_ = 0;
  uint32_t fast_recover_exit_point_ = 0;
  bool in_fast_recovery_ = false;

  // Round-trip timing
  uint64_t srtt_ = 0;
  bool rtt_measured_ = false;
  double rttvar_ = 0;
  uint64_t rto_ = 3000;

  // Queues and tables
  PayloadQueue payload_queue_;
  PayloadQueue inflight_queue_;
  PendingQueue pending_queue_;
  std::deque<Packet> control_queue_;
  std::deque<uint16_t> incoming_streams_;
  std::deque<Event> events_;
  std::map<uint16_t, StreamState> streams_;
  std::map<uint16_t, std::deque<Chunks>> after_reset_;
  std::map<uint16_t, uint16_t> forward_tsn_streams_;
  std::map<uint32_t, ChunkReconfig> reconfigs_;
  std::map<uint32_t, ParamOutgoingResetRequest> reconfig_requests_;
  uint64_t received_bytes_ = 0;  // sum of the streams' reassembly byte counts
  uint32_t advertised_window_ = 0;  // a_rwnd of the last SACK sent

  // Handshake
  // Our INIT, kept until the handshake ends: a colliding INIT of the peer
  // is answered with the same parameters.
  std::optional<ChunkInit> stored_init_;
  std::optional<Bytes> issued_cookie_;
  // What the issued cookie stands for when it answered an INIT that
  // collided with our own handshake: the peer's INIT, its ports and the
  // tags. The cookie on the wire stays a random token; these stay here.
  struct CollidingInit {
    ChunkInit init;
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    CookieTags tags;
  };
  std::optional<CollidingInit> colliding_init_;
  std::optional<Bytes> cookie_echo_;
  // When the COOKIE ECHO went out, while its first transmission may still
  // be answered: the COOKIE ACK then gives the first RTT sample.
  std::optional<Instant> cookie_echo_sent_at_;
  std::optional<AssociationError> handshake_failure_;

  TimerTable timers_;

  bool will_send_shutdown_ = false;
  bool will_send_shutdown_ack_ = false;
  bool will_send_shutdown_complete_ = false;
  bool will_send_forward_tsn_ = false;
  // The last FORWARD TSN sent: its new cumulative TSN and when it went. A SACK
  // that arrives within a round trip of it was sent before the peer saw it.
  std::optional<uint32_t> forward_tsn_sent_point_;
  Instant forward_tsn_sent_at_{};
  bool will_retransmit_fast_ = false;
  bool fast_retransmit_left_ = false;  // chunks marked for it that did not fit the window
  bool will_send_loss_probe_ = false;
  bool data_sent_ = false;  // DATA left in this poll_transmit
  // The last DATA packet sent asked for an immediate SACK (the I bit).
  bool last_data_asked_immediate_sack_ = false;
  std::optional<Instant> last_data_sent_at_;
  std::optional<Instant> loss_probe_deadline_;
  // Loss by time: the send time of the newest first transmission
  // acknowledged, when the SACK that acknowledged it arrived, and the TSN
  // above the chunks it may show lost (the highest one acknowledged). The
  // deadline is when the earliest chunk sent before it and still
  // unacknowledged counts as lost.
  std::optional<Instant> newest_acked_sent_at_;
  Instant newest_acked_arrived_at_{};
  std::optional<uint32_t> newest_acked_limit_;
  std::optional<Instant> reorder_deadline_;
  uint32_t loss_probes_in_a_row_ = 0;
  bool will_retransmit_reconfig_ = false;
  bool will_retransmit_data_ = false;
  bool use_forward_tsn_ = false;
  bool delayed_ack_triggered_ = false;
  bool immediate_ack_triggered_ = false;
  bool endpoint_event_pending_ = false;
  AckState ack_state_ = AckState::Idle;

  // Statistics
  uint64_t n_datas_in_ = 0;
  uint64_t n_sacks_in_ = 0;
  uint64_t n_t3_timeouts_ = 0;
  uint64_t n_ack_timeouts_ = 0;
  uint64_t n_fast_retrans_ = 0;
  uint64_t n_loss_probes_ = 0;
  uint64_t n_lost_by_time_ = 0;
};

// A byte source holding one shared buffer (the message of a write).
class BytesChunk {
 public:
  explicit BytesChunk(Bytes bytes) : bytes_(std::move(bytes)) {}
  size_t remaining() const { return bytes_.size(); }
  Bytes take() { return std::exchange(bytes_, Bytes()); }

 private:
  Bytes bytes_;
};

// A short-lived handle on one stream: used only while the caller holds the
// association.
class Stream {
 public:
  Stream(Association& association, uint16_t stream_identifier)
      : association_(&association), stream_identifier_(stream_identifier) {}

  uint16_t stream_identifier() const { return stream_identifier_; }

  // Writes one message; returns its length.
  Result<size_t> write_chunk_with_ppi(const Bytes& data, PayloadProtocolIdentifier ppi);
  // Writes the whole content of a byte source (anything with `remaining()`
  // and `take()` giving one shared buffer) as one message.
  template <class Source>
  Result<size_t> write_source(Source& source, PayloadProtocolIdentifier ppi) {
    QS_TRY(check_write(source.remaining()));
    return write_checked(source.take(), ppi);
  }
  // The next complete message, if any.
  Result<std::optional<Chunks>> read_sctp();
  bool is_writable() const;
  Result<void> set_reliability_params(bool unordered, ReliabilityType type, uint32_t value);
  Result<void> set_buffered_amount_low_threshold(uint64_t threshold);
  Result<void> set_buffered_amount_high_threshold(uint64_t threshold);
  Result<uint64_t> buffered_amount() const;
  // Ends both directions: the peer is asked to reset the stream.
  Result<void> close();
  // Ends reading; writing stays possible.
  Result<void> stop();

 private:
  StreamState* state() const;
  // The refusals of a write of `length` bytes, in order.
  Result<void> check_write(size_t length) const;
  Result<size_t> write_checked(const Bytes& data, PayloadProtocolIdentifier ppi);
  Association* association_;
  uint16_t stream_identifier_;
};

}  // namespace qs::sctp

namespace qs::sctp {

template <class F>
auto Association::with_reassembly(StreamState& s, F&& f) {
  uint64_t before = s.reassembly_queue.byte_count();
  auto keep = [&] {
    uint64_t after = s.reassembly_queue.byte_count();
    received_bytes_ = received_bytes_ + after - before;
  };
  if constexpr (std::is_void_v<decltype(f(s.reassembly_queue))>) {
    f(s.reassembly_queue);
    keep();
  } else {
    auto r = f(s.reassembly_queue);
    keep();
    return r;
  }
}

}  // namespace qs::sctp
