// Session descriptions (RFC 8866) as our WebRTC peers exchange them: the
// offer and the answer of one peer connection, bundled on one ICE transport.
//
// What is modelled: the session lines (v=, o=, s=, t=), groups (BUNDLE),
// session-level ICE credentials, fingerprints and setup; per media section
// the m= line, c=, mid, direction, rtcp-mux and rtcp-rsize, ICE ufrag, pwd
// and options, fingerprints, setup, the codecs (one per payload type of the
// m= line, with rtpmap, rtcp-fb and fmtp), extmap, msid, ssrc and
// ssrc-group, sctpmap, sctp-port and max-message-size, candidates and
// end-of-candidates.
//
// Everything else is kept: each line that is not modelled (b=, a=rtcp:,
// a=msid-semantic:, a=extmap-allow-mixed, an rtpmap for a payload type the
// m= line does not list, ...) is stored as it stood, with its place among the
// modelled lines, and `write` puts it back there. A description written in
// the order browsers use (session lines, then per section: m=, c=, ICE,
// fingerprint, setup, mid, extmap, direction, msid, rtcp-mux, rtcp-rsize,
// codecs, ssrc-group, ssrc, sctpmap, sctp-port, max-message-size, candidates) comes
// back byte for byte; other orders come back in that order, with the kept
// lines still in their original order.
//
// Reading:  auto d = sdp::parse(text);          // Result<SessionDescription>
// Writing:  std::string text = sdp::write(*d);  // CRLF line ends
// Limits (line count, line length, media sections) are checked before
// anything is built; every refusal names the line it stopped at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qs::sdp {

enum class Direction : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
const char* to_string(Direction d);
std::optional<Direction> direction_from(std::string_view text);
// The direction as the other side sees it (sendonly <-> recvonly).
Direction reversed(Direction d);
bool sends(Direction d);
bool receives(Direction d);
Direction make_direction(bool send, bool receive);

// a=setup (RFC 4145 / RFC 8842): which side starts DTLS.
enum class Setup : uint8_t { Active, Passive, ActPass, HoldConn };
const char* to_string(Setup s);
std::optional<Setup> setup_from(std::string_view text);

struct Origin {
  std::string username = "-";
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "127.0.0.1";
  friend bool operator==(const Origin&, const Origin&) = default;
};

// a=fingerprint:<hash function> <hex pairs with colons>
struct Fingerprint {
  std::string algorithm;
  std::string value;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// a=group:<semantics> <mid> ...
struct Group {
  std::string semantics;
  std::vector<std::string> mids;
  friend bool operator==(const Group&, const Group&) = default;
};

// One payload type of an RTP section: a=rtpmap, a=rtcp-fb, a=fmtp.
struct Codec {
  uint8_t payload_type = 0;
  // From a=rtpmap; empty when the section has no rtpmap for it (a static
  // payload type).
  std::string name;
  uint32_t clock_rate = 0;
  // The encoding parameters of the rtpmap (audio channels); 0 when absent.
  uint16_t channels = 0;
  std::optional<std::string> fmtp;
  // The text after "a=rtcp-fb:<pt> ", in order ("nack", "nack pli", ...).
  std::vector<std::string> feedback;
  friend bool operator==(const Codec&, const Codec&) = default;
};

// a=extmap:<id>[/<direction>] <uri> [<attributes>]
struct Extmap {
  uint16_t id = 0;
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;  // empty when absent
  friend bool operator==(const Extmap&, const Extmap&) = default;
};

// a=ssrc:<ssrc> <attribute>[:<value>]
struct SsrcLine {
  uint32_t ssrc = 0;
  std::string attribute;
  std::optional<std::string> value;
  friend bool operator==(const SsrcLine&, const SsrcLine&) = default;
};

// a=ssrc-group:<semantics> <ssrc> ... (FID, FEC-FR, SIM)
struct SsrcGroup {
  std::string semantics;
  std::vector<uint32_t> ssrcs;
  friend bool operator==(const SsrcGroup&, const SsrcGroup&) = default;
};

// a=sctpmap:<port> <protocol> [<streams>]: the data section of the older
// form (m=application <port> DTLS/SCTP <port>), which names the SCTP port as
// the m= line's format instead of a=sctp-port.
struct SctpMap {
  uint16_t port = 5000;
  std::string protocol;  // "webrtc-datachannel"
  std::optional<uint32_t> streams;
  friend bool operator==(const SctpMap&, const SctpMap&) = default;
};

// A line that is not modelled, with the place it is written back at: after
// the modelled lines of `anchor` (a slot number of the writer's order).
struct KeptLine {
  std::string text;  // the whole line, without its line end
  uint8_t anchor = 0;
  friend bool operator==(const KeptLine&, const KeptLine&) = default;
};

struct MediaSection {
  std::string kind;  // "audio", "video", "application", or what the peer wrote
  uint16_t port = 9;
  std::optional<uint16_t> port_count;
  std::string protocol;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  // The m= line's formats for a section that is not RTP ("webrtc-datachannel");
  // an RTP section's formats are its codecs' payload types.
  std::vector<std::string> formats;
  std::vector<Codec> codecs;
  std::optional<std::string> connection;  // the value of c=
  std::optional<std::string> mid;
  std::optional<Direction> direction;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::vector<Extmap> extmaps;
  std::vector<std::string> msids;  // values of a=msid
  std::vector<SsrcGroup> ssrc_groups;
  std::vector<SsrcLine> ssrcs;
  std::optional<SctpMap> sctpmap;
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;
  std::vector<std::string> candidates;  // "candidate:..." (the a= value)
  bool end_of_candidates = false;
  std::vector<KeptLine> kept;

  // True when the protocol carries RTP (its payload types are codecs).
  bool is_rtp() const;
  // True for a section that carries WebRTC data channels over SCTP, in
  // either form: "webrtc-datachannel" as the format (with a=sctp-port), or
  // the older one whose format is the SCTP port that an a=sctpmap maps to
  // "webrtc-datachannel".
  bool is_data_channels() const;
  // True for the older form of a data-channel section (a=sctpmap).
  bool is_legacy_data_channels() const;
  // A section with port 0 was rejected (or stopped).
  bool is_rejected() const { return port == 0; }
  const Codec* codec(uint8_t payload_type) const;
  // The first codec named `mime_subtype` ("H264", "opus"), ASCII case ignored.
  const Codec* codec_named(std::string_view mime_subtype) const;
  std::optional<uint16_t> extmap_id(std::string_view uri) const;
  // The SSRCs of the section's ssrc lines, in first-seen order.
  std::vector<uint32_t> ssrc_ids() const;
  // The n-th SSRC (0-based) of the first group with these semantics whose
  // first SSRC is `primary` (any group when `primary` is absent).
  std::optional<uint32_t> grouped_ssrc(std::string_view semantics, std::optional<uint32_t> primary,
                                       size_t index) const;
  // The FlexFEC repair SSRC: the second SSRC of the FEC-FR group.
  std::optional<uint32_t> fec_ssrc() const { return grouped_ssrc("FEC-FR", std::nullopt, 1); }

  friend bool operator==(const MediaSection&, const MediaSection&) = default;
};

struct SessionDescription {
  Origin origin;
  std::string session_name = "-";
  std::string timing = "0 0";
  std::vector<Group> groups;
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::vector<KeptLine> kept;
  std::vector<MediaSection> media;

  const Group* group(std::string_view semantics) const;
  const MediaSection* section(std::string_view mid) const;
  // Media-level values fall back on the session-level ones.
  std::optional<std::string> ice_ufrag_of(const MediaSection& m) const;
  std::optional<std::string> ice_pwd_of(const MediaSection& m) const;
  std::optional<Setup> setup_of(const MediaSection& m) const;
  const std::vector<Fingerprint>& fingerprints_of(const MediaSection& m) const;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

struct ParseLimits {
  size_t max_bytes = 256 * 1024;
  size_t max_lines = 4096;
  size_t max_line_length = 4096;
  size_t max_media_sections = 64;
};

// Lines end with CRLF or LF; trailing empty lines are allowed.
Result<SessionDescription> parse(std::string_view text, const ParseLimits& limits = {});
// CRLF after every line.
std::string write(const SessionDescription& description);

// A candidate lifted out of a description (an IceCandidateInit without the
// username fragment).
struct ExtractedCandidate {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  friend bool operator==(const ExtractedCandidate&, const ExtractedCandidate&) = default;
};
struct SplitDescription {
  std::string text;  // the description without its candidate lines, CRLF line ends
  std::vector<ExtractedCandidate> candidates;
};
// Takes the a=candidate lines out of a description's text, line by line and
// without parsing the rest: each distinct candidate once, with the index and
// mid of the media section it stood in; every other line (empty ones too) is
// copied with a CRLF.
SplitDescription split_candidates(std::string_view text);

}  // namespace qs::sdp
