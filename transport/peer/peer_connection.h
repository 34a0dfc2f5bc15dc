// The peer connection of our WebRTC stack: one ICE transport carrying
// everything (BUNDLE with rtcp-mux): DTLS for the data channels' SCTP
// association and the SRTP keys, SRTP for the media, each received datagram
// told apart by its first byte (STUN, DTLS, RTP, RTCP). The media passes the
// caller's interceptor chain both ways.
//
//   auto pc = (co_await PeerConnection::create(io, clock, config, std::move(media), interceptors, handler)).value();
//   auto sender = (co_await pc->add_track(track)).value();   // caller-chosen SSRC
//   auto offer = co_await pc->create_offer();     // or: set_remote_description(offer), create_answer()
//   co_await pc->set_local_description(*offer);   // gathering starts; candidates reach the handler
//   co_await pc->set_remote_description(answer);  // DTLS starts once ICE connects
//   co_await pc->add_ice_candidate(trickled);
//   sender->write_rtp(packet);                    // chain -> SRTP -> the selected pair
//   co_await pc->close();
// (Calls that take arguments by value are made apart from their co_await:
// `auto t = pc->add_track(track); co_await std::move(t);`; see base/async.h.)
//
// Events go to the `EventHandler` on the connection's strand, in order; a
// handler only queues them (it must not block or wait on the connection).
// States: new -> connecting (ICE checks or the DTLS handshake running) ->
// connected (ICE connected and DTLS done) <-> disconnected (ICE lost the
// path for a while) -> failed (ICE gave up or DTLS failed); closed after
// close() or the peer's DTLS close_notify.
//
// One strand of the caller's io_context drives the connection: every
// operation and every packet of it runs there, and no step blocks (host
// names of ICE servers are resolved on the blocking pool at creation).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/result.h"
#include "transport/datachannel/connection.h"
#include "transport/ice/driver.h"
#include "transport/ice/ice_servers.h"
#include "transport/ice/mdns.h"
#include "transport/peer/media_engine.h"
#include "transport/peer/stats.h"
#include "transport/rtp/interceptor.h"
#include "transport/rtp/packet.h"
#include "transport/socket_addr.h"

namespace boost::asio {
class io_context;
}

namespace qs::peer {

enum class SdpType : std::uint8_t { Offer, Answer };
const char* to_string(SdpType t);  // "offer", "answer"

struct Description {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// A trickled candidate in its signalling form.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." ("" marks the end of candidates)
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

enum class PeerConnectionState : std::uint8_t { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* to_string(PeerConnectionState s);

// A track we send: RTP packets the caller makes (its own SSRC, payload
// type, sequence numbers and timestamps) written through the sender.
struct TrackLocal {
  MediaKind kind = MediaKind::Video;
  std::string id;         // track id ("screen")
  std::string stream_id;  // ("quillstone")
  std::string label;
  std::uint32_t ssrc = 0;  // caller-chosen, not 0
  // The repair stream when FlexFEC is negotiated; drawn at random when
  // absent and a FlexFEC codec of the kind is registered.
  std::optional<std::uint32_t> fec_ssrc;
  CodecParameters codec;  // the codec the track carries
};

// What the answer settled for one sender.
struct SenderParameters {
  bool negotiated = false;
  std::string mid;
  std::vector<CodecParameters> codecs;  // with the negotiated payload types
  std::vector<HeaderExtension> header_extensions;
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> fec_ssrc;  // when FlexFEC was negotiated
};

struct ConnectionImpl;

class RtpSender {
 public:
  RtpSender(std::shared_ptr<ConnectionImpl> connection, TrackLocal track);
  const TrackLocal& track() const { return track_; }
  // The track's SSRCs: the media SSRC, then the FlexFEC one when negotiated.
  std::vector<std::uint32_t> ssrcs() const;
  // Empty (`negotiated` false) until the descriptions are both applied.
  SenderParameters parameters() const;
  // Queues one packet for the chain, SRTP and the wire; never waits. Packets
  // before the connection is up, or of a section the answer rejected, are
  // dropped (counted in the stats). Fails only after close.
  Result<void> write_rtp(rtp::Packet packet);
  // The same for RTCP the caller makes (a PLI, a FlexFEC report ...).
  Result<void> write_rtcp(rtp::rtcp::Compound packets);

 private:
  friend struct ConnectionImpl;
  void set_parameters(SenderParameters p);

  std::shared_ptr<ConnectionImpl> connection_;
  TrackLocal track_;
  mutable std::mutex mu_;
  SenderParameters parameters_;
};

// A stream the peer sends us: its packets after SRTP and the chain.
class TrackRemote {
 public:
  struct Info {
    MediaKind kind = MediaKind::Video;
    std::string mid;
    std::string id;         // from the peer's msid, when given
    std::string stream_id;  // likewise
    std::uint32_t ssrc = 0;
    CodecParameters codec;  // of the first packet's payload type
  };
  TrackRemote(Info info, Receiver<rtp::Packet> packets) : info_(std::move(info)), packets_(std::move(packets)) {}
  const Info& info() const { return info_; }
  MediaKind kind() const { return info_.kind; }
  std::uint32_t ssrc() const { return info_.ssrc; }
  // The next packet; none once the connection has closed. Packets that the
  // reader does not take in time are dropped beyond `kQueuedPackets`.
  Task<std::optional<rtp::Packet>> read_rtp() { return packets_.recv(); }
  static constexpr std::size_t kQueuedPackets = 1024;

 private:
  Info info_;
  Receiver<rtp::Packet> packets_;
};

// The connection's events, called on its strand, in order.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_ice_candidate(const IceCandidateInit&) {}
  virtual void on_connection_state(PeerConnectionState) {}
  // A channel the peer opened.
  virtual void on_data_channel(std::shared_ptr<datachannel::DataChannel>) {}
  // The first packet of a stream the peer sends.
  virtual void on_track(std::shared_ptr<TrackRemote>) {}
};

struct Configuration {
  std::vector<ice::IceServer> ice_servers;
  // Local addresses the ICE agent binds ("0.0.0.0:0", "127.0.0.1:0",
  // "192.0.2.1:47821"). Empty: every IPv4 and IPv6 address.
  std::vector<transport::SocketAddr> bind_list;
  // Offer and use relayed candidates only (the "relay" transport policy).
  bool relay_only = false;
  // Gather loopback host candidates from wildcard binds (tests, and a
  // `--bind` on loopback, need them).
  bool loopback_candidates = false;
  // Remote candidates named "<uuid>.local" are resolved by multicast DNS
  // with this setting (where the queries go, the time-out); unset, such
  // candidates are left out and the peer is reached only through the
  // addresses its checks come from. Programs set `ice::MdnsConfig{}`;
  // tests point `groups` at a loopback responder.
  std::optional<ice::MdnsConfig> mdns;
  // Packets per SSRC the SRTP receiver remembers (late NACK resends).
  std::size_t srtp_replay_window = 1024;
  // Data channels: our a=max-message-size and the awaited sends' buffer.
  std::uint64_t max_message_size = 262144;
  std::uint64_t send_buffer_limit = 1 << 20;
  // Outgoing datagrams for which this returns true are not sent (a lossy
  // network in tests and diagnostics). Called on the strand.
  std::function<bool(ByteView)> drop_outgoing;
  // Called for each UDP socket the ICE agent binds and closes (buffer
  // sizes, a record of the session's own sockets); empty: nothing.
  ice::SocketHook socket_hook;
};

struct DataChannelInit {
  std::string label;
  std::string protocol;
  datachannel::Reliability reliability;
  std::optional<std::uint16_t> negotiated_id;
};

class PeerConnection {
 public:
  // The certificate, the credentials and the ICE servers (resolved on the
  // blocking pool). `interceptors` builds this connection's chain.
  static Task<Result<std::shared_ptr<PeerConnection>>> create(boost::asio::io_context& io, Clock& clock,
                                                              Configuration config, MediaEngine media,
                                                              rtp::Registry interceptors,
                                                              std::shared_ptr<EventHandler> handler);
  ~PeerConnection();

  // A sending track: a send-receive transceiver of its kind (a later offer
  // or answer carries it). Fails for SSRC 0 or one in use, a codec the
  // media engine lacks, and after close.
  Task<Result<std::shared_ptr<RtpSender>>> add_track(TrackLocal track);
  // A transceiver without a track ("recvonly" by default).
  Task<Result<void>> add_transceiver(MediaKind kind, bool send = false, bool receive = true);
  // A channel, announced once the association is up (the first channel
  // adds the application section to the next offer).
  Task<Result<std::shared_ptr<datachannel::DataChannel>>> create_data_channel(DataChannelInit init);

  Task<Result<Description>> create_offer();
  // Needs the remote offer.
  Task<Result<Description>> create_answer();
  Task<Result<void>> set_local_description(Description description);
  Task<Result<void>> set_remote_description(Description description);
  // Needs the remote description; an empty candidate ends the remote ones.
  Task<Result<void>> add_ice_candidate(IceCandidateInit candidate);

  // New local credentials; the next offer restarts ICE.
  Task<Result<void>> restart_ice();

  // RTCP the receiving side makes about the streams it gets (a PLI asking
  // for a keyframe): through the chain, SRTP and the wire, like
  // `RtpSender::write_rtcp`; never waits. Fails only after close.
  Result<void> write_rtcp(rtp::rtcp::Compound packets);

  Task<StatsReport> get_stats();
  PeerConnectionState connection_state() const;
  // Ends DTLS (close_notify), the association, ICE and the sockets; the
  // handler hears `closed`. Harmless twice.
  Task<void> close();

 private:
  explicit PeerConnection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ConnectionImpl> impl_;
};

}  // namespace qs::peer
