// Writing a description: the modelled lines slot by slot, each slot followed
// by the kept lines anchored to it.
#include <fmt/format.h>

#include <functional>

#include "transport/sdp/sdp.h"
#include "transport/sdp/slots.h"

namespace qs::sdp {

namespace {

// Collects the output in one string and ends each line with CRLF, so callers pass text without a
// line end. take() moves the string out and therefore comes last.
class Out {
 public:
  void line(std::string_view text) {
    s_.append(text);
    s_.append("\r\n");
  }
  template <class... A>
  void linef(fmt::format_string<A...> f, A&&... a) {
    fmt::format_to(std::back_inserter(s_), f, std::forward<A>(a)...);
    s_.append("\r\n");
  }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// Calls `slot_lines(s)` for every slot up to `last`, each followed by the
// kept lines anchored there; kept lines anchored past `last` come at the end.
void interleave(Out& out, const std::vector<KeptLine>& kept, uint8_t last,
                const std::function<void(uint8_t)>& slot_lines) {
  // The counter is wider than uint8_t so that the loop would still end if `last` were 255; a
  // uint8_t would wrap to 0 and never exceed it.
  for (unsigned s = 0; s <= last; ++s) {
    slot_lines(uint8_t(s));
    // The whole list is scanned again for each slot, so kept lines that share an anchor come out
    // in their stored order, even when the slot itself wrote nothing.
    for (const auto& k : kept) {
      if (k.anchor == s) out.line(k.text);
    }
  }
  for (const auto& k : kept) {
    if (k.anchor > last) out.line(k.text);
  }
}

// The ICE and DTLS lines of a session or a media section (`holder`) of slot
// `s`, when it is one of the five from `first_slot`; false when it is not.
template <class Holder>
bool write_transport(Out& out, const Holder& holder, uint8_t first_slot, uint8_t s) {
  // With the media level's first slot 2 this accepts 2 to 6, and with the session level's 5 it
  // accepts 5 to 9.
  if (s < first_slot || s >= first_slot + slot::transport::kCount) return false;
  // Subtracting the level's first slot lets one switch serve both levels: media slot 5 and session
  // slot 8 both give 3, the fingerprints.
  switch (s - first_slot) {
    case slot::transport::kIceUfrag:
      if (holder.ice_ufrag) out.linef("a=ice-ufrag:{}", *holder.ice_ufrag);
      break;
    case slot::transport::kIcePwd:
      if (holder.ice_pwd) out.linef("a=ice-pwd:{}", *holder.ice_pwd);
      break;
    case slot::transport::kIceOptions:
      if (holder.ice_options) out.linef("a=ice-options:{}", *holder.ice_options);
      break;
    case slot::transport::kFingerprint:
      for (const auto& f : holder.fingerprints) out.linef("a=fingerprint:{} {}", f.algorithm, f.value);
      break;
    // The range check above leaves only kSetup for this branch.
    default:
      if (holder.setup) out.linef("a=setup:{}", to_string(*holder.setup));
      break;
  }
  // True means the slot belongs to this block, even if the field was unset and no line was
  // written.
  return true;
}

void write_media(Out& out, const MediaSection& m) {
  interleave(out, m.kept, slot::kMediaLast, [&](uint8_t s) {
    // This return leaves only the lambda for the current slot; interleave still writes the kept
    // lines anchored there.
    if (write_transport(out, m, slot::kTransport, s)) return;
    switch (s) {
      case slot::kMedia: {
        std::string l = fmt::format("m={} {}", m.kind, m.port);
        if (m.port_count) l += fmt::format("/{}", *m.port_count);
        l += " " + m.protocol;
        // An RTP section lists its payload types from `codecs`, the same list that feeds the
        // rtpmap, rtcp-fb and fmtp lines below, so the m= line and those lines agree. `formats` is
        // written only for other sections.
        if (m.is_rtp()) {
          for (const auto& c : m.codecs) l += fmt::format(" {}", c.payload_type);
        } else {
          for (const auto& f : m.formats) l += " " + f;
        }
        out.line(l);
        break;
      }
      case slot::kConnection:
        if (m.connection) out.linef("c={}", *m.connection);
        break;
      case slot::kMid:
        if (m.mid) out.linef("a=mid:{}", *m.mid);
        break;
      case slot::kExtmap:
        // The optional parts are added only when present, giving "a=extmap:3 uri" or, with a
        // direction and attributes, "a=extmap:3/sendonly uri attrs".
        for (const auto& e : m.extmaps) {
          std::string l = fmt::format("a=extmap:{}", e.id);
          if (e.direction) l += fmt::format("/{}", to_string(*e.direction));
          l += " " + e.uri;
          if (!e.attributes.empty()) l += " " + e.attributes;
          out.line(l);
        }
        break;
      case slot::kDirection:
        if (m.direction) out.linef("a={}", to_string(*m.direction));
        break;
      case slot::kMsid:
        for (const auto& v : m.msids) out.linef("a=msid:{}", v);
        break;
      case slot::kRtcpMux:
        if (m.rtcp_mux) out.line("a=rtcp-mux");
        break;
      case slot::kRtcpRsize:
        if (m.rtcp_rsize) out.line("a=rtcp-rsize");
        break;
      case slot::kCodecs:
        // Each codec's lines stay together: its rtpmap, then its feedback, then its fmtp, before
        // the next codec starts.
        for (const auto& c : m.codecs) {
          // A codec without a name gets no rtpmap line, but its payload type still stands in the
          // m= line and its feedback and fmtp lines are still written.
          if (!c.name.empty()) {
            // Zero channels means the count is left out: "VP8/90000" against "opus/48000/2".
            if (c.channels != 0)
              out.linef("a=rtpmap:{} {}/{}/{}", c.payload_type, c.name, c.clock_rate, c.channels);
            else
              out.linef("a=rtpmap:{} {}/{}", c.payload_type, c.name, c.clock_rate);
          }
          for (const auto& fb : c.feedback) out.linef("a=rtcp-fb:{} {}", c.payload_type, fb);
          if (c.fmtp) out.linef("a=fmtp:{} {}", c.payload_type, *c.fmtp);
        }
        break;
      case slot::kSsrcGroup:
        for (const auto& g : m.ssrc_groups) out.linef("a=ssrc-group:{} {}", g.semantics, fmt::join(g.ssrcs, " "));
        break;
      case slot::kSsrc:
        for (const auto& v : m.ssrcs) {
          // An attribute without a value is written without the colon; a value that is present but
          // empty keeps it.
          if (v.value)
            out.linef("a=ssrc:{} {}:{}", v.ssrc, v.attribute, *v.value);
          else
            out.linef("a=ssrc:{} {}", v.ssrc, v.attribute);
        }
        break;
      case slot::kSctpPort:
        // Both SCTP forms share this slot. They are tested independently, so a section holding
        // both gets the sctpmap line first and then sctp-port.
        if (m.sctpmap) {
          if (m.sctpmap->streams)
            out.linef("a=sctpmap:{} {} {}", m.sctpmap->port, m.sctpmap->protocol, *m.sctpmap->streams);
          else
            out.linef("a=sctpmap:{} {}", m.sctpmap->port, m.sctpmap->protocol);
        }
        if (m.sctp_port) out.linef("a=sctp-port:{}", *m.sctp_port);
        break;
      case slot::kMaxMessageSize:
        if (m.max_message_size) out.linef("a=max-message-size:{}", *m.max_message_size);
        break;
      case slot::kCandidates:
        // The stored text supplies everything after "a=", including the attribute name.
        for (const auto& c : m.candidates) out.linef("a={}", c);
        break;
      case slot::kEndOfCandidates:
        if (m.end_of_candidates) out.line("a=end-of-candidates");
        break;
      default:
        break;
    }
  });
}

}  // namespace

// Session slots 0 to 9 and their kept lines come first, then each media section with its own slots
// starting again at 0.
std::string write(const SessionDescription& d) {
  Out out;
  interleave(out, d.kept, slot::kSessionLast, [&](uint8_t s) {
    if (write_transport(out, d, slot::kSessionTransport, s)) return;
    switch (s) {
      case slot::kVersion:
        out.line("v=0");
        break;
      case slot::kOrigin: {
        const Origin& o = d.origin;
        out.linef("o={} {} {} {} {} {}", o.username, o.session_id, o.session_version, o.network_type,
                  o.address_type, o.address);
        break;
      }
      case slot::kSessionName:
        out.linef("s={}", d.session_name);
        break;
      case slot::kTiming:
        out.linef("t={}", d.timing);
        break;
      case slot::kGroup:
        for (const auto& g : d.groups) {
          // A group without mids is written apart so that its line does not end in a space.
          if (g.mids.empty())
            out.linef("a=group:{}", g.semantics);
          else
            out.linef("a=group:{} {}", g.semantics, fmt::join(g.mids, " "));
        }
        break;
      default:
        break;
    }
  });
  // Sections keep their order in `media`. They must follow all session lines, because in SDP
  // whatever comes after an m= line belongs to that section.
  for (const auto& m : d.media) write_media(out, m);
  return out.take();
}

}  // namespace qs::sdp
