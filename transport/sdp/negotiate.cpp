// Building answers and offers from our capabilities.
#include "transport/sdp/negotiate.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/ascii.h"
#include "transport/sdp/slots.h"
#include "transport/sdp/text.h"

namespace qs::sdp {

const char* to_string(MediaKind k) { return k == MediaKind::Audio ? "audio" : "video"; }

namespace {

// Any other kind gives nullopt, which sends build_answer on to the data-channel test.
std::optional<MediaKind> kind_of(std::string_view media) {
  if (media == "audio") return MediaKind::Audio;
  if (media == "video") return MediaKind::Video;
  return std::nullopt;
}

// "video/H264" -> "H264".
std::string_view subtype_of(std::string_view mime) {
  size_t slash = mime.find('/');
  return slash == std::string_view::npos ? mime : mime.substr(slash + 1);
}

// The value of `key` in "k=v;k=v" format parameters.
std::optional<std::string> fmtp_value(const std::optional<std::string>& fmtp, std::string_view key) {
  if (!fmtp) return std::nullopt;
  // Keys compare without case, spaces around parts are dropped and the first match wins. In
  // "packetization-mode=1; profile-level-id=42e01f" the key profile-level-id gives "42e01f".
  for (auto part : split_on(*fmtp, ';')) {
    part = trim(part);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_iequal(trim(part.substr(0, eq)), key)) return std::string(trim(part.substr(eq + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> local_fmtp(const LocalCodec& c) {
  // Empty parameters become an absent value, so the codec does not carry an empty fmtp.
  return c.fmtp.empty() ? std::nullopt : std::optional<std::string>(c.fmtp);
}

// The codec's own feedback comes first, followed by the entries registered for its whole kind that
// it does not list already.
std::vector<std::string> feedback_of(const Capabilities& caps, const LocalCodec& c) {
  std::vector<std::string> out = c.feedback;
  for (const auto& [kind, fb] : caps.feedback) {
    if (kind == c.kind && std::find(out.begin(), out.end(), fb) == out.end()) out.push_back(fb);
  }
  return out;
}

// The payload type is passed in because an answer must use the offered number while an offer uses
// the local one.
Codec codec_from(const Capabilities& caps, const LocalCodec& c, uint8_t payload_type) {
  Codec out;
  out.payload_type = payload_type;
  out.name = std::string(subtype_of(c.mime_type));
  out.clock_rate = c.clock_rate;
  out.channels = c.channels;
  out.fmtp = local_fmtp(c);
  out.feedback = feedback_of(caps, c);
  return out;
}

void add_transport(MediaSection& m, const LocalTransport& t, Setup setup) {
  // A placeholder address: with ICE the usable addresses travel in the candidates.
  m.connection = "IN IP4 0.0.0.0";
  m.ice_ufrag = t.ice_ufrag;
  m.ice_pwd = t.ice_pwd;
  if (t.ice_trickle) m.ice_options = "trickle";
  m.fingerprints = {t.fingerprint};
  m.setup = setup;
  m.candidates = t.candidates;
  m.end_of_candidates = t.end_of_candidates;
}

void add_track(MediaSection& m, const LocalTrack& t, bool fec) {
  m.msids.push_back(fmt::format("{} {}", t.stream_id, t.track_id));
  std::vector<uint32_t> ssrcs{t.ssrc};
  // FEC needs both the negotiated codec and a track with an FEC SSRC. The media SSRC goes first in
  // the group, the place where grouped_ssrc looks for the primary.
  if (fec && t.fec_ssrc) {
    ssrcs.push_back(*t.fec_ssrc);
    m.ssrc_groups.push_back(SsrcGroup{"FEC-FR", ssrcs});
  }
  for (uint32_t s : ssrcs) {
    m.ssrcs.push_back(SsrcLine{s, "cname", t.cname});
    m.ssrcs.push_back(SsrcLine{s, "msid", fmt::format("{} {}", t.stream_id, t.track_id)});
  }
}

// The first track of `kind` not used yet, now marked used.
std::optional<size_t> take_track(const std::vector<LocalTrack>& tracks, std::vector<bool>& used, MediaKind kind) {
  for (size_t t = 0; t < tracks.size(); ++t) {
    // `used` runs parallel to `tracks` and must be at least as long. Marking the track keeps a
    // later section of the same kind from sending it again.
    if (!used[t] && tracks[t].kind == kind) {
      used[t] = true;
      return t;
    }
  }
  return std::nullopt;
}

// The data-channel lines in the form browsers use; `legacy` answers the
// older form in kind (the SCTP port as the format, mapped by a=sctpmap).
void add_data_channels(MediaSection& m, const LocalTransport& t, bool legacy = false) {
  if (legacy) {
    m.formats = {std::to_string(t.sctp_port)};
    m.sctpmap = SctpMap{t.sctp_port, kDataChannelFormat, kDataChannelStreams};
  } else {
    m.formats = {kDataChannelFormat};
    m.sctp_port = t.sctp_port;
  }
  m.max_message_size = t.max_message_size;
}

// Looks at the codecs already placed in the section, so call it after they are filled in. For an
// answer that means FEC was both offered and matched.
bool has_flexfec(const MediaSection& m) { return m.codec_named("flexfec-03") != nullptr; }

SessionDescription session_skeleton(const LocalTransport& t) {
  SessionDescription d;
  d.origin.session_id = t.session_id;
  d.origin.session_version = t.session_version;
  d.kept.push_back(KeptLine{"a=msid-semantic: WMS", slot::kGroup});
  return d;
}

// The session's own attribute lines follow the BUNDLE group, or the timing
// when there is none (so that they read back with the same place).
SessionDescription finished(SessionDescription d) {
  // The anchors set earlier are provisional. They can be settled only once the groups are
  // complete, which is why both builders call this last.
  for (auto& k : d.kept) k.anchor = d.groups.empty() ? slot::kTiming : slot::kGroup;
  return d;
}

Result<Setup> answer_setup(std::optional<Setup> offered, Setup for_actpass) {
  // An offer without a setup is treated as actpass, where the caller's preference decides.
  // Otherwise the answer takes the opposite role: offered active gives passive.
  switch (offered.value_or(Setup::ActPass)) {
    case Setup::ActPass: return for_actpass;
    case Setup::Active: return Setup::Passive;
    case Setup::Passive: return Setup::Active;
    case Setup::HoldConn: break;
  }
  return fail("the offer holds the DTLS connection (setup holdconn)");
}

// A rejected copy of an offered section.
MediaSection rejected(const MediaSection& o) {
  MediaSection m;
  m.kind = o.kind;
  // Port 0 is what marks a section as rejected. The section is still returned, so that the answer
  // keeps the offer's number and order of sections. Its codecs keep only their payload types,
  // without mappings or parameters.
  m.port = 0;
  m.protocol = o.protocol;
  m.formats = o.formats;
  for (const auto& c : o.codecs) {
    Codec only_type;
    only_type.payload_type = c.payload_type;
    m.codecs.push_back(only_type);
  }
  m.connection = "IN IP4 0.0.0.0";
  m.mid = o.mid;
  if (o.is_rtp()) m.direction = Direction::Inactive;
  return m;
}

}  // namespace

bool codecs_match(const Codec& offered, MediaKind kind, const LocalCodec& local) {
  if (local.kind != kind) return false;
  if (!ascii_iequal(offered.name, subtype_of(local.mime_type))) return false;
  if (offered.clock_rate != local.clock_rate) return false;
  // A channel count of 0 is treated as 1, so an audio codec that states no channels matches a mono
  // one.
  if (kind == MediaKind::Audio && std::max<uint16_t>(offered.channels, 1) != std::max<uint16_t>(local.channels, 1))
    return false;
  std::optional<std::string> mine = local_fmtp(local);
  if (ascii_iequal(offered.name, "H264")) {
    auto mode = [](const std::optional<std::string>& f) { return fmtp_value(f, "packetization-mode").value_or("0"); };
    auto profile = [](const std::optional<std::string>& f) {
      std::string p = fmtp_value(f, "profile-level-id").value_or("42000a");
      // The first four hex digits hold the profile and its constraint flags; the last two, the
      // level, are left out of the comparison. So 42e01f matches 42e034 but not 42001f. A missing
      // packetization-mode counts as 0.
      return p.substr(0, 4);
    };
    return mode(offered.fmtp) == mode(mine) && ascii_iequal(profile(offered.fmtp), profile(mine));
  }
  if (ascii_iequal(offered.name, "H265")) {
    // A missing profile-id counts as 1, so an offer without it matches a local codec that states
    // 1.
    auto profile = [](const std::optional<std::string>& f) { return fmtp_value(f, "profile-id").value_or("1"); };
    return profile(offered.fmtp) == profile(mine);
  }
  return true;
}

// Adds one answer section for each offered one, in the same order, since the two sides pair
// sections by index. A section with nothing in common is rejected on its own, while a missing mid
// under BUNDLE or an unusable setup fails the whole answer.
Result<SessionDescription> build_answer(const SessionDescription& offer, const AnswerOptions& options) {
  if (offer.media.empty()) return fail("the offer has no media sections");
  const Group* bundle = offer.group("BUNDLE");
  SessionDescription answer = session_skeleton(options.transport);
  for (const auto& k : offer.kept) {
    if (k.text == "a=extmap-allow-mixed") answer.kept.insert(answer.kept.begin(), KeptLine{k.text, slot::kGroup});
  }
  std::vector<bool> track_used(options.tracks.size(), false);
  std::vector<std::string> accepted_mids;
  for (size_t index = 0; index < offer.media.size(); ++index) {
    const MediaSection& o = offer.media[index];
    if (bundle && !o.mid) return fail(fmt::format("offered media section {} has no mid", index));
    auto setup = answer_setup(offer.setup_of(o), options.setup_for_actpass);
    if (!setup) return fail(setup.error().context(fmt::format("media section {}", index)));
    std::optional<MediaKind> kind = kind_of(o.kind);
    MediaSection a;
    a.kind = o.kind;
    a.protocol = o.protocol;
    a.mid = o.mid;
    bool accept = false;
    if (o.is_rejected()) {
      accept = false;
    } else if (kind && o.is_rtp()) {
      // The outer loop follows the offer, so the answer keeps the offerer's codec order. The break
      // takes the first local match, which gives each offered entry at most one answer entry.
      for (const auto& offered : o.codecs) {
        for (const auto& local : options.capabilities.codecs) {
          if (!codecs_match(offered, *kind, local)) continue;
          Codec c = codec_from(options.capabilities, local, offered.payload_type);
          c.name = offered.name;
          // Only feedback both sides know survives: offered nack and goog-remb against local nack
          // and transport-cc leaves nack.
          std::erase_if(c.feedback, [&](const std::string& fb) {
            return std::find(offered.feedback.begin(), offered.feedback.end(), fb) == offered.feedback.end();
          });
          a.codecs.push_back(std::move(c));
          break;
        }
      }
      accept = !a.codecs.empty();
      if (accept) {
        for (const auto& e : o.extmaps) {
          // Support is checked per media kind. The copied entry keeps the offer's id, because both
          // sides must use the same number for a URI; a stated direction is turned round to our
          // view.
          bool known = std::any_of(options.capabilities.extensions.begin(), options.capabilities.extensions.end(),
                                   [&](const LocalExtension& x) { return x.kind == *kind && x.uri == e.uri; });
          if (!known) continue;
          Extmap x = e;
          if (x.direction) x.direction = reversed(*x.direction);
          a.extmaps.push_back(std::move(x));
        }
        Direction offered = o.direction.value_or(Direction::SendRecv);
        std::optional<size_t> track;
        // A track is taken only if the offerer will receive, so an offered sendonly section leaves
        // it free for a later one.
        if (receives(offered)) track = take_track(options.tracks, track_used, *kind);
        bool want_receive = *kind == MediaKind::Audio ? options.receive_audio : options.receive_video;
        // Each half needs both sides. Offered sendonly gives recvonly if we want to receive and
        // inactive if not; offered recvonly gives sendonly only when a track was found.
        a.direction = make_direction(track.has_value(), want_receive && sends(offered));
        a.rtcp_mux = o.rtcp_mux;
        a.rtcp_rsize = o.rtcp_rsize;
        if (track) add_track(a, options.tracks[*track], has_flexfec(a));
      }
    } else if (o.is_data_channels()) {
      accept = true;
      add_data_channels(a, options.transport, o.is_legacy_data_channels());
    }
    // Reached with accept false for sections already rejected in the offer, for media without a
    // common codec and for kinds not handled above.
    if (!accept) {
      answer.media.push_back(rejected(o));
      continue;
    }
    add_transport(a, options.transport, *setup);
    if (a.mid) accepted_mids.push_back(*a.mid);
    answer.media.push_back(std::move(a));
  }
  if (bundle) {
    Group g{"BUNDLE", {}};
    // Keeps the offer's order of mids and leaves out rejected sections. If none remains, the
    // answer has no BUNDLE group.
    for (const auto& mid : bundle->mids) {
      if (std::find(accepted_mids.begin(), accepted_mids.end(), mid) != accepted_mids.end()) g.mids.push_back(mid);
    }
    if (!g.mids.empty()) answer.groups.push_back(std::move(g));
  }
  return finished(std::move(answer));
}

// Builds every section from the local capabilities and puts all of them in one BUNDLE group. The
// first invalid setting ends the call with an error, so no partial offer is returned.
Result<SessionDescription> build_offer(const OfferOptions& options) {
  if (options.sections.empty()) return fail("an offer needs at least one media section");
  SessionDescription offer = session_skeleton(options.transport);
  // One id per extension URI across the sections.
  std::map<std::string, uint16_t> ext_ids;
  for (const auto& e : options.capabilities.extensions) {
    // Ids count from 1 in order of first appearance. A URI registered for both audio and video
    // gets one id, and counts once toward the limit.
    if (!ext_ids.count(e.uri)) {
      uint16_t id = uint16_t(ext_ids.size() + 1);
      // One-byte RTP header extensions can use only ids 1 to 14.
      if (id > 14) return fail("more than 14 header extensions");
      ext_ids.emplace(e.uri, id);
    }
  }
  std::vector<bool> track_used(options.tracks.size(), false);
  Group bundle{"BUNDLE", {}};
  for (const auto& s : options.sections) {
    if (s.mid.empty()) return fail("an offered section needs a mid");
    // The mids gathered for the group double as the record of those already used.
    if (std::find(bundle.mids.begin(), bundle.mids.end(), s.mid) != bundle.mids.end())
      return fail(fmt::format("mid \"{}\" used twice", s.mid));
    bundle.mids.push_back(s.mid);
    MediaSection m;
    m.mid = s.mid;
    if (s.kind == OfferSection::Kind::Data) {
      m.kind = "application";
      m.protocol = kSctpProtocol;
      add_data_channels(m, options.transport);
    } else {
      MediaKind kind = s.kind == OfferSection::Kind::Audio ? MediaKind::Audio : MediaKind::Video;
      m.kind = to_string(kind);
      m.protocol = kRtpProtocol;
      for (const auto& c : options.capabilities.codecs) {
        if (c.kind != kind) continue;
        // Within a section a payload type must name one codec, since lookups by number return the
        // first match.
        if (m.codec(c.payload_type))
          return fail(fmt::format("payload type {} registered twice for {}", c.payload_type, to_string(kind)));
        m.codecs.push_back(codec_from(options.capabilities, c, c.payload_type));
      }
      if (m.codecs.empty()) return fail(fmt::format("no {} codec registered", to_string(kind)));
      for (const auto& e : options.capabilities.extensions) {
        // The extmap_id test keeps a URI registered twice for this kind from being listed twice.
        if (e.kind == kind && !m.extmap_id(e.uri)) m.extmaps.push_back(Extmap{ext_ids[e.uri], std::nullopt, e.uri, ""});
      }
      m.direction = s.direction;
      m.rtcp_mux = true;
      m.rtcp_rsize = true;
      // Without a free track the section keeps its sending direction but gets no msid or SSRC
      // lines.
      if (sends(s.direction)) {
        if (auto track = take_track(options.tracks, track_used, kind))
          add_track(m, options.tracks[*track], has_flexfec(m));
      }
    }
    // An offer leaves the DTLS role open, and the answerer settles it by choosing active or
    // passive.
    add_transport(m, options.transport, Setup::ActPass);
    offer.media.push_back(std::move(m));
  }
  // The group must be in place before finished runs, which picks the anchor by whether a group
  // exists.
  offer.groups.push_back(std::move(bundle));
  return finished(std::move(offer));
}

// The active side is the DTLS client. A settled local setup decides alone, without a look at the
// remote one. Local actpass depends on the answer: remote active makes us the server (false),
// remote passive the client (true). Two actpass sides settle nothing and fail, as does holdconn on
// either side of an open choice.
Result<bool> dtls_client_role(Setup local, Setup remote) {
  if (local == Setup::Active) return true;
  if (local == Setup::Passive) return false;
  if (local == Setup::ActPass) {
    if (remote == Setup::Active) return false;
    if (remote == Setup::Passive) return true;
  }
  return fail(fmt::format("no DTLS role from setup {} against {}", to_string(local), to_string(remote)));
}

}  // namespace qs::sdp
