// The media registry and its translation to the offer/answer layer.
#include "transport/peer/media_engine.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "transport/sdp/text.h"

namespace qs::peer {

// Keeps the registered codecs, feedback and header extensions as lists of kind and value in
// registration order, and turns them into the capabilities that offers and answers are built from.
// Each register method checks its input before it adds anything, so a failure leaves the lists
// unchanged. Feedback is stored split into type and parameter; the two text helpers convert it to
// and from the single string that SDP uses.
std::string feedback_text(const rtp::RtcpFeedback& f) {
  return f.parameter.empty() ? f.type : f.type + " " + f.parameter;
}

// Splits at the first space only: "ack rpsi 5" gives {"ack", "rpsi 5"}, and text without a space
// is all type.
rtp::RtcpFeedback feedback_from(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

Result<void> MediaEngine::register_codec(CodecParameters codec, MediaKind kind) {
  std::string prefix = std::string(sdp::to_string(kind)) + "/";
  // For video the prefix is "video/", so "Video/VP8" passes, while "audio/opus" and a bare
  // "video/" fail.
  if (codec.mime_type.size() <= prefix.size() || !ascii_iequal(codec.mime_type.substr(0, prefix.size()), prefix))
    return fail(fmt::format("codec \"{}\" is not a {} codec", codec.mime_type, sdp::to_string(kind)));
  // With the marker bit set, RTP's second byte is 128 plus the payload type, so 64 to 95 would
  // read as 192 to 223, where the RTCP packet types lie.
  if (codec.payload_type > 127 || (codec.payload_type >= 64 && codec.payload_type <= 95))
    return fail(fmt::format("payload type {} cannot be used with RTCP multiplexing", codec.payload_type));
  if (codec.clock_rate == 0) return fail(fmt::format("codec \"{}\" has no clock rate", codec.mime_type));
  for (const auto& [k, c] : codecs_) {
    if (k == kind && c.payload_type == codec.payload_type)
      return fail(fmt::format("payload type {} is registered already", codec.payload_type));
  }
  codecs_.emplace_back(kind, std::move(codec));
  return {};
}

Result<void> MediaEngine::register_feedback(rtp::RtcpFeedback feedback, MediaKind kind) {
  if (feedback.type.empty()) return fail("RTCP feedback without a type");
  for (const auto& [k, f] : feedback_) {
    if (k == kind && f == feedback) return {};
  }
  feedback_.emplace_back(kind, std::move(feedback));
  return {};
}

Result<void> MediaEngine::register_header_extension(std::string uri, MediaKind kind) {
  if (uri.empty()) return fail("header extension without a URI");
  size_t distinct = 0;
  bool known = false;
  for (size_t i = 0; i < extensions_.size(); ++i) {
    const auto& [k, u] = extensions_[i];
    if (u == uri) {
      known = true;
      if (k == kind) return {};
    }
    // A URI may be stored once per kind, so it is counted only where it first occurs: a for video,
    // a for audio and b for video make 2.
    bool first = std::none_of(extensions_.begin(), extensions_.begin() + long(i),
                              [&](const auto& e) { return e.second == u; });
    if (first) ++distinct;
  }
  // Adding a known URI for the other kind needs no new id and passes even at the limit.
  if (!known && distinct >= 14) return fail("more than 14 header extensions");
  extensions_.emplace_back(kind, std::move(uri));
  return {};
}

// The pointer leads into `codecs_`, so a later `register_codec` may invalidate it.
const CodecParameters* MediaEngine::codec(std::string_view mime_type) const {
  for (const auto& [k, c] : codecs_) {
    if (ascii_iequal(c.mime_type, mime_type)) return &c;
  }
  return nullptr;
}

sdp::Capabilities MediaEngine::capabilities() const {
  sdp::Capabilities caps;
  for (const auto& [kind, c] : codecs_) {
    sdp::LocalCodec lc;
    lc.kind = kind;
    lc.mime_type = c.mime_type;
    lc.payload_type = c.payload_type;
    lc.clock_rate = c.clock_rate;
    lc.channels = c.channels;
    lc.fmtp = c.sdp_fmtp_line;
    for (const auto& f : c.rtcp_feedback) lc.feedback.push_back(feedback_text(f));
    caps.codecs.push_back(std::move(lc));
  }
  for (const auto& [kind, f] : feedback_) caps.feedback.emplace_back(kind, feedback_text(f));
  for (const auto& [kind, uri] : extensions_) caps.extensions.push_back(sdp::LocalExtension{kind, uri});
  return caps;
}

}  // namespace qs::peer
