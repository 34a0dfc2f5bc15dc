// The value types of a description and their lookups.
#include <algorithm>

#include "base/ascii.h"
#include "transport/sdp/sdp.h"
#include "transport/sdp/text.h"

namespace qs::sdp {

const char* to_string(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "inactive";
}

// Compares against to_string, so parsing and writing share one spelling. The match is exact,
// including case.
std::optional<Direction> direction_from(std::string_view text) {
  for (Direction d : {Direction::SendRecv, Direction::SendOnly, Direction::RecvOnly, Direction::Inactive}) {
    if (text == to_string(d)) return d;
  }
  return std::nullopt;
}

bool sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

Direction make_direction(bool send, bool receive) {
  if (send) return receive ? Direction::SendRecv : Direction::SendOnly;
  return receive ? Direction::RecvOnly : Direction::Inactive;
}

// The same direction seen from the other end: sendonly becomes recvonly, while sendrecv and
// inactive stay as they are.
Direction reversed(Direction d) { return make_direction(receives(d), sends(d)); }

const char* to_string(Setup s) {
  switch (s) {
    case Setup::Active: return "active";
    case Setup::Passive: return "passive";
    case Setup::ActPass: return "actpass";
    case Setup::HoldConn: return "holdconn";
  }
  return "holdconn";
}

std::optional<Setup> setup_from(std::string_view text) {
  for (Setup s : {Setup::Active, Setup::Passive, Setup::ActPass, Setup::HoldConn}) {
    if (text == to_string(s)) return s;
  }
  return std::nullopt;
}

// A substring test, so both "RTP/AVP" and "UDP/TLS/RTP/SAVPF" count.
bool MediaSection::is_rtp() const { return protocol.find("RTP/") != std::string::npos; }

namespace {
constexpr std::string_view kDataChannels = "webrtc-datachannel";
}

// The older form names the SCTP port as the format and explains it in a=sctpmap, as in format
// "5000" with a map of port 5000 to webrtc-datachannel. A map for a port that is not among the
// formats does not count.
bool MediaSection::is_legacy_data_channels() const {
  if (kind != "application" || protocol.find("SCTP") == std::string::npos || !sctpmap) return false;
  if (sctpmap->protocol != kDataChannels) return false;
  std::string port_format = std::to_string(sctpmap->port);
  return std::find(formats.begin(), formats.end(), port_format) != formats.end();
}

// Accepts both forms; build_answer then asks is_legacy_data_channels which of them to answer in.
bool MediaSection::is_data_channels() const {
  if (kind != "application" || protocol.find("SCTP") == std::string::npos) return false;
  return std::find(formats.begin(), formats.end(), kDataChannels) != formats.end() || is_legacy_data_channels();
}

// The pointer leads into codecs, so it holds only until that vector changes. The same goes for
// codec_named.
const Codec* MediaSection::codec(uint8_t payload_type) const {
  for (const auto& c : codecs) {
    if (c.payload_type == payload_type) return &c;
  }
  return nullptr;
}

const Codec* MediaSection::codec_named(std::string_view mime_subtype) const {
  for (const auto& c : codecs) {
    if (ascii_iequal(c.name, mime_subtype)) return &c;
  }
  return nullptr;
}

std::optional<uint16_t> MediaSection::extmap_id(std::string_view uri) const {
  for (const auto& e : extmaps) {
    if (e.uri == uri) return e.id;
  }
  return std::nullopt;
}

// One SSRC usually has several a=ssrc lines, such as cname and msid. Each id is returned once, in
// order of first appearance.
std::vector<uint32_t> MediaSection::ssrc_ids() const {
  std::vector<uint32_t> out;
  for (const auto& s : ssrcs) {
    if (std::find(out.begin(), out.end(), s.ssrc) == out.end()) out.push_back(s.ssrc);
  }
  return out;
}

// The first SSRC of a group is taken as its primary. With a FEC-FR group {10, 20}, primary 10 and
// index 1 give 20. Without a primary, groups of these semantics match whatever their first SSRC
// is. A matching group too short for the index is passed over and the search goes on.
std::optional<uint32_t> MediaSection::grouped_ssrc(std::string_view semantics, std::optional<uint32_t> primary,
                                                   size_t index) const {
  for (const auto& g : ssrc_groups) {
    if (g.semantics != semantics || g.ssrcs.empty()) continue;
    if (primary && g.ssrcs[0] != *primary) continue;
    if (index < g.ssrcs.size()) return g.ssrcs[index];
  }
  return std::nullopt;
}

const Group* SessionDescription::group(std::string_view semantics) const {
  for (const auto& g : groups) {
    if (g.semantics == semantics) return &g;
  }
  return nullptr;
}

// Sections without a mid never match.
const MediaSection* SessionDescription::section(std::string_view mid) const {
  for (const auto& m : media) {
    if (m.mid && *m.mid == mid) return &m;
  }
  return nullptr;
}

// A value in the section overrides the session's. The ufrag and the password fall back separately,
// each on its own presence.
std::optional<std::string> SessionDescription::ice_ufrag_of(const MediaSection& m) const {
  return m.ice_ufrag ? m.ice_ufrag : ice_ufrag;
}
std::optional<std::string> SessionDescription::ice_pwd_of(const MediaSection& m) const {
  return m.ice_pwd ? m.ice_pwd : ice_pwd;
}
std::optional<Setup> SessionDescription::setup_of(const MediaSection& m) const { return m.setup ? m.setup : setup; }
// The section's list replaces the session's as a whole; the two are not merged. The reference
// points into either the section or this description, so both must outlive its use.
const std::vector<Fingerprint>& SessionDescription::fingerprints_of(const MediaSection& m) const {
  return m.fingerprints.empty() ? fingerprints : m.fingerprints;
}

}  // namespace qs::sdp
