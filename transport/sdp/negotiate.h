// Offer/answer (RFC 3264, RFC 8829 in spirit): what the peer connection calls
// to answer a remote offer and to make its own offers.
//
// An answer takes, per offered media section:
// - the codecs both sides have (name ignoring ASCII case, clock rate,
//   channels, and for H.264 the packetization mode and profile, for H.265 the
//   profile), in the offer's order and with the offerer's payload types; the
//   format parameters are our own (they state what we accept), the feedback
//   is what both sides listed;
// - the header extensions both sides know, with the offerer's ids;
// - the direction RFC 3264 allows: we send only where the offerer receives,
//   and receive only where it sends;
// - our ICE credentials, fingerprint and DTLS role (active to an actpass
//   offer), rtcp-mux and rtcp-rsize where offered, our sending track;
// - for the data-channel section, our SCTP port and message size, in the
//   form the offer used (a=sctp-port, or the older a=sctpmap with the port
//   as the m= line's format).
// A section with nothing in common is rejected (port 0, inactive) and left
// out of the BUNDLE group, which otherwise lists the accepted mids in the
// offer's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "transport/sdp/sdp.h"

namespace qs::sdp {

inline constexpr const char* kRtpProtocol = "UDP/TLS/RTP/SAVPF";
inline constexpr const char* kSctpProtocol = "UDP/DTLS/SCTP";
inline constexpr const char* kDataChannelFormat = "webrtc-datachannel";
// The stream count an answer in the older data-channel form states.
inline constexpr uint32_t kDataChannelStreams = 65535;

enum class MediaKind : uint8_t { Audio, Video };
const char* to_string(MediaKind k);

// A codec we can handle, as registered with the peer connection.
struct LocalCodec {
  MediaKind kind = MediaKind::Video;
  std::string mime_type;  // "video/H264", "audio/opus", "video/flexfec-03"
  uint8_t payload_type = 0;  // used in our offers
  uint32_t clock_rate = 90000;
  uint16_t channels = 0;
  std::string fmtp;  // empty: none
  // The codec's own feedback; the per-kind feedback of `Capabilities` adds to it.
  std::vector<std::string> feedback;
};

struct LocalExtension {
  MediaKind kind = MediaKind::Video;
  std::string uri;
};

struct Capabilities {
  std::vector<LocalCodec> codecs;
  // Feedback for every codec of a kind ("nack", "nack pli", "transport-cc").
  std::vector<std::pair<MediaKind, std::string>> feedback;
  std::vector<LocalExtension> extensions;
};

// A track we send in a section of a kind.
struct LocalTrack {
  MediaKind kind = MediaKind::Video;
  std::string stream_id;
  std::string track_id;
  uint32_t ssrc = 0;
  std::optional<uint32_t> fec_ssrc;  // announced with ssrc-group FEC-FR
  std::string cname;
};

// What we state about ourselves in either description.
struct LocalTransport {
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_trickle = true;
  Fingerprint fingerprint;  // of our DTLS certificate
  uint64_t session_id = 0;
  uint64_t session_version = 2;
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 262144;
  std::vector<std::string> candidates;  // "candidate:..." to put in every bundled section
  bool end_of_candidates = false;
};

struct AnswerOptions {
  LocalTransport transport;
  Capabilities capabilities;
  std::vector<LocalTrack> tracks;  // the first unused one of a section's kind is sent there
  bool receive_audio = true;
  bool receive_video = true;
  // Our role to an actpass offer.
  Setup setup_for_actpass = Setup::Active;
};

Result<SessionDescription> build_answer(const SessionDescription& offer, const AnswerOptions& options);

// One media section of an offer we make.
struct OfferSection {
  enum class Kind : uint8_t { Audio, Video, Data } kind = Kind::Video;
  std::string mid;
  Direction direction = Direction::SendRecv;  // for audio and video
};

struct OfferOptions {
  LocalTransport transport;
  Capabilities capabilities;
  std::vector<LocalTrack> tracks;
  std::vector<OfferSection> sections;
};

// A bundled offer (setup actpass) with the given sections in order.
Result<SessionDescription> build_offer(const OfferOptions& options);

// The DTLS role our side takes, from our setup and the remote one: true when
// we are the DTLS client (active).
Result<bool> dtls_client_role(Setup local, Setup remote);

// Whether an offered codec and a local one are the same codec (the matching
// rule of `build_answer`).
bool codecs_match(const Codec& offered, MediaKind kind, const LocalCodec& local);

}  // namespace qs::sdp
