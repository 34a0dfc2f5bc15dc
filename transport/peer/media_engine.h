// What a peer connection can send and receive: its codecs (with the payload
// types it offers them under), the RTCP feedback per media kind and the RTP
// header extensions per media kind, registered in order. Offers list them
// in that order; answers keep the offerer's order and payload types.
//
//   MediaEngine m;
//   m.register_codec({"video/H264", 102, 90000, 0, "packetization-mode=1;..."}, MediaKind::Video);
//   m.register_feedback({"nack", "pli"}, MediaKind::Video);
//   m.register_header_extension(rtp::uri::kTransportCc, MediaKind::Video);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "transport/rtp/interceptor.h"
#include "transport/sdp/negotiate.h"

namespace qs::peer {

using MediaKind = sdp::MediaKind;

// One codec: its MIME type ("video/H264"), payload type, clock rate, audio
// channels (0 for video), format parameters as the fmtp line writes them,
// and feedback of its own.
struct CodecParameters {
  std::string mime_type;
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 90000;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<rtp::RtcpFeedback> rtcp_feedback;
  friend bool operator==(const CodecParameters&, const CodecParameters&) = default;
};

// The header extension with its negotiated id.
using HeaderExtension = rtp::HeaderExtensionId;

class MediaEngine {
 public:
  // Fails for a MIME type that is not "<kind>/<name>" of the given kind, a
  // payload type above 127 or from 64 to 95 (those would read as RTCP on a
  // multiplexed transport, RFC 5761), one registered already for that kind,
  // and a clock rate of 0.
  Result<void> register_codec(CodecParameters codec, MediaKind kind);
  // Feedback for every codec of a kind ("nack", "nack" + "pli",
  // "transport-cc"); a repeat is ignored. Fails for an empty type.
  Result<void> register_feedback(rtp::RtcpFeedback feedback, MediaKind kind);
  // Fails for an empty URI and beyond 14 distinct URIs (the one-byte form).
  Result<void> register_header_extension(std::string uri, MediaKind kind);

  const std::vector<std::pair<MediaKind, CodecParameters>>& codecs() const { return codecs_; }
  // The first codec of that MIME type (ASCII case ignored).
  const CodecParameters* codec(std::string_view mime_type) const;
  // For the offer/answer layer.
  sdp::Capabilities capabilities() const;

 private:
  std::vector<std::pair<MediaKind, CodecParameters>> codecs_;
  std::vector<std::pair<MediaKind, rtp::RtcpFeedback>> feedback_;
  std::vector<std::pair<MediaKind, std::string>> extensions_;
};

// "nack pli" from {"nack", "pli"}, and back.
std::string feedback_text(const rtp::RtcpFeedback& f);
rtp::RtcpFeedback feedback_from(std::string_view text);

}  // namespace qs::peer
