// The peer connection's state, private to transport/peer. Everything here
// is touched only on the connection's strand, except `public_state` (read
// by handles from any thread).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "base/strand.h"
#include "transport/dtls/certificate.h"
#include "transport/ice/driver.h"
#include "transport/peer/dtls_transport.h"
#include "transport/peer/peer_connection.h"
#include "transport/rtp/stages.h"
#include "transport/sdp/sdp.h"
#include "transport/srtp/session.h"

namespace qs::peer {

// `send` and `receive` together give the four SDP directions: the defaults, false and true, mean
// recvonly; both true mean sendrecv, both false inactive.
struct Transceiver {
  MediaKind kind = MediaKind::Video;
  bool send = false;
  bool receive = true;
  std::string mid;  // once a description gave it one
  // Weak: the sender holds the connection.
  std::weak_ptr<RtpSender> sender;
  std::optional<TrackLocal> track;
  std::optional<rtp::StreamInfo> bound;  // bound to the chain as a local stream
};

struct OutboundCounters {
  OutboundRtpStats stats;
  rtp::ReceiveLog sent{1024};  // sequence numbers sent, to tell resends
};

// The track is shared, so a handle held elsewhere can outlive this entry.
struct RemoteStream {
  std::shared_ptr<TrackRemote> track;
  Sender<rtp::Packet> packets;
  InboundRtpStats stats;
  rtp::StreamInfo info;
};

enum class DtlsPhase : std::uint8_t { New, Connecting, Connected, Closed, Failed };

// Must be owned by a shared_ptr before init() runs: shared_from_this throws bad_weak_ptr inside
// the constructor, so set-up takes two steps. `io` and `clock` are references and have to outlive
// the object.
struct ConnectionImpl : std::enable_shared_from_this<ConnectionImpl> {
  ConnectionImpl(boost::asio::io_context& io, Clock& clock, Configuration config, MediaEngine media,
                 std::unique_ptr<rtp::Interceptor> chain, std::shared_ptr<EventHandler> handler,
                 dtls::Certificate certificate, ice::IceServerSet servers);

  // Set-up after construction (needs shared_from_this).
  void init();

  // --- descriptions (peer_connection.cpp)
  Result<Description> create_offer();
  Result<Description> create_answer();
  Result<void> set_local(Description d);
  Result<void> set_remote(Description d);
  Result<void> add_candidate(const IceCandidateInit& c);
  Result<void> restart_ice();
  sdp::LocalTransport local_transport() const;
  std::vector<sdp::LocalTrack> local_tracks() const;
  void ensure_ice(bool controlling);
  void start_gathering();
  void apply_remote_transport();
  Result<void> negotiate();
  void maybe_start_dtls();

  // --- events and state (peer_connection.cpp)
  void on_ice_state(ice::State s);
  void on_local_candidate(const ice::event::LocalCandidate& c);
  void on_dtls_connected(const dtls::Connected& c);
  void on_dtls_failed(const error::Error& e);
  void update_state();
  void close_now();
  StatsReport stats_report(const datachannel::ChannelsStats& channel_stats);

  // --- media (media.cpp)
  void bind_streams();
  Result<void> write_rtp(const TrackLocal& track, rtp::Packet packet);
  Result<void> write_rtcp(rtp::rtcp::Compound packets);
  void flush_writes();
  void flush_reads();
  void arm_chain_timer();
  void on_datagram(Bytes datagram);
  void on_rtp(Bytes datagram);
  void on_rtcp(Bytes datagram);
  void send_datagram(Bytes datagram);
  RemoteStream* remote_stream(std::uint32_t ssrc, std::uint8_t payload_type);
  transport::TransportContext transport_context() const;

  boost::asio::io_context& io;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  Clock& clock;
  Configuration config;
  MediaEngine media;
  std::unique_ptr<rtp::Interceptor> chain;
  // Held strongly: a handler that in turn holds the connection strongly forms a cycle, and neither
  // is freed.
  std::shared_ptr<EventHandler> handler;
  dtls::Certificate certificate;
  ice::IceServerSet servers;

  std::string ufrag;
  std::string pwd;
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 1;

  std::shared_ptr<ice::IceDriver> ice;
  bool controlling = false;
  bool gathering = false;
  ice::State ice_state = ice::State::New;
  std::vector<std::string> pending_candidates;  // before the agent exists
  bool remote_credentials_set = false;
  std::optional<transport::FourTuple> selected;

  // The transport keeps its callbacks as long as it lives, so a callback that captured this
  // connection strongly would keep both alive. The callbacks run on the executor given to the
  // transport, which has to be this strand if they are to touch these fields directly.
  std::shared_ptr<DtlsTransport> dtls;
  DtlsPhase dtls_phase = DtlsPhase::New;
  // Empty while undecided. In SDP an offer usually says actpass and the answer settles it: active
  // makes the answerer the DTLS client, passive the server.
  std::optional<dtls::Role> dtls_role;
  bool dtls_started = false;
  // Empty at first, since DTLS-SRTP derives its keys from the handshake.
  std::optional<srtp::Context> srtp;

  std::shared_ptr<datachannel::Connection> channels;
  bool channels_wanted = false;
  // 65536 is what RFC 8841 assumes when the remote description has no max-message-size attribute.
  std::uint64_t remote_max_message_size = 65536;
  datachannel::ChannelsStats last_channel_stats;

  std::vector<Transceiver> transceivers;
  // Empty until there is a description. Each description and its type are separate fields, so they
  // have to change together.
  std::optional<sdp::SessionDescription> local;
  std::optional<SdpType> local_type;
  std::optional<sdp::SessionDescription> remote;
  std::optional<SdpType> remote_type;
  bool negotiated = false;

  // Entries of a std::map do not move, so a pointer to one stays valid while others are added and
  // ends with its own erasure.
  std::map<std::uint32_t, RemoteStream> remote_streams;
  std::map<std::uint32_t, OutboundCounters> outbound;
  TransportStats counters;
  std::shared_ptr<DeadlineTimer> chain_timer;

  // `state` is the strand's own copy and `public_state` the one other threads read, atomically and
  // without a lock. A change must reach both, or handles go on seeing the old state.
  PeerConnectionState state = PeerConnectionState::New;
  std::atomic<PeerConnectionState> public_state{PeerConnectionState::New};
  bool closed = false;

};

}  // namespace qs::peer
