// Reading a session description: limits and line syntax first, then the
// session lines up to the first m=, then one media section per m= line.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/utf8.h"
#include "transport/sdp/sdp.h"
#include "transport/sdp/slots.h"
#include "transport/sdp/text.h"

namespace qs::sdp {

namespace {

// Both views point into the text handed to `parse`, so a Line is usable only while that text
// lives; what goes into the description is copied into strings. `number` counts empty lines too,
// so it matches the position in the input rather than the index in the vector.
struct Line {
  size_t number;  // 1-based
  char type;
  std::string_view value;
  std::string_view text;  // the whole line
};

// Splits the text into lines and checks the limits and the type=value form.
Result<std::vector<Line>> split_lines(std::string_view text, const ParseLimits& limits) {
  // Tested before anything scans the text, so an oversized input is refused without the cost of
  // the UTF-8 check.
  if (text.size() > limits.max_bytes)
    return fail(fmt::format("description of {} bytes exceeds the limit of {}", text.size(), limits.max_bytes));
  if (!is_valid_utf8(text)) return fail("description is not valid UTF-8");
  std::vector<Line> lines;
  size_t pos = 0;
  size_t number = 0;
  size_t empty_run = 0;
  while (pos < text.size()) {
    std::string_view raw = next_line(text, pos);
    ++number;
    // Empty lines are only counted here. They become an error once a non-empty line follows, which
    // is how trailing ones are accepted.
    if (raw.empty()) {
      ++empty_run;
      continue;
    }
    if (empty_run != 0) return fail(fmt::format("line {}: empty line inside the description", number - empty_run));
    // Compared before the push, so exactly `max_lines` lines pass; empty lines do not count.
    if (lines.size() == limits.max_lines)
      return fail(fmt::format("description has more than {} lines", limits.max_lines));
    if (raw.size() > limits.max_line_length)
      return fail(fmt::format("line {}: {} characters exceed the limit of {}", number, raw.size(),
                              limits.max_line_length));
    for (char c : raw) {
      // Plain char may be signed. Without the cast the bytes of multi-byte UTF-8 characters would
      // be negative, compare below 0x20 and be refused as control characters.
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f)
        return fail(fmt::format("line {}: control character 0x{:02x}", number, unsigned(u)));
    }
    // The size test comes first so that `raw[1]` exists. A line of two characters such as "s="
    // passes and has an empty value.
    if (raw.size() < 2 || raw[1] != '=' || raw[0] < 'a' || raw[0] > 'z')
      return fail(fmt::format("line {}: not of the form <type>=<value>", number));
    lines.push_back(Line{number, raw[0], raw.substr(2), raw});
  }
  // `parse` reads `lines[0]` without a check of its own and relies on this refusal.
  if (lines.empty()) return fail("empty description");
  return lines;
}

// Strict: the whole text must be digits that fit T. "12x" fails because the conversion stops
// before the x, "256" fails for uint8_t as out of range, and a leading sign or space fails for the
// unsigned types used here.
template <class T>
std::optional<T> number_of(std::string_view text) {
  T v{};
  if (text.empty()) return std::nullopt;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

Error at(const Line& l, std::string what) { return Error(fmt::format("line {}: {}", l.number, what)); }

// "key:value" or "key" of an a= line.
struct Attr {
  std::string_view key;
  std::optional<std::string_view> value;
};
// Splits at the first colon only, so a value may contain colons, as fingerprints do. "mid:" gives
// an empty value while "mid" gives none; `need_value` refuses both, whereas the flag attributes
// test only whether a value is present.
Attr attribute_of(std::string_view v) {
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return {v, std::nullopt};
  return {v.substr(0, colon), v.substr(colon + 1)};
}

// For attributes that may occur once per session or section. A second occurrence fails, even with
// the same value, and leaves the field as it was.
template <class T>
Result<void> set_once(std::optional<T>& field, T value, const Line& l) {
  if (field) return fail(at(l, fmt::format("repeated {}", first_word(l.text))));
  field = std::move(value);
  return {};
}

Result<std::string_view> need_value(const Attr& a, const Line& l) {
  if (!a.value || a.value->empty()) return fail(at(l, fmt::format("a={} needs a value", a.key)));
  return *a.value;
}

// Checks only that there are two words; the hash name and the hex pairs are stored as written.
Result<Fingerprint> fingerprint_of(std::string_view v, const Line& l) {
  auto words = split_words(v);
  if (words.size() != 2) return fail(at(l, "a fingerprint is <hash function> <value>"));
  return Fingerprint{std::string(words[0]), std::string(words[1])};
}

Result<Setup> setup_value(std::string_view v, const Line& l) {
  auto s = setup_from(v);
  if (!s) return fail(at(l, fmt::format("unknown setup role \"{}\"", v)));
  return *s;
}

// The state of one parse: where kept lines go.
class Anchors {
 public:
  // Takes the maximum so the anchor never moves back within a section. If a mid line comes after
  // the ssrc lines, the lines kept after it still anchor at the ssrc slot, which keeps the anchors
  // of successive kept lines from decreasing and so preserves their order.
  void saw(uint8_t slot) { last_ = std::max(last_, slot); }
  KeptLine keep(std::string_view text) const { return KeptLine{std::string(text), last_}; }
  // Assigns instead of taking the maximum: a new section has to start low again, or its first kept
  // lines would inherit the last slot of the section before.
  void reset(uint8_t slot) { last_ = slot; }

 private:
  uint8_t last_ = 0;
};

// The ICE and DTLS attributes of a session or a media section (`holder`),
// whose slots follow each other from `first_slot`. True when the attribute
// was one of them.
template <class Holder>
Result<bool> transport_attribute(Holder& holder, uint8_t first_slot, const Attr& a, const Line& l, Anchors& anchors) {
  // In slot order.
  static constexpr std::string_view kKeys[slot::transport::kCount] = {"ice-ufrag", "ice-pwd", "ice-options",
                                                                      "fingerprint", "setup"};
  auto key = std::find(std::begin(kKeys), std::end(kKeys), a.key);
  // Leaves before the value is looked at, so an attribute that is not ours is never refused here
  // and the caller can go on to test it.
  if (key == std::end(kKeys)) return false;
  // The index in `kKeys` serves both as the switch case and as the distance from `first_slot`:
  // "ice-pwd" is at index 1 and gets slot `first_slot` + 1. The array, the slot constants and the
  // cases must therefore change together.
  auto offset = uint8_t(key - std::begin(kKeys));
  auto v = QS_TRY(need_value(a, l));
  switch (offset) {
    case slot::transport::kIceUfrag: QS_TRY(set_once(holder.ice_ufrag, std::string(v), l)); break;
    case slot::transport::kIcePwd: QS_TRY(set_once(holder.ice_pwd, std::string(v), l)); break;
    case slot::transport::kIceOptions: QS_TRY(set_once(holder.ice_options, std::string(v), l)); break;
    // The one attribute of this group that may repeat; each occurrence is appended.
    case slot::transport::kFingerprint: holder.fingerprints.push_back(QS_TRY(fingerprint_of(v, l))); break;
    // Covers the one remaining index, setup. A key added to `kKeys` without its own case would end
    // up here.
    default: QS_TRY(set_once(holder.setup, QS_TRY(setup_value(v, l)), l)); break;
  }
  anchors.saw(uint8_t(first_slot + offset));
  return true;
}

// The three flags are needed because origin, name and timing have defaults, so the fields
// themselves cannot show whether a line was seen. Cases that return have consumed the line; cases
// that break reach the end, where it is kept verbatim.
Result<void> session_line(SessionDescription& d, const Line& l, Anchors& anchors, bool& have_o, bool& have_s,
                          bool& have_t) {
  switch (l.type) {
    case 'v':
      // `parse` has already consumed the leading v= and starts at the second line, so one seen
      // here is a repeat.
      return fail(at(l, "repeated v="));
    case 'o': {
      if (have_o) return fail(at(l, "repeated o="));
      auto w = split_words(l.value);
      if (w.size() != 6) return fail(at(l, "o= needs six fields"));
      auto id = number_of<uint64_t>(w[1]);
      auto version = number_of<uint64_t>(w[2]);
      if (!id || !version) return fail(at(l, "o= session id and version must be unsigned 64-bit numbers"));
      d.origin = Origin{std::string(w[0]), *id, *version, std::string(w[3]), std::string(w[4]), std::string(w[5])};
      have_o = true;
      anchors.saw(slot::kOrigin);
      return {};
    }
    case 's':
      if (have_s) return fail(at(l, "repeated s="));
      d.session_name = std::string(l.value);
      have_s = true;
      anchors.saw(slot::kSessionName);
      return {};
    case 't':
      if (have_t) break;  // further time descriptions are kept as they are
      d.timing = std::string(l.value);
      have_t = true;
      anchors.saw(slot::kTiming);
      return {};
    case 'a': {
      Attr a = attribute_of(l.value);
      if (a.key == "group") {
        auto v = QS_TRY(need_value(a, l));
        auto w = split_words(v);
        // The semantics word alone is enough: "BUNDLE" gives a group without mids, "BUNDLE 0 1"
        // one with the mids "0" and "1".
        if (w.empty()) return fail(at(l, "a=group needs its semantics"));
        Group g{std::string(w[0]), {}};
        for (size_t i = 1; i < w.size(); ++i) g.mids.emplace_back(w[i]);
        d.groups.push_back(std::move(g));
        anchors.saw(slot::kGroup);
        return {};
      }
      if (QS_TRY(transport_attribute(d, slot::kSessionTransport, a, l, anchors))) return {};
      break;
    }
    default:
      break;
  }
  d.kept.push_back(anchors.keep(l.text));
  return {};
}

Result<MediaSection> media_line(const Line& l) {
  auto w = split_words(l.value);
  if (w.size() < 4) return fail(at(l, "m= needs media, port, protocol and at least one format"));
  MediaSection m;
  m.kind = std::string(w[0]);
  std::string_view port = w[1];
  // "9/2" becomes port 9 with a port count of 2. Port 0 is accepted, as it marks a rejected
  // section.
  if (size_t slash = port.find('/'); slash != std::string_view::npos) {
    auto count = number_of<uint16_t>(port.substr(slash + 1));
    if (!count) return fail(at(l, "bad port count"));
    m.port_count = *count;
    port = port.substr(0, slash);
  }
  auto p = number_of<uint16_t>(port);
  if (!p) return fail(at(l, fmt::format("bad port \"{}\"", w[1])));
  m.port = *p;
  // Has to be set before the formats are read, because `is_rtp` goes by the protocol and decides
  // whether they are payload types or plain words.
  m.protocol = std::string(w[2]);
  for (size_t i = 3; i < w.size(); ++i) {
    if (m.is_rtp()) {
      auto pt = number_of<uint8_t>(w[i]);
      // RTP payload types have seven bits, so 128 to 255 are refused although they fit the
      // uint8_t.
      if (!pt || *pt > 127) return fail(at(l, fmt::format("bad payload type \"{}\"", w[i])));
      // Keeps payload types unique within a section, so the lookup in `codec_line` has one
      // possible result.
      if (m.codec(*pt)) return fail(at(l, fmt::format("payload type {} listed twice", *pt)));
      Codec c;
      c.payload_type = *pt;
      m.codecs.push_back(std::move(c));
    } else {
      m.formats.emplace_back(w[i]);
    }
  }
  return m;
}

// "<pt> <rest>" of rtpmap, fmtp and rtcp-fb; the codec when the section lists
// the payload type, nullptr otherwise (the line is then kept).
Result<Codec*> codec_line(MediaSection& m, std::string_view v, const Line& l, std::string_view& rest) {
  size_t space = v.find(' ');
  std::string_view pt_text = v.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : trim(v.substr(space + 1));
  auto pt = number_of<uint8_t>(pt_text);
  // Not every payload field is a number: in "rtcp-fb:* nack" the "*" fails to convert, and the
  // line is kept instead of refused.
  if (!pt) return static_cast<Codec*>(nullptr);
  // The lookup returns a pointer to const, but `m` is not const here, so the cast is well defined.
  // The pointer refers into `m.codecs`, which gets no new entries after `media_line`.
  Codec* c = const_cast<Codec*>(m.codec(*pt));
  if (c && rest.empty()) return fail(at(l, fmt::format("{} for payload type {} has no value", first_word(l.text), *pt)));
  return c;
}

Result<void> rtpmap(Codec& c, std::string_view rest, const Line& l) {
  // An empty name stands for "no rtpmap yet". This holds because the check below refuses an empty
  // name.
  if (!c.name.empty()) return fail(at(l, fmt::format("repeated rtpmap for payload type {}", c.payload_type)));
  auto parts = split_on(rest, '/');
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty())
    return fail(at(l, "rtpmap is <name>/<clock rate>[/<channels>]"));
  auto rate = number_of<uint32_t>(parts[1]);
  if (!rate) return fail(at(l, "bad clock rate"));
  uint16_t channels = 0;
  if (parts.size() == 3) {
    auto ch = number_of<uint16_t>(parts[2]);
    // An explicit 0 is refused so that a stored 0 can only mean that the channels were absent:
    // "opus/48000/2" stores 2, "VP8/90000" stores 0.
    if (!ch || *ch == 0) return fail(at(l, "bad channel count"));
    channels = *ch;
  }
  c.name = std::string(parts[0]);
  c.clock_rate = *rate;
  c.channels = channels;
  return {};
}

Result<Extmap> extmap_of(std::string_view v, const Line& l) {
  auto w = split_words(v);
  if (w.size() < 2) return fail(at(l, "extmap is <id>[/<direction>] <uri>"));
  Extmap e;
  std::string_view id = w[0];
  if (size_t slash = id.find('/'); slash != std::string_view::npos) {
    auto dir = direction_from(id.substr(slash + 1));
    if (!dir) return fail(at(l, "bad extmap direction"));
    e.direction = *dir;
    id = id.substr(0, slash);
  }
  auto n = number_of<uint16_t>(id);
  if (!n || *n == 0 || *n > 255) return fail(at(l, fmt::format("extmap id \"{}\" is not 1 to 255", id)));
  e.id = *n;
  e.uri = std::string(w[1]);
  // The attributes: the rest of the line after the URI, as it stood.
  size_t uri_at = v.find(w[1], w[0].size());
  // Cut from the original text rather than joined from the words, so inner spacing survives:
  // "3/sendonly urn:x a  b" gives the attributes "a  b" with both spaces.
  e.attributes = std::string(trim(v.substr(uri_at + w[1].size())));
  return e;
}

// Each branch that models the line returns through `saw`, which records its slot. A line that
// matches no branch falls to the end and is kept verbatim.
Result<void> media_attribute(MediaSection& m, const Line& l, Anchors& anchors) {
  Attr a = attribute_of(l.value);
  auto saw = [&](uint8_t s) {
    anchors.saw(s);
    return Result<void>();
  };
  // A direction word with a value, such as "sendrecv:x", is not taken as a direction; it matches
  // no later branch either and is kept.
  if (auto dir = direction_from(a.key); dir && !a.value) {
    QS_TRY(set_once(m.direction, *dir, l));
    return saw(slot::kDirection);
  }
  if (a.key == "mid") {
    auto v = QS_TRY(need_value(a, l));
    QS_TRY(set_once(m.mid, std::string(v), l));
    return saw(slot::kMid);
  }
  if (a.key == "rtcp-mux" || a.key == "rtcp-rsize") {
    bool& flag = a.key == "rtcp-mux" ? m.rtcp_mux : m.rtcp_rsize;
    if (a.value) return fail(at(l, fmt::format("a={} takes no value", a.key)));
    if (flag) return fail(at(l, fmt::format("repeated a={}", a.key)));
    flag = true;
    return saw(a.key == "rtcp-mux" ? slot::kRtcpMux : slot::kRtcpRsize);
  }
  if (QS_TRY(transport_attribute(m, slot::kTransport, a, l, anchors))) return {};
  if (a.key == "extmap") {
    auto v = QS_TRY(need_value(a, l));
    auto e = QS_TRY(extmap_of(v, l));
    // Refuses a repeated id as well as a repeated URI, so the mapping is one to one within the
    // section.
    if (m.extmap_id(e.uri) || std::any_of(m.extmaps.begin(), m.extmaps.end(), [&](const Extmap& x) { return x.id == e.id; }))
      return fail(at(l, fmt::format("extmap id {} or its URI is mapped twice", e.id)));
    m.extmaps.push_back(std::move(e));
    return saw(slot::kExtmap);
  }
  if (a.key == "msid") {
    auto v = QS_TRY(need_value(a, l));
    m.msids.emplace_back(v);
    return saw(slot::kMsid);
  }
  if (m.is_rtp() && (a.key == "rtpmap" || a.key == "fmtp" || a.key == "rtcp-fb")) {
    auto v = QS_TRY(need_value(a, l));
    std::string_view rest;
    auto c = QS_TRY(codec_line(m, v, l, rest));
    // For a payload type the m= line does not list, control leaves this block, matches none of the
    // branches below and reaches the kept lines.
    if (c != nullptr) {
      if (a.key == "rtpmap") {
        QS_TRY(rtpmap(*c, rest, l));
      } else if (a.key == "fmtp") {
        if (c->fmtp) return fail(at(l, fmt::format("repeated fmtp for payload type {}", c->payload_type)));
        c->fmtp = std::string(rest);
      } else {
        c->feedback.emplace_back(rest);
      }
      return saw(slot::kCodecs);
    }
  }
  if (a.key == "ssrc-group") {
    auto v = QS_TRY(need_value(a, l));
    auto w = split_words(v);
    if (w.size() < 2) return fail(at(l, "ssrc-group is <semantics> <ssrc>..."));
    SsrcGroup g{std::string(w[0]), {}};
    for (size_t i = 1; i < w.size(); ++i) {
      auto s = number_of<uint32_t>(w[i]);
      if (!s) return fail(at(l, fmt::format("bad SSRC \"{}\"", w[i])));
      g.ssrcs.push_back(*s);
    }
    m.ssrc_groups.push_back(std::move(g));
    return saw(slot::kSsrcGroup);
  }
  if (a.key == "ssrc") {
    auto v = QS_TRY(need_value(a, l));
    size_t space = v.find(' ');
    auto s = number_of<uint32_t>(v.substr(0, space));
    // Needs text after the space. "1234 cname:abc" gives SSRC 1234, attribute "cname" and value
    // "abc"; without a colon the value stays absent.
    if (!s || space == std::string_view::npos || space + 1 == v.size())
      return fail(at(l, "ssrc is <ssrc> <attribute>[:<value>]"));
    Attr sa = attribute_of(v.substr(space + 1));
    m.ssrcs.push_back(SsrcLine{*s, std::string(sa.key),
                               sa.value ? std::optional<std::string>(std::string(*sa.value)) : std::nullopt});
    return saw(slot::kSsrc);
  }
  if (a.key == "sctpmap") {
    auto v = QS_TRY(need_value(a, l));
    auto w = split_words(v);
    std::optional<uint16_t> port = w.empty() ? std::nullopt : number_of<uint16_t>(w[0]);
    std::optional<uint32_t> streams = w.size() == 3 ? number_of<uint32_t>(w[2]) : std::nullopt;
    // `streams` is empty both when the third word is missing and when it is not a number. The last
    // condition tells them apart: two words pass, three with a bad count fail.
    if (!port || w.size() < 2 || w.size() > 3 || (w.size() == 3 && !streams))
      return fail(at(l, "sctpmap is <port> <protocol> [<streams>]"));
    QS_TRY(set_once(m.sctpmap, SctpMap{*port, std::string(w[1]), streams}, l));
    // Same slot as a=sctp-port, so a line kept after either form gets the same anchor.
    return saw(slot::kSctpPort);
  }
  if (a.key == "sctp-port") {
    auto v = QS_TRY(need_value(a, l));
    auto p = number_of<uint16_t>(v);
    if (!p) return fail(at(l, "bad sctp-port"));
    QS_TRY(set_once(m.sctp_port, *p, l));
    return saw(slot::kSctpPort);
  }
  if (a.key == "max-message-size") {
    auto v = QS_TRY(need_value(a, l));
    auto n = number_of<uint64_t>(v);
    if (!n) return fail(at(l, "bad max-message-size"));
    QS_TRY(set_once(m.max_message_size, *n, l));
    return saw(slot::kMaxMessageSize);
  }
  if (a.key == "candidate") {
    auto v = QS_TRY(need_value(a, l));
    // `attribute_of` cut the key off; it is put back because candidates are stored with their
    // "candidate:" prefix.
    m.candidates.push_back("candidate:" + std::string(v));
    return saw(slot::kCandidates);
  }
  // With a value the attribute is not recognised and the line is kept, unlike rtcp-mux and
  // rtcp-rsize, where a value is an error.
  if (a.key == "end-of-candidates" && !a.value) {
    if (m.end_of_candidates) return fail(at(l, "repeated a=end-of-candidates"));
    m.end_of_candidates = true;
    return saw(slot::kEndOfCandidates);
  }
  m.kept.push_back(anchors.keep(l.text));
  return {};
}

}  // namespace

Result<SessionDescription> parse(std::string_view text, const ParseLimits& limits) {
  auto lines = QS_TRY(split_lines(text, limits));
  if (lines[0].type != 'v' || lines[0].value != "0")
    return fail(at(lines[0], "a description starts with v=0"));
  SessionDescription d;
  Anchors anchors;
  bool have_o = false, have_s = false, have_t = false;
  size_t i = 1;
  // Stops at the first m= line or at the end, and the loop below continues from the same index. A
  // description without any m= line is accepted and has no media sections.
  for (; i < lines.size() && lines[i].type != 'm'; ++i) {
    QS_TRY(session_line(d, lines[i], anchors, have_o, have_s, have_t));
  }
  if (!have_o) return fail("missing o= line");
  if (!have_s) return fail("missing s= line");
  if (!have_t) return fail("missing t= line");
  for (; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.type == 'm') {
      // Compared before the new section is added, so exactly `max_media_sections` are allowed.
      if (d.media.size() == limits.max_media_sections)
        return fail(at(l, fmt::format("more than {} media sections", limits.max_media_sections)));
      auto m = QS_TRY(media_line(l));
      d.media.push_back(std::move(m));
      anchors.reset(slot::kMedia);
      continue;
    }
    // A section always exists here, since the first line this loop sees is an m= line. The
    // reference is taken anew for each line because adding a section may move the vector's
    // elements.
    MediaSection& m = d.media.back();
    switch (l.type) {
      case 'v':
      case 'o':
      case 's':
      case 't':
        return fail(at(l, fmt::format("{}= inside a media section", l.type)));
      case 'c':
        // Only the first c= of a section is modelled; further ones are kept as lines. A c= before
        // the first m= is kept at session level.
        if (!m.connection) {
          m.connection = std::string(l.value);
          anchors.saw(slot::kConnection);
        } else {
          m.kept.push_back(anchors.keep(l.text));
        }
        break;
      case 'a':
        QS_TRY(media_attribute(m, l, anchors));
        break;
      default:
        m.kept.push_back(anchors.keep(l.text));
        break;
    }
  }
  return d;
}

}  // namespace qs::sdp
